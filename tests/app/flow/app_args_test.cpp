// The command line of quivo-updater and the version text of its status line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/flow/app_args.h"
#include "app/flow/version_text.h"

namespace {

// A build without the demo, as the Windows program is.
PROGRAM_TEXTS NoDemoTexts()
{
    // Fields not set here keep the defaults of PROGRAM_TEXTS, which the cases below use for the
    // build with the demo.
    PROGRAM_TEXTS texts;
    texts.pszProgramFile = "quivo-updater.exe";
    texts.pszPasswordFile = "%APPDATA%\\quivo-updater\\auth-password";
    texts.pszNoDemoError = "no demo here";
    texts.pszNoDemoNote = "The demo is not part of this build.";
    return texts;
}

// One command line and how it must be read. argv leaves out the program name, which the test puts
// in front. bDemo is compared only for ARGS_RUN and pszError only for ARGS_BAD, so a help case
// proves nothing about either.
struct ARGS_CASE {
    std::vector<const char*> argv;
    bool bDemoBuilt;
    int nAction;
    bool bDemo;
    const char* pszError;   // ARGS_BAD: the error
};

class AppArgs : public ::testing::TestWithParam<ARGS_CASE> {};

TEST_P(AppArgs, ReadsItsOwnOptions)
{
    const ARGS_CASE& c = GetParam();
    std::vector<const char*> argv{"quivo-updater"};
    // The parser gets what main would get: the case {"--demo"} arrives as two entries, with the
    // program name at index 0.
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    APP_ARGS args;
    EXPECT_EQ(ParseAppArgs(static_cast<int>(argv.size()), argv.data(), c.bDemoBuilt ? PROGRAM_TEXTS() : NoDemoTexts(),
                           &args),
              c.nAction);
    if (c.nAction == ARGS_RUN) {
        EXPECT_EQ(args.bDemo, c.bDemo);
    }
    if (c.nAction == ARGS_BAD) {
        EXPECT_EQ(args.strError, c.pszError);
    }
}

// Help and version win over the demo option, even where that option is refused: "--help --demo"
// without the demo is ARGS_HELP, not an error. With two unknown words the error names the first,
// so "-platform offscreen" complains about "-platform".
INSTANTIATE_TEST_SUITE_P(
    Cases, AppArgs,
    ::testing::Values(ARGS_CASE{{}, true, ARGS_RUN, false, ""}, ARGS_CASE{{"--demo"}, true, ARGS_RUN, true, ""},
                      ARGS_CASE{{"--help"}, true, ARGS_HELP, false, ""}, ARGS_CASE{{"-h"}, true, ARGS_HELP, false, ""},
                      ARGS_CASE{{"--demo", "--version"}, true, ARGS_VERSION, false, ""},
                      ARGS_CASE{{"--demos"}, true, ARGS_BAD, false, "unknown argument: --demos"},
                      ARGS_CASE{{"demo"}, true, ARGS_BAD, false, "unknown argument: demo"},
                      // The toolkit keeps its options to itself: one that reaches the program is unknown.
                      ARGS_CASE{{"-platform", "offscreen"}, true, ARGS_BAD, false, "unknown argument: -platform"},
                      ARGS_CASE{{}, false, ARGS_RUN, false, ""},
                      ARGS_CASE{{"--demo"}, false, ARGS_BAD, false, "no demo here"},
                      ARGS_CASE{{"--help", "--demo"}, false, ARGS_HELP, false, ""}));

TEST(AppArgs, UsageAndVersionNameTheProgram)
{
    const std::string withDemo = AppUsageText(PROGRAM_TEXTS());
    // Searching backwards from position 0 can match only at the very start, so 0 means the text
    // begins with this line. The line end in the pattern proves that nothing follows the option.
    EXPECT_EQ(withDemo.rfind("Usage: quivo-updater [--demo]\n", 0), 0u) << withDemo;
    EXPECT_NE(withDemo.find("\n  --demo "), std::string::npos);
    EXPECT_NE(withDemo.find("$XDG_CONFIG_HOME/quivo-updater/auth-password.\n"), std::string::npos);
    const std::string withoutDemo = AppUsageText(NoDemoTexts());
    EXPECT_EQ(withoutDemo.rfind("Usage: quivo-updater.exe\n", 0), 0u) << withoutDemo;
    EXPECT_EQ(withoutDemo.find("  --demo"), std::string::npos);
    EXPECT_NE(withoutDemo.find("\n\nThe demo is not part of this build.\n\nThe update password"), std::string::npos);
    EXPECT_NE(withoutDemo.find("%APPDATA%\\quivo-updater\\auth-password.\n"), std::string::npos);
    for (const std::string& usage : {withDemo, withoutDemo}) {
        EXPECT_NE(usage.find("  --version  print the version and exit\n  --help     print this text and exit\n"),
                  std::string::npos);
        EXPECT_NE(usage.find("QUIVO_LISTEN_PORT"), std::string::npos);
    }
    EXPECT_EQ(AppVersionText().rfind("quivo-updater ", 0), 0u);
}

// Four version numbers and their text. The first stands before the point and the others follow it
// without separators or padding.
struct VERSION_CASE {
    uint16_t w[4];
    const char* pszText;
};

class VersionText : public ::testing::TestWithParam<VERSION_CASE> {};

TEST_P(VersionText, NumbersAfterThePointFollowEachOther)
{
    const VERSION_CASE& c = GetParam();
    EXPECT_EQ(FormatVersionText(c.w[0], c.w[1], c.w[2], c.w[3]), c.pszText);
}

// A last number of 0 is left out, while zeros before it stay: 1, 0, 4, 0 gives "04" after the
// point, and 10, 12, 0, 0 gives "120", not "1200". The largest values show that no number is cut
// to a fixed width.
INSTANTIATE_TEST_SUITE_P(Cases, VersionText,
                         ::testing::Values(VERSION_CASE{{1, 0, 4, 0}, "Version 1.04"},
                                           VERSION_CASE{{1, 0, 4, 5}, "Version 1.045"},
                                           VERSION_CASE{{2, 1, 3, 5}, "Version 2.135"},
                                           VERSION_CASE{{10, 12, 0, 0}, "Version 10.120"},
                                           VERSION_CASE{{65535, 65535, 65535, 65535},
                                                        "Version 65535.655356553565535"}));

} // namespace
