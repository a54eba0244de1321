// What quivo write leaves behind: the --json document of a mixed fleet, one
// history line per upload attempt however many write at once, a write that
// goes on when its history cannot be written, and quivo history's filters.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "fleet_fixture.h"
#include "update/digest.h"
#include "update/history.h"

namespace {

using JSON = nlohmann::json;

// The keys every record holds (version_after only with --verify).
const char* const RECORD_KEYS[] = {"time", "program", "local", "unit", "mac", "model", "version_before",
                                   "image", "size", "md5", "result", "duration_s"};

// Every line of the history as a JSON object, keyed by unit; a line that does
// not parse, lacks a key or names a unit twice fails the test.
std::map<std::string, JSON> RecordsByUnit(const std::vector<std::string>& lines)
{
    // The emplace below keeps the first record of a unit and drops later ones, so callers can
    // compare the map's size with the number of lines to see lost or doubled records.
    std::map<std::string, JSON> byUnit;
    for (const std::string& line : lines) {
        // With exceptions turned off, a line that does not parse gives a discarded value, which is
        // not an object, instead of throwing out of the test.
        const JSON j = JSON::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
        // EXPECT_TRUE reports but does not stop, and value() throws on anything but an object, so
        // the line has to be left out here.
        if (!j.is_object())
            continue;
        for (const char* pszKey : RECORD_KEYS)
            EXPECT_TRUE(j.contains(pszKey)) << pszKey << " missing in " << line;
        EXPECT_FALSE(j.contains("password")) << line;
        // A record without a unit is filed under the empty string; a second such record then
        // counts as a duplicate.
        const std::string unit = j.value("unit", "");
        EXPECT_TRUE(byUnit.emplace(unit, j).second) << unit << " recorded twice";
    }
    return byUnit;
}

// The values serve as the index of a simulated unit, its place on the command line and its row in
// the expected table. A new kind goes before MIXED_COUNT and needs a row at the same position,
// ahead of the absent address.
enum : int {
    MIXED_BACK = 0,         // written, answers again with 2.20
    MIXED_AWAY = 1,         // written, never answers again
    MIXED_NORMAL = 2,       // in normal mode: refused before the upload
    MIXED_AUTH = 3,         // refuses the authentication: the upload fails with 1
    MIXED_COUNT = 4,
};

// One run covers every outcome at once, and its result is checked twice: first in the document on
// standard output, which lists all five addresses, then in the history, which holds only the three
// attempts.
TEST_F(FleetCliTest, JsonDocumentAndHistoryOfAMixedFleet)
{
    AddUnits(MIXED_COUNT, [](int k, SIM_UNIT& unit) {
        if (k == MIXED_BACK) {
            unit.nVersionAfterUpdate = 220;
            unit.nRestartMs = 1500;
        } else if (k == MIXED_AWAY) {
            unit.nVersionAfterUpdate = 220;
            // With -1 the unit stays away after its update, so the verification can end only by
            // its timeout.
            unit.nRestartMs = -1;
        } else if (k == MIXED_NORMAL) {
            unit.byMode = 0;
        } else if (k == MIXED_AUTH) {
            unit.update.eAuth = SIM_AUTH_MD5;
            unit.update.strPassword = "Unit-Pass9";
            unit.update.eFault = SIM_UPDATE_REFUSE_AUTH;
        }
    });
    StartSim();
    WriteImage(5000);
    // Index 99 lies outside the four units added above, so nothing answers at this address.
    const std::string absent = Addr(99);

    // The five seconds of --verify-timeout leave ample room for the unit that restarts in 1500 ms,
    // and bound the wait for the one that stays away.
    const QUIVO_RUN run =
        Write(UnitArgs(0, MIXED_COUNT) + " --unit " + absent + " --parallel 4 --yes --verify --verify-timeout 5 --json");
    EXPECT_EQ(run.nStatus, 7) << ::testing::PrintToString(run);
    // Standard output is the document and nothing else; the progress went to standard error.
    const JSON doc = JSON::parse(run.out, nullptr, false);
    // A fatal check, because the lookups by key that follow need an object.
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_EQ(doc.value("exit_status", -1), 7);
    EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;
    ASSERT_TRUE(doc["units"].is_array());
    // Also fatal: the loop below indexes the array by the position of the expected row, and
    // reading past the end of a const array is undefined.
    ASSERT_EQ(doc["units"].size(), static_cast<size_t>(MIXED_COUNT + 1)) << run.out;

    struct EXPECTED {
        std::string strAddr;
        const char* pszStatus;
        // Held as JSON so that one comparison covers both a number and null; null does not equal
        // 0, which keeps "no upload" apart from "upload succeeded".
        JSON result;          // the upload's code, null when there was no upload
        JSON newVersion;
        bool bUploaded;
    };
    // In the order of the command line: units 0 to 3, then the absent address. The uploads run in
    // parallel and may end in another order, but the document must not show that.
    const EXPECTED expected[] = {
        {Unit(MIXED_BACK), "ok", 0, "2.20", true},
        {Unit(MIXED_AWAY), "not-back", 0, nullptr, true},
        {Unit(MIXED_NORMAL), "refused", nullptr, nullptr, false},
        {Unit(MIXED_AUTH), "failed", 1, nullptr, true},
        {absent, "refused", nullptr, nullptr, false},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const EXPECTED& e = expected[i];
        const JSON& u = doc["units"][i];
        SCOPED_TRACE(e.strAddr);
        EXPECT_EQ(u.value("addr", ""), e.strAddr) << "the units in the order given";
        EXPECT_EQ(u.value("status", ""), e.pszStatus) << u.dump();
        EXPECT_EQ(u["result"], e.result) << u.dump();
        // As --verify was given, the key is expected for each unit, with null where no new version
        // was learned. Without the option it is left out altogether, as the test of one unit
        // checks.
        EXPECT_EQ(u["new_version"], e.newVersion) << u.dump();
        // Nothing answered at the absent address, so nothing is known of it. The unit in normal
        // mode is refused too, but it did answer, so its identity and old version are still
        // expected.
        if (e.strAddr == absent) {
            EXPECT_TRUE(u["mac"].is_null() && u["model_text"].is_null() && u["old_version"].is_null()) << u.dump();
        } else {
            EXPECT_EQ(u.value("model_text", ""), "QZ-M01");
            EXPECT_EQ(u.value("old_version", ""), "2.10");
            // Six pairs of digits and five separators: 6 * 2 + 5 = 17.
            EXPECT_EQ(u.value("mac", "").size(), 17u) << u.dump();
        }
        EXPECT_TRUE(u["detail"].is_string());
        EXPECT_TRUE(u["seconds"].is_number());
        // A completed upload reports the whole image and a refused one reports 0. The failed
        // authentication is an upload without success, so it meets neither branch and its byte
        // count is left open. The defaults 0 and -1 differ from the expected values, so a missing
        // key fails as well.
        if (e.bUploaded && e.result == 0) {
            EXPECT_EQ(u.value("bytes", 0), 5000) << u.dump();
            EXPECT_GT(u.value("seconds", 0.0), 0.0) << u.dump();
        } else if (!e.bUploaded) {
            EXPECT_EQ(u.value("bytes", -1), 0) << u.dump();
        }
    }

    // One record per upload attempt, none for the refusals; the versions after
    // the verification, the image as a full path with its size and digest.
    std::map<std::string, JSON> records = RecordsByUnit(HistoryLines());
    // Five addresses less two refusals leave three records. The check is fatal because operator[]
    // on the map further down would quietly insert an empty entry for a unit that is missing.
    ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(HistoryLines());
    const std::string md5 = Md5Hex(m_image);
    for (const auto& [unit, r] : records) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(r.value("program", ""), "quivo");
        EXPECT_EQ(r.value("local", ""), m_strLocal);
        EXPECT_EQ(r.value("image", ""), m_imagePath);
        EXPECT_EQ(r.value("size", 0), 5000);
        EXPECT_EQ(r.value("md5", ""), md5);
        EXPECT_EQ(r.value("model", ""), "QZ-M01");
        EXPECT_EQ(r.value("version_before", ""), "2.10");
        int64_t llTime = 0;
        EXPECT_TRUE(ParseUtcTime(r.value("time", ""), &llTime)) << r.dump();
        EXPECT_EQ(r.value("time", "").back(), 'Z');
    }
    EXPECT_EQ(records[Unit(MIXED_BACK)]["version_after"], "2.20");
    EXPECT_EQ(records[Unit(MIXED_BACK)]["result"], 0);
    // The key's presence must be tested before its value: operator[] on a non-const object adds a
    // missing key as null, and the next check would then pass for a record without it. A null says
    // that the verification ended without an answer; a missing key says that there was no
    // verification.
    EXPECT_TRUE(records[Unit(MIXED_AWAY)].contains("version_after"));
    EXPECT_TRUE(records[Unit(MIXED_AWAY)]["version_after"].is_null());
    EXPECT_EQ(records[Unit(MIXED_AUTH)]["result"], 1);
    EXPECT_FALSE(records[Unit(MIXED_AUTH)].contains("version_after")) << "a failed write is not verified";
    // count() is used for the units without a record since, unlike operator[], it inserts nothing.
    EXPECT_EQ(records.count(Unit(MIXED_NORMAL)), 0u);
    EXPECT_EQ(records.count(absent), 0u);
    // The raw text is searched rather than the parsed records, so a password would be found in
    // whatever field it stood. The stream is made on the heap because the iterator needs an
    // lvalue; it lives until the end of the full expression.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(HistoryPath())), {})
                  .find("Unit-Pass9"),
              std::string::npos);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(HistoryPath())), {})
                  .find("PC-Pass1"),
              std::string::npos)
        << "never the password";
}

