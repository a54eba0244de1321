// quivo write for several units: every image delivered, uploads side by side
// within the --parallel limit, one unit's failure confined to itself, the unit
// list from a file, the one confirmation, and the usage errors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "fleet_fixture.h"
#include "net/socket.h"

namespace {

// Twice the limit of 8 that the first two tests pass to --parallel, so slots must be reused: with
// only eight units the upper bound on running uploads could not be exceeded.
constexpr int FLEET_SIZE = 16;
// The 100 bytes past the sixth block make the last one short, so the byte comparison in
// DeliveredOnce covers a partial final block too.
constexpr size_t FLEET_IMAGE_SIZE = 6 * 1024 + 100;   // seven blocks

// When each unit's upload began (its invitation) and ended (its image complete),
// on the simulator's clock.
struct UPLOAD_TIMES {
    // Guards both maps: the two simulator callbacks and MostAtOnce each take it.
    std::mutex mutex;
    // Both maps are keyed by unit address, and emplace keeps the first time noted for a unit
    // should a second one arrive.
    std::map<std::string, uint64_t> begin;
    std::map<std::string, uint64_t> end;

    // The most uploads that ran at one moment. The simulator notes an image a
    // little after the PC has let go, by when that slot may have invited its
    // next unit: an end counts nMarginMs early.
    int MostAtOnce(uint64_t nMarginMs)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each upload becomes two steps, +1 at its start and -1 at its end; their running sum in
        // time order is the number of uploads open at that moment.
        std::vector<std::pair<uint64_t, int>> edges;
        for (const auto& [addr, t] : begin) {
            edges.push_back({t, +1});
            const auto it = end.find(addr);
            // An upload with no noted end counts as running until after every other step.
            const uint64_t tEnd = it == end.end() ? UINT64_MAX : it->second;
            // The inner min keeps the unsigned subtraction from wrapping: an end at 100 with a
            // margin of 150 gives 0. The outer max keeps an end from preceding its own start:
            // begin 1000, end 1100 and margin 150 would give 950, so 1000 is used, and so short an
            // upload adds nothing to the peak.
            edges.push_back({std::max(t, tEnd - std::min(tEnd, nMarginMs)), -1});
        }
        // Pairs compare by time, then by step. A slot freed at 500 and refilled at 500 therefore
        // goes 1, 0, 1 and is not counted as two uploads.
        std::sort(edges.begin(), edges.end());   // at a tie the end (-1) comes first
        int nNow = 0;
        int nMost = 0;
        for (const auto& edge : edges)
            nMost = std::max(nMost, nNow += edge.second);
        return nMost;
    }
};

