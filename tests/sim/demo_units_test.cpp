// The demo's units and samples, and quivo demo, on loopback only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "net/adapters.h"
#include "net/text.h"
#include "sim/demo_units.h"
#include "support/run_command.h"
#include "update/write_rules.h"

namespace {

// Exercises the demo twice: as a CDemoUnits object inside the test and as the quivo demo command.
// The first test starts the units, searches their segment, and follows each device found through
// FirmwareRuleFor to the sample meant for it, before stopping the demo. The second reads only the
// command's exit status and output. Both finish by using Exists to see that the sample folder is
// gone.
bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

TEST(DemoUnits, OneOfEachKindAnswersAndEverySampleFitsItsUnit)
{
    // A value inherited from the caller's environment would be taken as the user's choice and
    // would fail the null check below.
    unsetenv(DEMO_PASSWORD_VARIABLE);
    CDemoUnits demo;
    std::string error;
    ASSERT_TRUE(demo.Start(&error)) << error;
    // The demo hands a password of its own to its writes, never a built-in one,
    // and leaves the process's environment (and so every other write) alone.
    EXPECT_GE(demo.Password().size(), 16u);
    EXPECT_EQ(std::getenv(DEMO_PASSWORD_VARIABLE), nullptr);
    EXPECT_NE(DemoPassword(), demo.Password()) << "a fresh one each run";
    setenv(DEMO_PASSWORD_VARIABLE, "Users-Choice-1", 1);
    EXPECT_EQ(DemoPassword(), "Users-Choice-1") << "a password the user set is taken";
    unsetenv(DEMO_PASSWORD_VARIABLE);
    EXPECT_NE(demo.Endpoints().wDiscoveryPort, DISCOVERY_PORT) << "the demo must not use the units' real port";

    std::vector<std::string> lines;
    SEARCH_SINK sink;
    sink.addLine = [&lines](const std::string& line) { lines.push_back(line); };
    // The search receives a bare pointer without a length, so the table is given room for
    // MAX_DEVICES entries.
    auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
    ASSERT_EQ(RunSearchJob(SEGMENT{DEMO_LOCAL_ADDR, demo.Endpoints()}, pTable.get(), sink),
              static_cast<int>(demo.Units().size()));
    // Line i must belong to unit i; the loop further down relies on the same order when it indexes
    // pTable. The " / " after the address keeps an address ending in .1 from matching one ending
    // in .11.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(demo.Units()[i].strAddr + " / ", 0), 0u) << lines[i];
    for (const char* pszTag : {" / UPDATE", " / NORMAL", " / PASSWORD", "WiFi", "JX", "VR-A24", "VR-D34", "VR-C13",
                               "VR-C10", " dBm)"}) {
        bool bFound = false;
        for (const std::string& line : lines)
            bFound = bFound || line.find(pszTag) != std::string::npos;
        EXPECT_TRUE(bFound) << "no demo unit shows " << pszTag;
    }

    // Every unit that takes firmware finds its sample; every sample belongs to a unit.
    int nRefused = 0;
    // Holds prefixes, so units that share a sample count once. A sample that no unit asks for
    // makes the size comparison at the end fail.
    std::set<std::string> used;
    for (size_t i = 0; i < lines.size(); ++i) {
        FIRMWARE_RULE rule = FirmwareRuleFor(pTable[i]);
        if (rule.pszRefusal != nullptr) {
            ++nRefused;
            continue;
        }
        std::string sample = demo.SampleFor(rule.strPrefix);
        ASSERT_FALSE(sample.empty()) << "no sample for " << rule.strPrefix;
        // The rule is matched against the bare file name. Without a slash, rfind gives npos, and
        // npos + 1 wraps to 0, which keeps the whole string.
        EXPECT_TRUE(FirmwareNameMatches(sample.substr(sample.rfind('/') + 1), rule.strPrefix));
        EXPECT_TRUE(Exists(sample));
        used.insert(rule.strPrefix);
    }
    EXPECT_EQ(nRefused, 3) << "normal mode, settings password and switch at F";
    EXPECT_EQ(used.size(), demo.Samples().size());

    // Copied before Stop, so the check afterwards does not depend on what the stopped object still
    // holds.
    const std::string dir = demo.SampleDir();
    demo.Stop();
    EXPECT_FALSE(Exists(dir)) << "the sample folder must go with the demo";
}

TEST(DemoCommand, SearchesAndWritesOneSampleWithAProgressBar)
{
    // Starts at -1 so that a status that was never filled in cannot pass for success.
    int nStatus = -1;
    std::string out = RunCommand(std::string(QUIVO_CLI_PATH) + " demo 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 0) << out;
    EXPECT_NE(out.find("/ QZ-M01 / ver. 2.10 / UPDATE"), std::string::npos) << out;
    EXPECT_NE(out.find("を書き込みます。"), std::string::npos) << out;
    EXPECT_NE(out.find("100%"), std::string::npos) << out;
    EXPECT_NE(out.find("正常終了"), std::string::npos) << out;
    size_t nAt = out.find("Sample images: ");
    ASSERT_NE(nAt, std::string::npos);
    // "Sample images: " is 15 characters long, so the path starts at nAt + 15 and runs to the
    // line's end. With nAt at 100 and the line feed at 140, it takes 25 characters from 115.
    std::string dir = out.substr(nAt + 15, out.find('\n', nAt) - nAt - 15);
    EXPECT_FALSE(Exists(dir)) << "quivo demo left " << dir << " behind";
}

} // namespace
