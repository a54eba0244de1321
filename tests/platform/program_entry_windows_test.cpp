// The program entry on Windows: arguments from the wide command line as UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/program_entry.h"
#include "platform/program_entry_windows.h"

namespace {

// Checks how a Windows command line becomes a program's arguments: one test passes literal UTF-16
// lines to SplitCommandLineUtf16 and compares the UTF-8 pieces, the other builds a CProgramEntry
// inside the running test process and looks at its Argc and Argv.
struct SPLIT_CASE {
    const char* pszName;
    std::u16string commandLine;
    std::vector<std::string> expected;
};

TEST(ProgramEntry, CommandLinesSplitAsWindowsDoesAndComeOutAsUtf8)
{
    // A backslash is special only in a run that ends at a quote. The escaped-quote row turns \"
    // into a plain quote, while the two backslashes after dir are followed by a space, so both
    // stay.
    const SPLIT_CASE cases[] = {
        {"plain", u"quivo.exe adapters", {"quivo.exe", "adapters"}},
        {"quoted japanese path", u"quivo.exe write --file \"C:\\ファーム ウェア\\QZ_1.bin\"",
         {"quivo.exe", "write", "--file", "C:\\ファーム ウェア\\QZ_1.bin"}},
        {"adapter name outside the ANSI code page", u"q.exe search --adapter \"イーサネット \U0001F600\"",
         {"q.exe", "search", "--adapter", "イーサネット \xF0\x9F\x98\x80"}},
        {"escaped quote", u"q.exe \"a \\\"b\\\" c\"", {"q.exe", "a \"b\" c"}},
        {"backslashes before a quote", u"q.exe C:\\dir\\\\ \"x\"", {"q.exe", "C:\\dir\\\\", "x"}},
        {"empty argument", u"q.exe \"\" end", {"q.exe", "", "end"}},
    };
    for (const SPLIT_CASE& c : cases)
        EXPECT_EQ(SplitCommandLineUtf16(c.commandLine), c.expected) << c.pszName;
}

TEST(ProgramEntry, ArgvOfThisProcessEndsWithANullPointer)
{
    char szName[] = "ignored";
    char* argv[] = {szName, nullptr};
    CProgramEntry entry(1, argv);
    ASSERT_GE(entry.Argc(), 1);
    EXPECT_EQ(entry.Argv()[entry.Argc()], nullptr);
    // The program's own name comes from the wide command line, not from argv.
    const std::string first = entry.Argv()[0];
    // Holds only while the test executable's name contains this text.
    EXPECT_NE(first.find("platform_tests"), std::string::npos) << first;
}

} // namespace