// Callbacks note when each upload starts and ends while quivo runs; afterwards the results are
// checked per unit, and the overlap is computed from the noted times.
TEST_F(FleetCliTest, SixteenUnitsEightAtATimeEachGetTheImageExactly)
{
    // Shared ownership, because the callbacks are handed to the simulator and keep the maps alive
    // for as long as they exist, whatever happens to this local pointer.
    auto pTimes = std::make_shared<UPLOAD_TIMES>();
    AddUnits(FLEET_SIZE, [this, pTimes](int k, SIM_UNIT& unit) {
        // Acknowledgements slow enough that the uploads overlap for a good while.
        unit.update.nSlowMs = 60;
        // The address is computed now and captured by value, since k is only a parameter of the
        // enclosing lambda and is gone when the invitation comes.
        unit.update.onInvitation = [pTimes, addr = Unit(k)] {
            std::lock_guard<std::mutex> lock(pTimes->mutex);
            pTimes->begin.emplace(addr, TickCountMs());
        };
    });
    SIM_CONFIG config;
    config.onEvent = [pTimes](const std::string& text) {
        // The text before the marker is used as the key. It has to equal Unit(k), or MostAtOnce
        // finds no end for that upload and treats it as still running.
        const size_t nAt = text.find(": image of ");
        if (nAt == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(pTimes->mutex);
        pTimes->end.emplace(text.substr(0, nAt), TickCountMs());
    };
    StartSim(config);
    // Must come before Write: it sets the path that WriteCommand puts on the command line, and the
    // bytes that DeliveredOnce compares.
    WriteImage(FLEET_IMAGE_SIZE);

    const QUIVO_RUN run = Write(UnitArgs(0, FLEET_SIZE) + " --parallel 8 --yes");
    ASSERT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    for (int k = 0; k < FLEET_SIZE; ++k) {
        EXPECT_TRUE(DeliveredOnce(k));
        const std::string line = run.Line(Unit(k));
        EXPECT_NE(line.find("QZ-M01"), std::string::npos) << line;
        // AddUnits gives each unit byVersion 210, which the summary shows as 2.10.
        EXPECT_NE(line.find(" 2.10 "), std::string::npos) << line;
        EXPECT_NE(line.find(" ok "), std::string::npos) << line;
        EXPECT_NE(line.find("0 正常終了"), std::string::npos) << line;
        // Without a terminal: plain progress lines, the last one at 100 %.
        EXPECT_NE(run.err.find(Unit(k) + " [########################################] 100%"), std::string::npos);
    }
    EXPECT_EQ(run.Count("\n", false), static_cast<size_t>(FLEET_SIZE + 1)) << "a header and one line per unit";
    // rfind with position 0 matches only at the very start, so the header must be the first thing
    // printed.
    EXPECT_EQ(run.out.rfind("UNIT", 0), 0u) << run.out;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "no control codes when standard error is no terminal";
    // Each upload takes 8 slow answers (about half a second): the first eight all start within it.
    EXPECT_GE(pTimes->MostAtOnce(150), 4) << "the uploads ran side by side";
    // Eight answers of 60 ms make about 480 ms, of which the margin leaves some 330 ms per upload.
    // The lower bound depends on how quickly the starts follow each other, so it is loose; this
    // one is the exact limit.
    EXPECT_LE(pTimes->MostAtOnce(150), 8) << "never more than --parallel at once";
}

// Two units fail in different ways among fourteen good ones. The exit status reflects the worst
// result, while each summary line keeps its own unit's code.
TEST_F(FleetCliTest, StallingAndAuthRefusingUnitsFailAloneWithTheirCodes)
{
    constexpr int STALLING = 3;
    constexpr int REFUSING = 9;
    AddUnits(FLEET_SIZE, [](int k, SIM_UNIT& unit) {
        if (k == STALLING) {
            unit.update.eFault = SIM_UPDATE_STALL;
            // The stall comes after two of the seven blocks, so the upload is under way when it
            // stops; the unit must still end up with no image.
            unit.update.nFaultAfterBlocks = 2;
        } else if (k == REFUSING) {
            unit.update.eAuth = SIM_AUTH_MD5;
            // Differs from the password that WriteCommand puts in the environment.
            unit.update.strPassword = "Unit-Pass9";
            unit.update.eFault = SIM_UPDATE_REFUSE_AUTH;
        }
    });
    StartSim();
    WriteImage(FLEET_IMAGE_SIZE);

    const QUIVO_RUN run = Write(UnitArgs(0, FLEET_SIZE) + " --parallel 8 --yes --read-timeout 2");
    // A network error (the stall's 10060) is worse than a refused authentication (1).
    EXPECT_EQ(run.nStatus, 5) << ::testing::PrintToString(run);
    for (int k = 0; k < FLEET_SIZE; ++k) {
        const std::string line = run.Line(Unit(k));
        if (k == STALLING) {
            EXPECT_NE(line.find(" failed "), std::string::npos) << line;
            EXPECT_NE(line.find("10060 ネットワークエラー:10060"), std::string::npos) << line;
            EXPECT_TRUE(m_sim.Images(m_ids[k]).empty());
        } else if (k == REFUSING) {
            EXPECT_NE(line.find(" failed "), std::string::npos) << line;
            EXPECT_NE(line.find("1 通信エラー"), std::string::npos) << line;
            EXPECT_TRUE(m_sim.Images(m_ids[k]).empty());
            // Exactly one refusal: quivo must not try the same unit again after it.
            EXPECT_EQ(m_sim.UpdateRecord(m_ids[k]).nAuthRefused, 1);
        } else {
            EXPECT_NE(line.find(" ok "), std::string::npos) << line;
            EXPECT_TRUE(DeliveredOnce(k));
        }
    }
}

TEST_F(FleetCliTest, AStalledUnitHoldsOnlyItsOwnSlot)
{
    // Two slots, four units, the first one stalls: the other slot writes the three others meanwhile.
    AddUnits(4, [](int k, SIM_UNIT& unit) {
        if (k == 0) {
            unit.update.eFault = SIM_UPDATE_STALL;
            unit.update.nFaultAfterBlocks = 1;
        }
    });
    StartSim();
    WriteImage(8 * 1024);

    // The read timeout is what ends the stalled upload, so the other slot has about four seconds
    // to get through its three units.
    const QUIVO_RUN run = Write(UnitArgs(0, 4) + " --parallel 2 --yes --read-timeout 4");
    EXPECT_EQ(run.nStatus, 5) << ::testing::PrintToString(run);
    // Standard error is used as a timeline: a result that stands at a smaller offset was written
    // earlier, so no clock is needed.
    const size_t nStalled = run.err.find(Unit(0) + ": 10060");
    ASSERT_NE(nStalled, std::string::npos) << run.err;
    for (int k = 1; k < 4; ++k) {
        EXPECT_TRUE(DeliveredOnce(k));
        const size_t nDone = run.err.find(Unit(k) + ": 0 正常終了");
        ASSERT_NE(nDone, std::string::npos) << run.err;
        EXPECT_LT(nDone, nStalled) << Unit(k) << " waited for the stalled unit";
    }
}

TEST_F(FleetCliTest, UnitsFromAFileAreVettedAndConfirmedOnce)
{
    constexpr int NORMAL_MODE = 2;
    AddUnits(4, [](int k, SIM_UNIT& unit) {
        if (k == NORMAL_MODE)
            unit.byMode = 0;
    });
    StartSim();
    WriteImage(3000);
    const std::string absent = Addr(99);
    // The list mixes a comment line, an empty line, leading blanks, a trailing comment and a
    // repeated address. The temporary stream closes at the end of the statement, so the file is
    // complete before quivo reads it.
    std::ofstream(m_dir.Path() + "/units.txt") << "# the site's units\n"
                                               << Unit(0) << "\n\n  " << Unit(1) << "   # by the door\n"
                                               << Unit(2) << "\n" << absent << "\n" << Unit(0) << "\n";
    // No --yes here, so the typed answer is needed. The file names four different addresses and
    // --unit adds a fifth; one is in normal mode and one is absent, which leaves the "3 of 5" of
    // the question.
    const QUIVO_RUN run = Write("--units " + m_dir.Path() + "/units.txt --unit " + Unit(3), "", "y");

    EXPECT_EQ(run.nStatus, 6) << ::testing::PrintToString(run);
    EXPECT_EQ(run.Count("[y/N]", true), 1u) << "one question for the whole set";
    // Cut from the list onwards, so that an address mentioned earlier on standard error cannot
    // satisfy the checks below.
    const std::string question = run.err.substr(run.err.find("Units to write (3 of 5):"));
    for (int k : {0, 1, 3})
        EXPECT_NE(question.find(Unit(k)), std::string::npos) << question;
    EXPECT_NE(question.find("QZ_fleet.bin を書き込みます。 [y/N]"), std::string::npos) << question;
    EXPECT_NE(run.err.find(Unit(0) + " is listed more than once"), std::string::npos) << run.err;

    for (int k : {0, 1, 3})
        EXPECT_TRUE(DeliveredOnce(k));
    EXPECT_TRUE(m_sim.Images(m_ids[NORMAL_MODE]).empty());
    EXPECT_NE(run.Line(Unit(NORMAL_MODE)).find("refused: 通常動作状態でファームウェア更新はできません。"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.Line(absent).find("refused: no unit at " + absent + " answered the search"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.Count("\n", false), 6u) << "a header and one line per unit, each unit once";
}

// A unit elsewhere whose dump answer dribbles holds the search to its deadline:
// one warning names the deadline, the unit that answered is written, and a unit
// asked for whose query was cut is refused with a message that says why.
TEST_F(FleetCliTest, ASearchCutByItsDeadlineIsNamedOnceAndTheOthersAreWritten)
{
    AddUnits(1);
    // Takes the host number that Unit(1) names, so UnitArgs(0, 2) asks for it. It is added
    // directly and has no entry in m_ids, so DeliveredOnce(1) must not be called.
    SIM_UNIT slow = MakeUnit(SEGMENT_FIRST_UNIT_HOST + 1, 'T');
    slow.uFaultCommands = SIM_CMD_DUMP;
    slow.nByteDelayMs = 100;
    ASSERT_GE(m_sim.AddUnit(slow), 0);
    StartSim();
    WriteImage(3000);

    const QUIVO_RUN run = Write(UnitArgs(0, 2) + " --search-timeout 2 --yes");
    EXPECT_EQ(run.nStatus, 6) << ::testing::PrintToString(run);
    EXPECT_EQ(run.Count("warning:", true), 1u) << run.err;
    EXPECT_NE(run.err.find("quivo: warning: the search stopped at its deadline of 2 s (--search-timeout); 1 unit "
                           "whose command port had not answered is not listed\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(DeliveredOnce(0));
    EXPECT_NE(run.Line(Unit(0)).find(" ok "), std::string::npos) << run.out;
    EXPECT_NE(run.Line(Unit(1)).find("refused: the unit at " + Unit(1) + " answered the search from " + m_strLocal +
                                     ", but its command port had not answered when the search stopped at its "
                                     "deadline of 2 s"),
              std::string::npos)
        << run.out;
    // Two seconds of search plus ten for everything else stays well below 20 s, so a search that
    // waited for the dump would fail here.
    EXPECT_LT(run.dSeconds, 2 + 10) << "the dump's own deadline is 20 s";
}

TEST_F(FleetCliTest, DecliningTheQuestionWritesNothing)
{
    AddUnits(3);
    StartSim();
    WriteImage(3000);
    const QUIVO_RUN run = Write(UnitArgs(0, 3), "", "n");
    EXPECT_EQ(run.nStatus, 6) << ::testing::PrintToString(run);
    // Empty datagrams mean that not even an invitation went out, which is stricter than finding no
    // image.
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(m_sim.UpdateRecord(m_ids[k]).datagrams.empty());
}

struct USAGE_ROW {
    const char* pszName;
    // May hold @DIR@ and @UNITS@, which the test body fills in because the folder and the
    // addresses are known only at run time.
    std::string strArgs;
    // WriteCommand places this after removing any inherited QUIVO_LISTEN_PORT, so a row's value is
    // the only one quivo sees.
    std::string strEnv;
    std::string strError;      // on standard error
};

void PrintTo(const USAGE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class WriteUsageTest : public FleetCliTest, public ::testing::WithParamInterface<USAGE_ROW> {};

// The simulated units are running and could answer, so an empty request list shows that quivo
// stopped before searching.
TEST_P(WriteUsageTest, EndsWithUsageStatusBeforeAnyTraffic)
{
    const USAGE_ROW& row = GetParam();
    AddUnits(2);
    StartSim();
    WriteImage(3000);
    std::ofstream(m_dir.Path() + "/bad-units.txt") << Unit(0) << "\n# fine so far\nunit-12\n";
    // Files that are not lists of addresses: none may hang, grow or be echoed.
    ASSERT_EQ(mkfifo((m_dir.Path() + "/fifo.txt").c_str(), 0600), 0);
    // truncate extends the empty file without writing any data, so 100 MiB costs no real output.
    ASSERT_EQ(truncate(m_dir.Write("huge.txt", {}).c_str(), 100LL * 1024 * 1024), 0);
    // The explicit length of 16 (10 + 1 + 4 + 1) carries the bytes after the NUL; without it the
    // string would end at the NUL.
    std::ofstream(m_dir.Path() + "/nul-units.txt") << Unit(0) << "\n" << std::string("127.0.0.50\0junk\n", 16);
    // The long line is a comment, so the length limit has to hold even for text that would be
    // ignored.
    std::ofstream(m_dir.Path() + "/long-units.txt") << Unit(0) << "\r\n# " << std::string(100000, 'x') << "\r\n";
    // The literal is split because a hex escape takes every hex digit that follows, and the 2
    // would become part of \x9B.
    std::ofstream(m_dir.Path() + "/c1-units.txt") << "\xC2\x9B" "2J\xFF\n";
    std::string args = row.strArgs;
    // Repeats until no placeholder is left; 5 is the length of @DIR@, and the replacement must not
    // contain the placeholder or the loop would not end.
    for (size_t at; (at = args.find("@DIR@")) != std::string::npos;)
        args.replace(at, 5, m_dir.Path());
    for (size_t at; (at = args.find("@UNITS@")) != std::string::npos;)
        args.replace(at, 7, UnitArgs(0, 2));

    const QUIVO_RUN run = Write(args + " --yes", row.strEnv);
    EXPECT_EQ(run.nStatus, 64) << ::testing::PrintToString(run);
    EXPECT_NE(run.err.find(row.strError), std::string::npos) << run.err;
    EXPECT_LT(run.err.size(), 1000u) << "no file is echoed";
    EXPECT_TRUE(m_sim.Requests().empty()) << "nothing was searched";
}

// Each name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores. WriteCommand passes --local in every run, which is why LocalAndAdapter adds only
// --adapter.
INSTANTIATE_TEST_SUITE_P(
    Rows, WriteUsageTest,
    ::testing::Values(
        USAGE_ROW{"NoUnit", "", "", "write needs a unit"},
        USAGE_ROW{"ParallelZero", "@UNITS@ --parallel 0", "", "--parallel"},
        USAGE_ROW{"ParallelTooMany", "@UNITS@ --parallel 33", "", "--parallel"},
        USAGE_ROW{"ParallelNotANumber", "@UNITS@ --parallel two", "", "--parallel"},
        USAGE_ROW{"ListenPortZero", "@UNITS@ --listen-port 0", "", "--listen-port needs a port number from 1 to 65535"},
        USAGE_ROW{"ListenPortTooBig", "@UNITS@ --listen-port 65536", "", "not \"65536\""},
        USAGE_ROW{"ListenPortNotANumber", "@UNITS@ --listen-port 80x", "", "not \"80x\""},
        USAGE_ROW{"ListenPortsPastTheEnd", "@UNITS@ --listen-port 65535 --parallel 2", "",
                  "listener ports 65535 to 65536"},
        USAGE_ROW{"BadListenPortVariable", "@UNITS@", "QUIVO_LISTEN_PORT=eighty",
                  "QUIVO_LISTEN_PORT needs a port number from 1 to 65535, not \"eighty\""},
        USAGE_ROW{"VerifyTimeoutZero", "@UNITS@ --verify --verify-timeout 0", "", "--verify-timeout"},
        USAGE_ROW{"ReadTimeoutZero", "@UNITS@ --read-timeout 0", "", "--read-timeout"},
        USAGE_ROW{"SearchTimeoutZero", "@UNITS@ --search-timeout 0", "", "--search-timeout"},
        USAGE_ROW{"SearchTimeoutTooLong", "@UNITS@ --search-timeout 3601", "", "--search-timeout"},
        USAGE_ROW{"UnitsFileMissing", "--units @DIR@/none.txt", "", "cannot read"},
        USAGE_ROW{"UnitsFileBadLine", "--units @DIR@/bad-units.txt", "", "bad-units.txt:3: not an IPv4 address: \"unit-12\""},
        USAGE_ROW{"UnitsFileDevZero", "--units /dev/zero", "", "--units /dev/zero: a device, not a regular file"},
        USAGE_ROW{"UnitsFileFifoWithoutWriter", "--units @DIR@/fifo.txt", "", "fifo.txt: a FIFO, not a regular file"},
        USAGE_ROW{"UnitsFileDirectory", "--units @DIR@", "", "a directory, not a regular file"},
        USAGE_ROW{"UnitsFileHuge", "--units @DIR@/huge.txt", "", "huge.txt: larger than 1048576 bytes"},
        USAGE_ROW{"UnitsFileNulInALine", "--units @DIR@/nul-units.txt", "", "nul-units.txt:2: control byte \\x00"},
        USAGE_ROW{"UnitsFileLongLine", "--units @DIR@/long-units.txt", "",
                  "long-units.txt:2: line longer than 255 characters"},
        USAGE_ROW{"UnitsFileControlsShownVisible", "--units @DIR@/c1-units.txt", "",
                  "c1-units.txt:1: not an IPv4 address: \"\\xc2\\x9b2J\\xff\""},
        USAGE_ROW{"UnitNotAnAddress", "--unit 127.0.0.300", "", "--unit needs an IPv4 address"},
        USAGE_ROW{"LocalAndAdapter", "@UNITS@ --adapter eth0", "", "--local excludes --adapter"}),
    [](const ::testing::TestParamInfo<USAGE_ROW>& p) { return std::string(p.param.pszName); });

} // namespace