TEST_F(FleetCliTest, JsonOfADeclinedWriteStillListsTheUnits)
{
    AddUnits(1);
    StartSim();
    WriteImage(3000);
    // Without --yes the run asks before it writes, and the "n" declines. The document must still
    // come out, with the unit marked as refused.
    const QUIVO_RUN run = Write(UnitArgs(0, 1) + " --json", "", "n");
    EXPECT_EQ(run.nStatus, 6) << ::testing::PrintToString(run);
    const JSON doc = JSON::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_EQ(doc["exit_status"], 6);
    // Fatal, so that index 0 below exists.
    ASSERT_EQ(doc["units"].size(), 1u);
    EXPECT_EQ(doc["units"][0]["status"], "refused");
    EXPECT_TRUE(HistoryLines().empty()) << "a write not made is not recorded";
}

TEST_F(FleetCliTest, JsonOfOneUnitIsTheDocumentAlone)
{
    AddUnits(1);
    StartSim();
    WriteImage(3000);
    const QUIVO_RUN run = Write(UnitArgs(0, 1) + " --yes --json --verbose");
    EXPECT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    const JSON doc = JSON::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "the log of --verbose stays off standard output: " << run.out;
    EXPECT_EQ(doc["exit_status"], 0);
    ASSERT_EQ(doc["units"].size(), 1u);
    EXPECT_EQ(doc["units"][0]["status"], "ok");
    EXPECT_EQ(doc["units"][0]["result"], 0);
    EXPECT_EQ(doc["units"][0]["bytes"], 3000);
    EXPECT_FALSE(doc["units"][0].contains("new_version")) << "no verification asked";
    // This shows that --verbose really produced its log; otherwise a clean document on standard
    // output would prove nothing about where the log goes.
    EXPECT_NE(run.err.find("sendto message: "), std::string::npos) << "the log went to standard error";
    EXPECT_TRUE(DeliveredOnce(0));
    EXPECT_EQ(HistoryLines().size(), 1u);
}

