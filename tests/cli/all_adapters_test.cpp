// Every adapter at once: a PC namespace with four adapters (veth pairs), three
// facing a namespace of simulated units each and one facing a silent segment.
// quivo search --all-adapters lists each segment's units under its adapter in
// the time of the slowest single segment, and quivo write --all-adapters writes
// a unit that answers on two adapters once, from the first. Every segment is
// on 198.18.0.0/15; nothing leaves the namespaces. Root only; skipped with the
// reason otherwise.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/run_command.h"
#include "support/test_files.h"

namespace {

using JSON = nlohmann::json;

constexpr int SEGMENTS_WITH_UNITS = 3;
constexpr int ADAPTERS = SEGMENTS_WITH_UNITS + 1;   // the last faces a silent segment
constexpr int UNITS_PER_SEGMENT = 2;
// The whole search against the slowest single segment; run one after another,
// the four would take about twice as long.
constexpr double SEARCH_RATIO_LIMIT = 1.5;

// Segment k is 198.18.(11 + k).0/24: the PC at .2, its units at .11 and .12.
std::string SegmentNet(int k)
{
    return "198.18." + std::to_string(11 + k);
}

std::string PcAddr(int k)
{
    return SegmentNet(k) + ".2";
}

std::string UnitAddr(int k, int nUnit)
{
    return SegmentNet(k) + "." + std::to_string(11 + nUnit);
}

std::string UnitMac(int k, int nUnit)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "02-00-00-00-%02X-%02X", 11 + k, 11 + nUnit);
    return sz;
}

// The search's line of a unit: a QZ-M01 in update mode.
std::string UnitLine(int k, int nUnit, const char* pszVersion = "2.10")
{
    return UnitAddr(k, nUnit) + " / " + UnitMac(k, nUnit) + " / QZ-M01 / ver. " + pszVersion + " / UPDATE";
}

int Shell(const std::string& cmd)
{
    return std::system(cmd.c_str());
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        lines.push_back(line);
    return lines;
}

class AllAdapters : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!CanMakeNetworkNamespaces(&why))
            GTEST_SKIP() << "every adapter at once needs network namespaces: " << why;
        const std::string tag = std::to_string(getpid());
        m_nsPc = "quivo-aa-pc" + tag;
        for (int k = 0; k < ADAPTERS; ++k) {
            m_nsSeg.push_back("quivo-aa-s" + std::to_string(k) + "-" + tag);
            m_ifPc.push_back("qap" + std::to_string(k) + tag);
        }
        m_bMade = true;   // whatever part was made goes in TearDown
        std::string cmds = "ip netns add " + m_nsPc + " && ip -n " + m_nsPc + " link set lo up";
        for (int k = 0; k < ADAPTERS; ++k) {
            const std::string ifUnits = "qau" + std::to_string(k) + tag;
            cmds += " && ip netns add " + m_nsSeg[k] + " && ip -n " + m_nsSeg[k] + " link set lo up && ip link add " +
                    m_ifPc[k] + " netns " + m_nsPc + " type veth peer name " + ifUnits + " netns " + m_nsSeg[k] +
                    " && ip -n " + m_nsPc + " addr add " + PcAddr(k) + "/24 dev " + m_ifPc[k];
            for (int u = 0; u < UNITS_PER_SEGMENT; ++u)
                cmds += " && ip -n " + m_nsSeg[k] + " addr add " + UnitAddr(k, u) + "/24 dev " + ifUnits;
            cmds += " && ip -n " + m_nsPc + " link set " + m_ifPc[k] + " up && ip -n " + m_nsSeg[k] + " link set " +
                    ifUnits + " up";
        }
        ASSERT_EQ(Shell(cmds), 0) << "could not build the namespaces: " << cmds;
        // Each link needs a moment to report carrier.
        bool bUp = false;
        for (int i = 0; i < 100 && !bUp; ++i) {
            bUp = true;
            for (int k = 0; k < ADAPTERS && bUp; ++k)
                bUp = RunCommand(InPc("cat /sys/class/net/" + m_ifPc[k] + "/operstate")) == "up\n";
            if (!bUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(bUp) << "the veth pairs did not come up";
    }

    void TearDown() override
    {
        m_sims.clear();
        if (!m_bMade)
            return;
        std::string cmds = "ip netns del " + m_nsPc + " 2>/dev/null";
        for (const std::string& ns : m_nsSeg)
            cmds += "; ip netns del " + ns + " 2>/dev/null";
        Shell(cmds);
    }

    std::string InPc(const std::string& cmd) const { return "ip netns exec " + m_nsPc + " " + cmd; }

    // quivo-unit-sim in each units namespace with the units' own ports: the
    // second unit answers 200 ms after the first, so that the order is known.
    void StartUnits(const std::string& extraWords = "")
    {
        for (int k = 0; k < SEGMENTS_WITH_UNITS; ++k) {
            std::string cmd = "ip netns exec " + m_nsSeg[k] + " " + QUIVO_SIM_PATH + " --segment " + SegmentNet(k) +
                              ".0/24";
            for (int u = 0; u < UNITS_PER_SEGMENT; ++u)
                cmd += " --unit 'addr=" + UnitAddr(k, u) + " mac=" + UnitMac(k, u) +
                       " type=S ver=210 model=1 mode=1 delay=" + std::to_string(200 * u) + " " + extraWords + "'";
            m_sims.push_back(std::make_unique<CChildProcess>(cmd + " 1>&2"));
            ASSERT_TRUE(m_sims.back()->Started());
            ASSERT_TRUE(m_sims.back()->WaitForErr("discovery on 0.0.0.0:30718, 2 units", 10000))
                << m_sims.back()->Err();
        }
    }

    // quivo in the PC's namespace: standard output, the status and the wall time.
    std::string Quivo(const std::string& args, int* pnStatus, double* pdSeconds = nullptr,
                      const std::string& env = "")
    {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string out = RunCommand(InPc("env " + env + " " + QUIVO_CLI_PATH + " " + args), pnStatus);
        if (pdSeconds != nullptr)
            *pdSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return out;
    }

    // The adapters as quivo adapters lists them, and the segment each faces (-1: none of ours).
    std::vector<std::string> Adapters(std::vector<int>* pSegments)
    {
        int nStatus = -1;
        const std::vector<std::string> adapters = Lines(Quivo("adapters", &nStatus));
        EXPECT_EQ(nStatus, 0);
        pSegments->clear();
        for (const std::string& adapter : adapters) {
            int nSegment = -1;
            for (int k = 0; k < ADAPTERS; ++k) {
                if (adapter.rfind(SegmentNet(k) + ".", 0) == 0)
                    nSegment = k;
            }
            pSegments->push_back(nSegment);
        }
        return adapters;
    }

    std::string m_nsPc;
    std::vector<std::string> m_nsSeg;
    std::vector<std::string> m_ifPc;
    bool m_bMade = false;
    std::vector<std::unique_ptr<CChildProcess>> m_sims;
};

