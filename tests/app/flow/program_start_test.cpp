// quivo-updater from its arguments to its exit status, with a window that
// reports what it was given and ends as each case asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/flow/program_start.h"
#include "net/adapters.h"

namespace {

// Each case calls RunProgram, which hands RunUpdaterProgram a front made of two callbacks, and
// then checks the RUN that comes back. The print callback stores every text with its destination.
// The window callback stores what it was given and returns the end the case chose, so the exit
// status can be checked without opening a window. Printed texts are compared whole, with prefix
// and line ends.
struct PRINTED {
    int nWhere;
    std::string text;
    bool operator==(const PRINTED& o) const { return nWhere == o.nWhere && text == o.text; }
};

// Lets a failed comparison show destination and text; without it the test library would print the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const PRINTED& p)
{
    return os << p.nWhere << ":\"" << p.text << "\"";
}

// What a run of the program did.
struct RUN {
    int nStatus = -1;
    std::vector<PRINTED> printed;
    // While this is 0, args, options and notice below still hold their defaults and say nothing
    // about the program.
    int nWindows = 0;
    APP_ARGS args;
    FLOW_OPTIONS options;
    std::string notice;
};

// argv takes just the arguments after the program name. windowError is handed back by the window
// callback whatever nWindowEnd is.
RUN RunProgram(std::vector<const char*> argv, const char* pszListenPort, int nWindowEnd,
               const std::string& windowError = "")
{
    RUN run;
    SYSTEM_TABLES tables;
    PROGRAM_FRONT front;
    front.options.pTables = &tables;
    front.print = [&run](int nWhere, const std::string& text) { run.printed.push_back({nWhere, text}); };
    front.runWindow = [&](const APP_ARGS& args, const FLOW_OPTIONS& options, const std::string& notice,
                          std::string* pError) {
        ++run.nWindows;
        run.args = args;
        run.options = options;
        run.notice = notice;
        *pError = windowError;
        return nWindowEnd;
    };
    // A program's own name comes first, so {"--help"} becomes two entries and an empty list still
    // gives an argument count of 1.
    argv.insert(argv.begin(), "quivo-updater");
    run.nStatus = RunUpdaterProgram(static_cast<int>(argv.size()), argv.data(), pszListenPort, front);
    // Compared here because tables is a local: once RunProgram has returned, a case must not
    // follow run.options.pTables.
    EXPECT_EQ(run.options.pTables, run.nWindows > 0 ? &tables : nullptr) << "the front's options reach the window";
    return run;
}

TEST(ProgramStart, AnswersTheCommandLineWithoutAWindow)
{
    const std::string usage = AppUsageText(PROGRAM_TEXTS());
    const struct {
        std::vector<const char*> argv;
        int nStatus;
        std::vector<PRINTED> printed;
    } cases[] = {
        {{"--help"}, 0, {{PRINT_OUT, usage}}},
        {{"--version"}, 0, {{PRINT_OUT, AppVersionText()}}},
        {{"--bogus"}, EXIT_USAGE_ERROR, {{PRINT_ERROR, "quivo-updater: unknown argument: --bogus\n\n" + usage}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const RUN run = RunProgram(c.argv, nullptr, INIT_OK);
        EXPECT_EQ(run.nStatus, c.nStatus);
        EXPECT_EQ(run.printed, c.printed);
        EXPECT_EQ(run.nWindows, 0);
    }
}

TEST(ProgramStart, EachEndOfTheWindowHasItsExitStatus)
{
    const struct {
        int nWindowEnd;
        int nStatus;
        std::vector<PRINTED> printed;
    } cases[] = {
        {INIT_OK, 0, {}},
        // Told in the window's own box.
        {INIT_NO_ADAPTER, 0, {}},
        // Nothing is shown: one line where the user started the program, never a box.
        {INIT_RECORDS_UNREADABLE,
         1,
         {{PRINT_ERROR_LINE, "quivo-updater: the network adapter records cannot be read\n"}}},
        {WINDOW_FAILED, 1, {{PRINT_ERROR, "quivo-updater: no window today\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nWindowEnd);
        // Every end comes with the same error text, yet just the WINDOW_FAILED row expects it, so
        // the other rows also check that it is not printed.
        const RUN run = RunProgram({}, nullptr, c.nWindowEnd, "no window today");
        EXPECT_EQ(run.nWindows, 1);
        EXPECT_EQ(run.nStatus, c.nStatus);
        EXPECT_EQ(run.printed, c.printed);
    }
}

TEST(ProgramStart, TheWindowGetsTheDemoAndTheListenPort)
{
    RUN run = RunProgram({"--demo"}, "40000", INIT_OK);
    EXPECT_TRUE(run.args.bDemo);
    EXPECT_EQ(run.options.uploadOptions.wListenPort, 40000);
    EXPECT_TRUE(run.notice.empty());
    EXPECT_TRUE(run.printed.empty());

    // An empty value counts as no setting: port 0 and no notice, unlike the bad values in the next
    // test.
    run = RunProgram({}, "", INIT_OK);
    EXPECT_FALSE(run.args.bDemo);
    EXPECT_EQ(run.options.uploadOptions.wListenPort, 0);
    EXPECT_TRUE(run.notice.empty());
}

TEST(ProgramStart, AListenPortThatIsNoPortIsToldOnceOnStandardErrorAndInTheWindow)
{
    // 70000 is above the highest port, 65535, and "port" is no number; 0 is refused as a setting
    // although it is also the fallback value.
    for (const char* pszValue : {"70000", "0", "port"}) {
        SCOPED_TRACE(pszValue);
        const RUN run = RunProgram({}, pszValue, INIT_OK);
        EXPECT_EQ(run.options.uploadOptions.wListenPort, 0) << "the system chooses";
        EXPECT_NE(run.notice.find(pszValue), std::string::npos) << run.notice;
        EXPECT_EQ(run.printed, (std::vector<PRINTED>{{PRINT_ERROR_LINE, "quivo-updater: " + run.notice + "\n"}}));
    }
}

} // namespace