// Sixteen uploads at once in one run, and a second run at the same time on
// other units: every attempt is one whole line.
TEST_F(FleetCliTest, ParallelWritesAndTwoRunsAtOnceLeaveOneLineEach)
{
    constexpr int FIRST_RUN = 16;
    constexpr int SECOND_RUN = 8;
    // The slowed units stretch each upload so that many are under way together and their history
    // lines compete for the file.
    AddUnits(FIRST_RUN + SECOND_RUN, [](int, SIM_UNIT& unit) { unit.update.nSlowMs = 20; });
    StartSim();
    WriteImage(4 * 1024 + 7);

    // Written by the other thread and read only after join(), so it needs no lock.
    QUIVO_RUN second;
    // The runs take units 16 to 23 and 0 to 15. The ranges must not overlap, or RecordsByUnit
    // would report a unit recorded twice.
    std::thread other([&] { second = Write(UnitArgs(FIRST_RUN, SECOND_RUN) + " --parallel 8 --yes", "", "", "-b"); });
    const QUIVO_RUN first = Write(UnitArgs(0, FIRST_RUN) + " --parallel 16 --yes", "", "", "-a");
    other.join();
    EXPECT_EQ(first.nStatus, 0) << ::testing::PrintToString(first);
    EXPECT_EQ(second.nStatus, 0) << ::testing::PrintToString(second);

    // The two counts work together: 24 lines show that none was lost or run into another, and 24
    // entries in the map show that each parses and names a different unit.
    const std::vector<std::string> lines = HistoryLines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(FIRST_RUN + SECOND_RUN));
    const std::map<std::string, JSON> records = RecordsByUnit(lines);
    ASSERT_EQ(records.size(), static_cast<size_t>(FIRST_RUN + SECOND_RUN));
    for (int k = 0; k < FIRST_RUN + SECOND_RUN; ++k) {
        ASSERT_EQ(records.count(Unit(k)), 1u) << Unit(k);
        EXPECT_EQ(records.at(Unit(k))["result"], 0);
        EXPECT_EQ(records.at(Unit(k))["size"], 4 * 1024 + 7);
    }
    struct stat st {};
    ASSERT_EQ(stat(HistoryPath().c_str(), &st), 0);
    // The mask keeps the bits of group and others: 0600 & 0077 is 0, while 0644 & 0077 is 044 and
    // would fail.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the history is the user's alone";
}