TEST_F(AllAdapters, EachSegmentsUnitsUnderItsAdapterInTheTimeOfOneSegment)
{
    ASSERT_NO_FATAL_FAILURE(StartUnits());
    std::vector<int> segments;
    const std::vector<std::string> adapters = Adapters(&segments);
    ASSERT_EQ(adapters.size(), static_cast<size_t>(ADAPTERS));

    // Per adapter its heading, then its units' lines exactly as a search of it alone prints them.
    std::string expected;
    for (size_t a = 0; a < adapters.size(); ++a) {
        ASSERT_GE(segments[a], 0) << adapters[a];
        expected += adapters[a] + ":\n";
        if (segments[a] < SEGMENTS_WITH_UNITS) {
            for (int u = 0; u < UNITS_PER_SEGMENT; ++u)
                expected += UnitLine(segments[a], u) + "\n";
        }
    }
    int nStatus = -1;
    double dAll = 0;
    EXPECT_EQ(Quivo("search --all-adapters", &nStatus, &dAll), expected);
    EXPECT_EQ(nStatus, 0);

    // The slowest segment alone: the silent one waits 3 s for a first reply.
    double dSilent = 0;
    EXPECT_EQ(Quivo("search --local " + PcAddr(SEGMENTS_WITH_UNITS) + " 2>/dev/null", &nStatus, &dSilent), "");
    double dBusy = 0;
    EXPECT_EQ(Quivo("search --local " + PcAddr(0), &nStatus, &dBusy), UnitLine(0, 0) + "\n" + UnitLine(0, 1) + "\n");
    const double dSlowest = std::max(dSilent, dBusy);
    EXPECT_LE(dAll / dSlowest, SEARCH_RATIO_LIMIT)
        << "all adapters " << dAll << " s, the slowest segment alone " << dSlowest << " s";
    std::printf("ALL-ADAPTERS: search of %d segments %.2f s, the slowest alone %.2f s, ratio %.2f\n", ADAPTERS, dAll,
                dSlowest, dAll / dSlowest);

    // JSON: every unit with the adapter it was found on.
    const JSON units = JSON::parse(Quivo("search --all-adapters --json", &nStatus), nullptr, false);
    EXPECT_EQ(nStatus, 0);
    ASSERT_TRUE(units.is_array()) << units.dump();
    ASSERT_EQ(units.size(), static_cast<size_t>(SEGMENTS_WITH_UNITS * UNITS_PER_SEGMENT)) << units.dump();
    for (const JSON& unit : units) {
        const std::string addr = unit["addr"].get<std::string>();
        const std::string net = addr.substr(0, addr.rfind('.'));
        EXPECT_EQ(unit["local"], net + ".2") << unit.dump();
        EXPECT_EQ(unit["line"].get<std::string>().rfind(addr + " / ", 0), 0u) << unit.dump();
    }
}

