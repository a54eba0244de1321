// The command line of quivo-updater and the version text of its status line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/flow/app_args.h"
#include "app/flow/version_text.h"

namespace {

struct ARGS_CASE {
    std::vector<const char*> argv;
    int nAction;
    bool bDemo;
};

class AppArgs : public ::testing::TestWithParam<ARGS_CASE> {};

TEST_P(AppArgs, ReadsItsOwnOptionsAndLeavesQtsAlone)
{
    std::vector<const char*> argv{"quivo-updater"};
    argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
    APP_ARGS args;
    EXPECT_EQ(ParseAppArgs(static_cast<int>(argv.size()), argv.data(), &args), GetParam().nAction);
    if (GetParam().nAction == ARGS_RUN) {
        EXPECT_EQ(args.bDemo, GetParam().bDemo);
    }
    if (GetParam().nAction == ARGS_BAD) {
        EXPECT_FALSE(args.strError.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppArgs,
    ::testing::Values(ARGS_CASE{{}, ARGS_RUN, false}, ARGS_CASE{{"--demo"}, ARGS_RUN, true},
                      ARGS_CASE{{"--help"}, ARGS_HELP, false}, ARGS_CASE{{"-h"}, ARGS_HELP, false},
                      ARGS_CASE{{"--demo", "--version"}, ARGS_VERSION, false},
                      ARGS_CASE{{"-platform", "offscreen", "--demo"}, ARGS_RUN, true},
                      ARGS_CASE{{"-style", "fusion"}, ARGS_RUN, false},
                      ARGS_CASE{{"--demos"}, ARGS_BAD, false}, ARGS_CASE{{"demo"}, ARGS_BAD, false}));

TEST(AppArgs, UsageAndVersionNameTheProgram)
{
    EXPECT_NE(AppUsageText().find("--demo"), std::string::npos);
    EXPECT_EQ(AppVersionText().rfind("quivo-updater ", 0), 0u);
}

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

INSTANTIATE_TEST_SUITE_P(Cases, VersionText,
                         ::testing::Values(VERSION_CASE{{1, 0, 4, 0}, "Version 1.04"},
                                           VERSION_CASE{{1, 0, 4, 5}, "Version 1.045"},
                                           VERSION_CASE{{2, 1, 3, 5}, "Version 2.135"},
                                           VERSION_CASE{{10, 12, 0, 0}, "Version 10.120"},
                                           VERSION_CASE{{65535, 65535, 65535, 65535},
                                                        "Version 65535.655356553565535"}));

} // namespace