// The blocking step is a function because the state folder is known only once the test runs, not
// when the rows are set up.
struct BLOCKED_ROW {
    const char* pszName;
    // Blocks the history inside the state folder; empty, or why this machine cannot.
    std::function<std::string(const std::string& stateDir)> block;
};

// GoogleTest finds this by argument-dependent lookup and then names a row in its messages instead
// of dumping its bytes. It must stay in the namespace of the type.
void PrintTo(const BLOCKED_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

// Reads errno, so it has to be called straight after the step that may have failed, with no other
// system call between. Success gives the empty string that the test takes as "blocked, go on".
std::string Made(bool bOk, const char* pszWhat)
{
    return bOk ? std::string() : std::string(pszWhat) + ": " + std::strerror(errno);
}

// A folder no one may write into. Modes stop a user; root ignores them, so for
// root the folder becomes a read-only bind mount in a mount namespace of this
// thread's own (the quivo it starts inherits it; nothing else sees it).
std::string MakeReadOnlyFolder(const std::string& dir)
{
    // Mode 0500 lets the owner list and enter the folder but create nothing in it; for an ordinary
    // user that is all it takes.
    if (mkdir(dir.c_str(), 0500) != 0)
        return Made(false, "mkdir");
    if (geteuid() != 0)
        return std::string();
    // Even root can be denied this, for instance in a container without the needed capability. The
    // reason is returned and the test is skipped rather than failed.
    if (unshare(CLONE_NEWNS) != 0)
        return Made(false, "this machine cannot make a mount namespace (unshare)");
    // Where the root mount is shared, a mount made in the new namespace would spread back to the
    // others. Making the whole tree private must therefore come before the bind.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Made(false, "mount --make-rprivate /");
    // Binding the folder onto itself turns it into a mount point of its own, which can then be
    // made read-only without touching the file system around it.
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return Made(false, "mount --bind");
    // A second call is needed because Linux ignores the read-only flag when a bind mount is first
    // made; it takes effect only on a remount.
    return Made(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                "mount -o remount,bind,ro");
}

class BlockedHistoryTest : public FleetCliTest, public ::testing::WithParamInterface<BLOCKED_ROW> {};

// A history that cannot be written never stops a write: one warning naming the file.
TEST_P(BlockedHistoryTest, TheWriteGoesOnWithOneWarning)
{
    const BLOCKED_ROW& row = GetParam();
    AddUnits(2);
    StartSim();
    WriteImage(3000);
    // The row builds its obstacle inside this folder, so the folder must exist first, and quivo
    // must start only after the obstacle is in place.
    ASSERT_EQ(mkdir(StateDir().c_str(), 0700), 0);
    if (const std::string why = row.block(StateDir()); !why.empty())
        GTEST_SKIP() << why;

    const QUIVO_RUN run = Write(UnitArgs(0, 2) + " --parallel 2 --yes");
    const std::string folder = StateDir() + "/quivo-updater";
    // The result is ignored because the other rows have no mount here and the call simply fails
    // for them. It comes before chmod, which could not change the mode on a read-only mount. The
    // run is over by now, so this only clears up.
    umount2(folder.c_str(), MNT_DETACH);   // the read-only mount, where there is one
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    EXPECT_TRUE(DeliveredOnce(0));
    EXPECT_TRUE(DeliveredOnce(1));
    // Two units were written in parallel, yet the warning may appear only once for the run, not
    // once for each record that was lost.
    EXPECT_EQ(run.Count("warning: the history of writes " + HistoryPath() + " cannot be written", true), 1u)
        << run.err;
    EXPECT_NE(run.Line(Unit(0)).find(" ok "), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BlockedHistoryTest,
    ::testing::Values(
        BLOCKED_ROW{"FileWhereTheFolderShouldBe",
                    [](const std::string& dir) {
                        // The temporary stream closes at the end of this statement, so the file is
                        // complete before quivo starts.
                        std::ofstream(dir + "/quivo-updater") << "not a folder\n";
                        return std::string();
                    }},
        BLOCKED_ROW{"FolderWhereTheFileShouldBe",
                    [](const std::string& dir) {
                        // mkdir makes one level at a time, so the parent comes first. The && stops
                        // at the first failure and leaves its errno for Made.
                        const bool bOk = mkdir((dir + "/quivo-updater").c_str(), 0700) == 0 &&
                                         mkdir((dir + "/quivo-updater/history.jsonl").c_str(), 0700) == 0;
                        return Made(bOk, "mkdir");
                    }},
        BLOCKED_ROW{"FifoWhereTheFileShouldBe",
                    [](const std::string& dir) {
                        // Opening a FIFO for writing can block until a reader comes, and there is
                        // none here, so this row also shows that the write does not hang on its
                        // history.
                        const bool bOk = mkdir((dir + "/quivo-updater").c_str(), 0700) == 0 &&
                                         mkfifo((dir + "/quivo-updater/history.jsonl").c_str(), 0600) == 0;
                        return Made(bOk, "mkfifo");
                    }},
        BLOCKED_ROW{"ReadOnlyFolder", [](const std::string& dir) { return MakeReadOnlyFolder(dir + "/quivo-updater"); }}),
    [](const ::testing::TestParamInfo<BLOCKED_ROW>& p) { return std::string(p.param.pszName); });

// quivo history over a file of known records.
class HistoryCommandTest : public FleetCliTest {
protected:
    // A fatal failure in here keeps the test body from running on a half-made history. The stream
    // is local, so the file is closed and flushed before the body begins.
    void SetUp() override
    {
        FleetCliTest::SetUp();
        const std::string folder = StateDir() + "/quivo-updater";
        ASSERT_EQ(mkdir(StateDir().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::ofstream f(HistoryPath(), std::ios::binary);
        f << Record("2026-03-01T23:59:59Z", "127.0.0.11", 0) << "\n"
          << Record("2026-03-02T00:00:00Z", "127.0.0.12", 1) << "\n"
          << "{\"time\": \"2026-03-02T08:00:00Z\", \"unit\": \"127.0.0.11\"\n"   // cut short
          << "\n"
          << Record("2026-03-02T08:30:00Z", "127.0.0.11", 10060) << "\n"
          << "not json at all\n"
          << Record("2026-03-05T10:00:00Z", "127.0.0.13", 0, true);   // the last line without its end
    }

    // Built with HistoryLine rather than spelled out, so the fixture follows the record format of
    // the code under test.
    static std::string Record(const std::string& time, const std::string& unit, int nResult, bool bVerified = false)
    {
        HISTORY_RECORD r;
        r.strTime = time;
        r.strProgram = HISTORY_PROGRAM_CLI;
        r.strLocalAddr = "127.0.0.2";
        r.strUnitAddr = unit;
        r.strMac = "00-11-22-33-44-55";
        // The escape sequence would change the terminal's colour if printed raw. The JSON has to
        // give it back unchanged, while the table must not let the escape byte through.
        r.strModel = "QZ-M01\x1b[31m";
        r.strVersionBefore = "2.10";
        r.bVerified = bVerified;
        r.strVersionAfter = bVerified ? "2.20" : "";
        r.strImagePath = "/firmware/QZ_site.bin";
        r.qwImageSize = 3000;
        r.strImageMd5 = std::string(32, 'a');
        r.nResult = nResult;
        r.dDurationS = 1.5;
        return HistoryLine(r);
    }

    // An empty stateDir means the fixture's own folder. The arguments go to the shell unquoted, so
    // a test can pass several options in one string, or an empty argument as ''.
    QUIVO_RUN History(const std::string& args, const std::string& stateDir = "")
    {
        // Standard error goes to a file of its own, so that the output captured from the command
        // holds standard output alone.
        const std::string errPath = m_dir.Path() + "/history-stderr.txt";
        QUIVO_RUN run;
        run.out = RunCommand("XDG_STATE_HOME='" + (stateDir.empty() ? StateDir() : stateDir) + "' " + QUIVO_CLI_PATH +
                                 " history " + args + " 2>" + errPath + " </dev/null",
                             &run.nStatus);
        std::stringstream err;
        // An empty file sets the fail bit on the string stream, but str() still returns the empty
        // text that is wanted.
        err << std::ifstream(errPath).rdbuf();
        run.err = err.str();
        return run;
    }
};

struct FILTER_ROW {
    const char* pszName;
    std::string strArgs;
    std::vector<std::string> times;     // the records listed, in the file's order
};

TEST_F(HistoryCommandTest, FiltersByUnitAndTime)
{
    // --since includes the moment it names: 08:30:00 still lists the record of that second and
    // 08:30:01 does not. A bare day begins at 00:00:00, so 2026-03-02 drops 23:59:59 of the day
    // before and keeps midnight. The time is accepted with or without the Z.
    const FILTER_ROW rows[] = {
        {"All", "", {"2026-03-01T23:59:59Z", "2026-03-02T00:00:00Z", "2026-03-02T08:30:00Z", "2026-03-05T10:00:00Z"}},
        {"OneUnit", "--unit 127.0.0.11", {"2026-03-01T23:59:59Z", "2026-03-02T08:30:00Z"}},
        {"SinceADay", "--since 2026-03-02", {"2026-03-02T00:00:00Z", "2026-03-02T08:30:00Z", "2026-03-05T10:00:00Z"}},
        {"SinceTheSecond", "--since 2026-03-02T08:30:00", {"2026-03-02T08:30:00Z", "2026-03-05T10:00:00Z"}},
        {"SinceASecondLater", "--since 2026-03-02T08:30:01Z", {"2026-03-05T10:00:00Z"}},
        {"Both", "--unit 127.0.0.11 --since 2026-03-02", {"2026-03-02T08:30:00Z"}},
        {"NoUnitMatches", "--unit 127.0.0.99", {}},
        {"AllInTheFuture", "--since 2027-01-01", {}},
    };
    for (const FILTER_ROW& row : rows) {
        SCOPED_TRACE(row.pszName);
        const QUIVO_RUN json = History("--json " + row.strArgs);
        EXPECT_EQ(json.nStatus, 0) << ::testing::PrintToString(json);
        const JSON list = JSON::parse(json.out, nullptr, false);
        ASSERT_TRUE(list.is_array()) << json.out;
        std::vector<std::string> times;
        for (const JSON& r : list)
            times.push_back(r.value("time", ""));
        EXPECT_EQ(times, row.times);
        // The two bad lines (3 and 6) are named; the empty one is not.
        EXPECT_EQ(json.Count("warning", true), 1u) << json.err;
        EXPECT_NE(json.err.find("2 lines skipped, not a record of a write (line 3, 6)"), std::string::npos)
            << json.err;

        const QUIVO_RUN table = History(row.strArgs);
        EXPECT_EQ(table.nStatus, 0) << ::testing::PrintToString(table);
        for (const std::string& time : row.times)
            EXPECT_EQ(table.Count(time, false), 1u) << table.out;
        // One line more than the records when there are any, so four records make five lines. When
        // nothing matches, that extra line is left out too and standard output stays empty.
        EXPECT_EQ(table.Count("\n", false), row.times.empty() ? 0u : row.times.size() + 1) << table.out;
        EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << "the model text is shown with its controls visible";
    }
    const QUIVO_RUN verified = History("--json --unit 127.0.0.13");
    const JSON list = JSON::parse(verified.out, nullptr, false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["version_after"], "2.20");
    EXPECT_EQ(list[0]["model"], "QZ-M01\x1b[31m");
    EXPECT_EQ(list[0]["result"], 0);
}

TEST_F(HistoryCommandTest, BadArgumentsAreUsageErrors)
{
    // The date 2026-02-30 has the right form but is no day of the calendar, and hour 24 is out of
    // range. The others break the form: digits without padding, a time without seconds, a word, an
    // empty value.
    const std::pair<const char*, const char*> rows[] = {
        {"--since 2026-3-2", "--since needs a UTC date"},
        {"--since 2026-02-30", "not \"2026-02-30\""},
        {"--since 2026-03-02T24:00:00", "--since needs"},
        {"--since 2026-03-02T08:30", "--since needs"},
        {"--since yesterday", "--since needs"},
        {"--since ''", "--since needs"},
        {"--unit unit-12", "--unit needs an IPv4 address"},
    };
    for (const auto& [pszArgs, pszError] : rows) {
        SCOPED_TRACE(pszArgs);
        const QUIVO_RUN run = History(pszArgs);
        EXPECT_EQ(run.nStatus, 64) << ::testing::PrintToString(run);
        EXPECT_NE(run.err.find(pszError), std::string::npos) << run.err;
        // The history of the fixture does hold records, so empty output shows that the arguments
        // are rejected before anything is listed.
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_F(HistoryCommandTest, AMissingHistoryIsEmpty)
{
    const std::string elsewhere = m_dir.Path() + "/never-written";
    const QUIVO_RUN json = History("--json", elsewhere);
    EXPECT_EQ(json.nStatus, 0) << ::testing::PrintToString(json);
    // A reader of the JSON still gets a valid, empty array; the note that nothing is recorded goes
    // to standard error and is checked for the table.
    EXPECT_EQ(JSON::parse(json.out, nullptr, false), JSON::array());
    const QUIVO_RUN table = History("", elsewhere);
    EXPECT_EQ(table.nStatus, 0);
    EXPECT_TRUE(table.out.empty()) << table.out;
    EXPECT_NE(table.err.find("no write recorded"), std::string::npos) << table.err;
    struct stat st {};
    // Checked after both runs, so it covers the JSON and the table alike.
    EXPECT_NE(stat(elsewhere.c_str(), &st), 0) << "reading creates nothing";
}

TEST_F(HistoryCommandTest, TheJsonIsTheArrayDumpedWithAnIndentOfTwo)
{
    // Printed element by element, it reads exactly as the whole array dumped at once.
    for (const char* pszArgs : {"--json", "--json --unit 127.0.0.11", "--json --unit 127.0.0.99"}) {
        SCOPED_TRACE(pszArgs);
        const QUIVO_RUN run = History(pszArgs);
        EXPECT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
        // The ordered type keeps the keys as they were read. The plain one sorts them, and its
        // dump would differ from the output even if the output were right.
        const nlohmann::ordered_json list = nlohmann::ordered_json::parse(run.out, nullptr, false);
        ASSERT_TRUE(list.is_array()) << run.out;
        // Compared byte for byte, the final newline included. For the unit without records the
        // expected text is "[]" and a newline.
        EXPECT_EQ(run.out, list.dump(2) + "\n");
    }
}

TEST_F(HistoryCommandTest, AnInterruptedAttemptIsShownAsSuch)
{
    HISTORY_RECORD r;
    // Parsing a made line gives a filled record, of which only the interrupted flag still has to
    // be set.
    ASSERT_TRUE(ParseHistoryLine(Record("2026-03-06T09:00:00Z", "127.0.0.14", 10004), &r));
    r.bInterrupted = true;
    // The fixture's last line has no end, so the newline in front is needed; without it both
    // records would share one line and neither could be read.
    std::ofstream(HistoryPath(), std::ios::binary | std::ios::app) << "\n" << HistoryLine(r) << "\n";

    const QUIVO_RUN json = History("--json --unit 127.0.0.14");
    const JSON list = JSON::parse(json.out, nullptr, false);
    ASSERT_EQ(list.size(), 1u) << json.out;
    EXPECT_EQ(list[0]["interrupted"], true);
    EXPECT_EQ(list[0]["result"], 10004);
    EXPECT_FALSE(JSON::parse(History("--json --unit 127.0.0.12").out, nullptr, false)[0].contains("interrupted"))
        << "only an interrupted attempt says so";

    const QUIVO_RUN table = History("--unit 127.0.0.14");
    EXPECT_NE(table.out.find(" 10004 interrupted "), std::string::npos) << table.out;
}

TEST_F(HistoryCommandTest, BadLinesPastTheFirstTenAreCounted)
{
    {
        // Truncating replaces the fixture's records. The inner block closes the stream, so all 26
        // lines are on disk before quivo reads them.
        std::ofstream f(HistoryPath(), std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 25; ++i)
            f << "not a record " << i << "\n";
        f << Record("2026-03-01T23:59:59Z", "127.0.0.11", 0) << "\n";
    }
    for (const char* pszArgs : {"", "--json"}) {
        SCOPED_TRACE(pszArgs);
        const QUIVO_RUN run = History(pszArgs);
        EXPECT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
        // The count covers all 25 bad lines, while only the first ten are named and the dots stand
        // for the other 15.
        EXPECT_NE(run.err.find("25 lines skipped, not a record of a write (line 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...)"),
                  std::string::npos)
            << run.err;
        // The one good record comes after all the bad lines, so it appears only if reading goes on
        // past them.
        EXPECT_EQ(run.Count("2026-03-01T23:59:59Z", false), 1u) << run.out;
    }
}

// Where the history goes when the home or the state folder is missing: a
// missing home is never created (the write goes on, one warning names the file
// and why); a missing state folder is, under a home that exists or where
// XDG_STATE_HOME puts it.
struct HOME_ROW {
    const char* pszName;
    const char* pszHome;             // under the test's folder
    const char* pszStateHome;        // under the test's folder; "" leaves it unset
    const char* pszHistory;          // where the history goes, under the test's folder
    bool bWritten;
    const char* pszMissing;          // a folder that must not have been made ("" none)
};

void PrintTo(const HOME_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class HistoryHomeTest : public FleetCliTest, public ::testing::WithParamInterface<HOME_ROW> {};

TEST_P(HistoryHomeTest, AMissingHomeIsNeverCreated)
{
    const HOME_ROW& row = GetParam();
    AddUnits(1);
    StartSim();
    WriteImage(3000);
    // Only "home" is made. The rows' "no-home" and "new" do not exist when the run starts.
    ASSERT_EQ(mkdir((m_dir.Path() + "/home").c_str(), 0700), 0);
    const std::string base = m_dir.Path() + "/";
    // For an empty entry the variable is passed as an empty value, and the rows expect the history
    // under .local/state of the home then.
    const std::string stateHome = row.pszStateHome[0] == '\0' ? std::string() : base + row.pszStateHome;
    const QUIVO_RUN run =
        Write(UnitArgs(0, 1) + " --yes", "XDG_STATE_HOME='" + stateHome + "' HOME='" + base + row.pszHome + "'");
    EXPECT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    EXPECT_TRUE(DeliveredOnce(0));

    const std::string history = base + row.pszHistory;
    struct stat st {};
    if (row.bWritten) {
        EXPECT_EQ(stat(history.c_str(), &st), 0) << history;
        EXPECT_EQ(run.Count("warning", true), 0u) << run.err;
    } else {
        EXPECT_NE(stat(history.c_str(), &st), 0) << history;
        // The whole message is matched, because the user needs both the file that was not written
        // and the folder that is missing.
        EXPECT_EQ(run.Count("warning: the history of writes " + history + " cannot be written: the home folder " +
                                base + row.pszHome + " does not exist",
                            true),
                  1u)
            << run.err;
    }
    // That the history file is absent does not prove that no folder was made on the way to it, so
    // the topmost missing folder is checked by itself.
    if (row.pszMissing[0] != '\0') {
        EXPECT_NE(stat((base + row.pszMissing).c_str(), &st), 0) << row.pszMissing << " was made";
    }
}

// What decides is whether the history would lie under the missing home. An explicit state folder
// inside it is refused like the default one, while "new/state" beside it is made with all its
// levels although the home is missing.
INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryHomeTest,
    ::testing::Values(HOME_ROW{"MissingHome", "no-home", "", "no-home/.local/state/quivo-updater/history.jsonl",
                               false, "no-home"},
                      HOME_ROW{"StateHomeInsideAMissingHome", "no-home", "no-home/state",
                               "no-home/state/quivo-updater/history.jsonl", false, "no-home"},
                      HOME_ROW{"MissingStateFolderInAnExistingHome", "home", "",
                               "home/.local/state/quivo-updater/history.jsonl", true, ""},
                      HOME_ROW{"MissingStateHomeBesideAMissingHome", "no-home", "new/state",
                               "new/state/quivo-updater/history.jsonl", true, "no-home"}),
    [](const ::testing::TestParamInfo<HOME_ROW>& p) { return std::string(p.param.pszName); });

} // namespace