// A second address on the first segment's adapter: its units answer from both
// entries of the adapter table. They are listed under each, and written once,
// from the entry that comes first; a second run finds every unit up to date.
TEST_F(AllAdapters, AUnitOnTwoAdaptersIsListedUnderEachAndWrittenOnceFromTheFirst)
{
    ASSERT_EQ(Shell("ip -n " + m_nsPc + " addr add " + SegmentNet(0) + ".3/24 dev " + m_ifPc[0]), 0);
    ASSERT_NO_FATAL_FAILURE(StartUnits("verafter=220"));
    std::vector<int> segments;
    const std::vector<std::string> adapters = Adapters(&segments);
    ASSERT_EQ(adapters.size(), static_cast<size_t>(ADAPTERS + 1));
    std::string firstOfSegment0;
    for (size_t a = 0; a < adapters.size() && firstOfSegment0.empty(); ++a) {
        if (segments[a] == 0)
            firstOfSegment0 = adapters[a].substr(0, adapters[a].find(' '));
    }

    int nStatus = -1;
    const std::vector<std::string> lines = Lines(Quivo("search --all-adapters", &nStatus));
    EXPECT_EQ(nStatus, 0);
    size_t nListed = 0;
    for (const std::string& line : lines)
        nListed += line == UnitLine(0, 0) ? 1 : 0;
    EXPECT_EQ(nListed, 2u) << "listed under both entries of its adapter";

    CTempDir dir;
    const std::vector<uint8_t> image = ImageBytes(10 * 1024 + 7, 9);
    dir.Write("QZ_2.20.bin", image);
    std::ofstream(dir.Path() + "/site.json") << "{\"images\": [{\"file\": \"QZ_2.20.bin\", \"version\": \"2.20\"}]}";
    const std::string env = "QUIVO_AUTH_PASSWORD=x XDG_STATE_HOME=" + dir.Path() + "/state";
    const std::string write =
        "write --all-adapters --all --catalog " + dir.Path() + "/site.json --parallel 4 --yes --json 2>/dev/null";
    const JSON doc = JSON::parse(Quivo(write, &nStatus, nullptr, env), nullptr, false);
    EXPECT_EQ(nStatus, 0) << doc.dump();
    ASSERT_TRUE(doc.contains("units")) << doc.dump();
    ASSERT_EQ(doc["units"].size(), static_cast<size_t>(SEGMENTS_WITH_UNITS * UNITS_PER_SEGMENT)) << doc.dump();
    for (const JSON& unit : doc["units"]) {
        EXPECT_EQ(unit["status"], "ok") << unit.dump();
        const std::string addr = unit["addr"].get<std::string>();
        const std::string net = addr.substr(0, addr.rfind('.'));
        EXPECT_EQ(unit["local"], net == SegmentNet(0) ? firstOfSegment0 : net + ".2") << unit.dump();
    }
    // Each unit took the image once, exactly (the simulator checks its size and MD5).
    for (int k = 0; k < SEGMENTS_WITH_UNITS; ++k) {
        for (int u = 0; u < UNITS_PER_SEGMENT; ++u) {
            const std::string event =
                UnitAddr(k, u) + ": image of " + std::to_string(image.size()) + " bytes received";
            EXPECT_TRUE(m_sims[static_cast<size_t>(k)]->WaitForErr(event, 10000)) << event;
            const std::string err = m_sims[static_cast<size_t>(k)]->Err();
            EXPECT_EQ(err.find(event), err.rfind(event)) << UnitAddr(k, u) << " was written twice";
        }
    }

    const JSON again = JSON::parse(Quivo(write, &nStatus, nullptr, env), nullptr, false);
    EXPECT_EQ(nStatus, 0) << again.dump();
    ASSERT_TRUE(again.contains("units")) << again.dump();
    for (const JSON& unit : again["units"])
        EXPECT_EQ(unit["status"], "up-to-date") << unit.dump();
}

} // namespace
