// quivo-proc-bench: the measurements that need whole processes.
//
//   md5 FILE                       the file digest as the upload computes it, as a program
//   memory --quivo PATH            peak memory of quivo search and quivo write against
//                                  simulated units, and of the minimal peers doing the same
//   history --quivo PATH           peak memory of quivo history (table and --json) on a
//                                  200 MB history against a 2 MB one
//   window --window PATH --floor PATH
//                                  peak memory of the window shown, and during a search and
//                                  a write, and of the least Qt dialog doing the same
//   startup --runs N -- PROGRAM ARGS...
//                                  time from the program's start until its window is shown
//   minimal-search / minimal-write the minimal peers as programs (started by memory)
//   idle                           nothing: this program's own footprint
//
// Results are JSON on standard output; progress and failures go to standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_peer.h"
#include "discovery/unit_endpoints.h"
#include "sim/simulator.h"
#include "sim/unit_line.h"
#include "update/digest.h"
#include "update/history.h"

// Measures whole programs from outside: it runs each one as a child process, collects its peak
// memory, wall time or reported start-up time, and prints the figures as JSON. main picks the
// subcommand and hands it the remaining arguments. The memory, history and window commands run
// their children through Timed, which wraps them in the time program, starts them with Spawn and
// fills a RUN that RunJson turns into text; startup calls Spawn directly. The minimal peers and
// the idle baseline are this same binary started again under other subcommands. The runs of a
// command share one temporary folder with fixed file names, so they must run one after another,
// and a result must be read before the next run overwrites it.
extern char** environ;

namespace {

// An absolute path is needed because Spawn uses posix_spawn, which does not search PATH.
constexpr const char* TIME_PROGRAM = "/usr/bin/time";
constexpr int EXIT_FAILED = 1;
// Also returned when a command cannot get its loopback block or temporary folder, not just for bad
// arguments.
constexpr int EXIT_USAGE = 64;
constexpr size_t WRITE_IMAGE_SIZE = 1024 * 1024;
// A zero-based index into UNIT_LINES: 3 is the fourth line, "type=S ver=210 model=1 mode=1".
// Inserting or moving lines before it changes which unit the write measurements go to.
constexpr int WRITE_UNIT = 3;                    // the QZ unit in update mode below
constexpr const char* WRITE_IMAGE_NAME = "QZ_bench.bin";
// The history sizes the listing's memory is compared at: one that a site fills
// in years, and one a hundred times as big.
constexpr uint64_t HISTORY_SMALL_BYTES = 2ull * 1000 * 1000;
constexpr uint64_t HISTORY_LARGE_BYTES = 200ull * 1000 * 1000;
constexpr int HISTORY_UNITS = 250;               // the units the records are spread over

// One unit of each kind, as quivo-unit-sim starts them.
const char* const UNIT_LINES[] = {
    "type=L ver=130 rssi=-55",
    "type=W ver=104 model=24",
    "type=T ver=110",
    "type=S ver=210 model=1 mode=1",
    "type=S ver=210 model=2 mode=0",
    "type=S ver=210 model=1 mode=1 pw=1",
    "type=D ver=105 model=34 mode=3 rssi=-61",
    "type=D ver=105 model=35 mode=15",
};
// Follows the list by itself. It sizes the loopback block and is also the number of lines quivo
// search is expected to print.
constexpr int UNIT_COUNT = sizeof(UNIT_LINES) / sizeof(UNIT_LINES[0]);

// What one child left behind. The -1 defaults mean "not measured", and they reach the JSON
// unchanged when the time program wrote no report or a line of it was not found.
struct RUN {
    int nExit = -1;
    long nMaxRssKiB = -1;
    double dWallS = -1;
    std::string strOut;
};

// A file that is missing or cannot be opened gives an empty string, not an error. Callers depend
// on that: an absent report looks the same as a report without the wanted value.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Six significant digits, so 1234.5678 becomes 1234.57. Very large or small values switch to
// exponent form, which JSON also accepts.
std::string Number(double d)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%.6g", d);
    return sz;
}

// CLOCK_MONOTONIC has one time base for all processes of the machine, so a child can subtract a
// value taken here from its own reading. The startup command relies on this when it passes the
// start time in the environment.
uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Runs argv with extra environment entries, standard output into outPath and
// standard error beside it (outPath.err); with bDiscardOut standard output goes
// to /dev/null and only standard error is kept there.
// Returns the exit status (-1 when it could not run or was killed).
int Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& outPath,
          bool bDiscardOut = false)
{
    // These are pointers into the strings of args, not copies, so args must stay unchanged until
    // the spawn. The cast only satisfies the signature of posix_spawn, which does not modify the
    // strings.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p)
        env.emplace_back(*p);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The pointers are taken only once env is complete. Another insertion could reallocate the
    // vector and move its strings, leaving earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    // Like argv, the environment array has no length; the null pointer is what ends it.
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads standard input gets end of file at once and cannot hold up a measurement
    // by waiting for the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // With an empty outPath the child inherits this program's standard output and standard error.
    if (!outPath.empty()) {
        // O_TRUNC matters because the same path serves run after run; without it the tail of a
        // longer earlier output would remain.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, bDiscardOut ? "/dev/null" : outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string errPath = outPath + ".err";
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so any value other than 0 means there is no
    // child to wait for.
    if (rc != 0)
        return -1;
    int nStatus = 0;
    // A signal can interrupt the wait while the child is still running. Only EINTR is retried;
    // giving up there would leave the child unreaped and its output possibly incomplete.
    while (waitpid(pid, &nStatus, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Runs the command under /usr/bin/time -v and reads its peak memory and wall time.
RUN Timed(const std::string& dir, const std::vector<std::string>& command,
          const std::vector<std::string>& extraEnv = {}, bool bDiscardOut = false)
{
    // The time program writes its report to a file of its own through -o, which keeps it out of
    // the child's standard error in out.txt.err.
    const std::string timePath = dir + "/time.txt";
    const std::string outPath = dir + "/out.txt";
    std::vector<std::string> args = {TIME_PROGRAM, "-v", "-o", timePath};
    args.insert(args.end(), command.begin(), command.end());
    RUN run;
    run.nExit = Spawn(args, extraEnv, outPath, bDiscardOut);
    // With bDiscardOut the child's output never reaches out.txt, so strOut must not be taken for
    // it in that case.
    run.strOut = ReadText(outPath);
    if (run.nExit != 0)
        std::fprintf(stderr, "%s: exit %d\n%s", command.front().c_str(), run.nExit, ReadText(outPath + ".err").c_str());
    std::istringstream in(ReadText(timePath));
    std::string line;
    while (std::getline(in, line)) {
        // The last ": " is the separator, since the label of the elapsed time contains colons
        // itself, "(h:mm:ss or m:ss): 1:02.50". The colons inside the value have no space after
        // them and are not matched.
        const size_t nColon = line.rfind(": ");
        if (nColon == std::string::npos)
            continue;
        const std::string value = line.substr(nColon + 2);
        if (line.find("Maximum resident set size") != std::string::npos) {
            // The time program gives this figure in kilobytes, so it is stored without conversion.
            run.nMaxRssKiB = std::atol(value.c_str());
        } else if (line.find("Elapsed (wall clock) time") != std::string::npos) {
            // h:mm:ss or m:ss.ss
            double dTotal = 0;
            std::istringstream parts(value);
            std::string part;
            // Each part shifts the total by a factor of 60, which handles both forms. "1:02.50"
            // gives 1, then 1 * 60 + 2.5 = 62.5 s; "1:02:03" gives 1, 62, then 62 * 60 + 3 = 3723
            // s.
            while (std::getline(parts, part, ':'))
                dTotal = dTotal * 60 + std::atof(part.c_str());
            run.dWallS = dTotal;
        }
    }
    return run;
}

// Builds one member of an object, without enclosing braces or a trailing comma; the callers supply
// both. The name goes in unescaped, so it must not contain quotes or backslashes.
std::string RunJson(const std::string& name, const RUN& run)
{
    return "\"" + name + "\": {\"exit\": " + std::to_string(run.nExit) + ", \"max_rss_kib\": " +
           std::to_string(run.nMaxRssKiB) + ", \"wall_s\": " + Number(run.dWallS) + "}";
}

// Makes a quoted JSON string: quotes and backslashes get a backslash, a newline becomes \n, and
// other control characters are dropped. The comparison is made on unsigned char because bytes of
// UTF-8 text may be negative as plain char and would otherwise be dropped too.
std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

// Counts newline characters, so a last line without one is not included.
size_t CountLines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The value after "--name", or empty.
std::string Option(int argc, char** argv, const char* pszName)
{
    // The bound keeps argv[i + 1] inside the array, so a name standing last without a value yields
    // an empty string, just like an absent one. The first match wins.
    for (int i = 0; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], pszName) == 0)
            return argv[i + 1];
    }
    return std::string();
}

std::string SelfPath()
{
    char sz[4096];
    // readlink does not terminate the text. One byte of the buffer is held back so that the
    // terminator written at sz[n] always fits.
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n <= 0)
        return std::string();
    sz[n] = '\0';
    return sz;
}

int CmdMd5(int argc, char** argv)
{
    if (argc < 1)
        return EXIT_USAGE;
    struct stat st {};
    if (stat(argv[0], &st) != 0)
        return EXIT_FAILED;
    uint8_t ab[MD5_SIZE];
    // As the upload calls it: the file's size as the read size.
    if (!Md5File(argv[0], ab, CALG_MD5, static_cast<uint32_t>(st.st_size)))
        return EXIT_FAILED;
    // Two hex digits for each digest byte, plus the terminator.
    char sz[2 * MD5_SIZE + 1];
    DigestToHex(ab, sz);
    std::printf("%s  %s\n", sz, argv[0]);
    return 0;
}

// Prints the number of units found and succeeds only if there was at least one, so zero and
// negative results both give a failing exit status. The memory command judges the run by that
// status.
int CmdMinimalSearch(int argc, char** argv)
{
    const std::string local = Option(argc, argv, "--local");
    const int nPort = std::atoi(Option(argc, argv, "--port").c_str());
    const int nCount = MinimalDiscovery(local.c_str(), DISCOVERY_BROADCAST_ADDR, static_cast<uint16_t>(nPort));
    std::printf("%d\n", nCount);
    return nCount > 0 ? 0 : EXIT_FAILED;
}

// Prints nothing; the exit status alone tells the memory command whether the image went through.
int CmdMinimalWrite(int argc, char** argv)
{
    const std::string local = Option(argc, argv, "--local");
    const std::string unit = Option(argc, argv, "--unit");
    const std::string file = Option(argc, argv, "--file");
    const int nPort = std::atoi(Option(argc, argv, "--port").c_str());
    const int rc = MinimalStopAndWait(unit.c_str(), local.c_str(), static_cast<uint16_t>(nPort), file.c_str());
    return rc == 0 ? 0 : EXIT_FAILED;
}

// Compares the real program with the minimal peers against the same simulated units. The simulator
// runs inside this process while the programs measured are children, so its memory does not enter
// their figures.
int CmdMemory(int argc, char** argv)
{
    const std::string quivo = Option(argc, argv, "--quivo");
    const std::string self = SelfPath();
    CBenchSegment segment;
    CBenchDir dir;
    if (quivo.empty() || self.empty() || !segment.Reserve(UNIT_COUNT) || !dir.Valid())
        return EXIT_USAGE;
    CSimulator sim;
    for (int i = 0; i < UNIT_COUNT; ++i) {
        SIM_UNIT unit;
        unit.strAddr = segment.Unit(i);
        // The index as the last byte of the hardware address tells the units apart.
        unit.abMac[5] = static_cast<uint8_t>(i);
        std::string error;
        if (!ParseUnitLine(UNIT_LINES[i], &unit, &error)) {
            std::fprintf(stderr, "unit %d: %s\n", i, error.c_str());
            return EXIT_FAILED;
        }
        sim.AddUnit(unit);
    }
    if (sim.Start() != 0) {
        std::fprintf(stderr, "the simulator did not start\n");
        return EXIT_FAILED;
    }
    // The children are given the simulator's ports on their command lines: the search needs the
    // discovery and command ports, the write also the update port.
    const UNIT_ENDPOINTS e = sim.Endpoints();
    const std::string image = dir.WriteImage(WRITE_IMAGE_NAME, WRITE_IMAGE_SIZE);
    const std::string pc = segment.Pc();
    const std::string unit = segment.Unit(WRITE_UNIT);
    const std::string discoveryPort = std::to_string(e.wDiscoveryPort);

    const RUN search = Timed(dir.Path(), {quivo, "search", "--local", pc, "--discovery-port", discoveryPort,
                                          "--command-port", std::to_string(e.wCommandPort)});
    // One line per unit is expected, eight with the present list. A different count is reported
    // here but does not change the exit status of the command.
    if (search.nExit != 0 || CountLines(search.strOut) != static_cast<size_t>(UNIT_COUNT))
        std::fprintf(stderr, "quivo search: exit %d, %zu lines\n", search.nExit, CountLines(search.strOut));
    const RUN minimalSearch =
        Timed(dir.Path(), {self, "minimal-search", "--local", pc, "--port", discoveryPort});
    // What the programs cost before they do anything.
    const RUN quivoVersion = Timed(dir.Path(), {quivo, "--version"});
    const RUN selfIdle = Timed(dir.Path(), {self, "idle"});
    const RUN write = Timed(dir.Path(), {quivo, "write", "--local", pc, "--unit", unit, "--file", image, "--yes",
                                         "--discovery-port", discoveryPort, "--command-port",
                                         std::to_string(e.wCommandPort), "--update-port",
                                         std::to_string(e.wUpdatePort)},
                                   {"XDG_STATE_HOME=" + dir.Path()});   // its record stays out of the user's history
    const RUN minimalWrite = Timed(dir.Path(), {self, "minimal-write", "--local", pc, "--unit", unit, "--file", image,
                                                "--port", std::to_string(e.wUpdatePort)});
    // The simulator has to stay up until the last child that talks to a unit has ended.
    sim.Stop();

    std::printf("{\n  %s,\n  %s,\n  %s,\n  %s,\n  %s,\n  %s,\n  \"units\": %d, \"write_image_bytes\": %zu\n}\n",
                RunJson("quivo_version", quivoVersion).c_str(), RunJson("minimal_idle", selfIdle).c_str(),
                RunJson("quivo_search", search).c_str(), RunJson("minimal_search", minimalSearch).c_str(),
                RunJson("quivo_write", write).c_str(), RunJson("minimal_write", minimalWrite).c_str(), UNIT_COUNT,
                WRITE_IMAGE_SIZE);
    // The two baseline runs, quivo --version and idle, are left out of this verdict; their exit
    // codes appear only in the JSON.
    const bool bOk = search.nExit == 0 && minimalSearch.nExit == 0 && write.nExit == 0 && minimalWrite.nExit == 0;
    return bOk ? 0 : EXIT_FAILED;
}

// A history file of about qwBytes: records of many units, one after another in
// time, as writes over the years leave them. False when it cannot be written.
bool WriteHistoryFile(const std::string& path, uint64_t qwBytes)
{
    FILE* pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    // The fields set here are the same in every record. The loop below changes only the unit
    // address, the time, the result and the duration.
    HISTORY_RECORD r;
    r.strProgram = HISTORY_PROGRAM_CLI;
    r.strLocalAddr = "198.18.0.2";
    r.strMac = "00-80-92-AB-CD-EF";
    r.strModel = "QZ-M01";
    r.strVersionBefore = "2.10";
    r.bVerified = true;
    r.strVersionAfter = "2.20";
    r.strImagePath = "/srv/firmware/site/QZ_2.20.bin";
    r.qwImageSize = 3 * 1024 * 1024 + 5;
    r.strImageMd5 = "0123456789abcdef0123456789abcdef";
    uint64_t qwWritten = 0;
    bool bOk = true;
    // The size is checked before each record, so the file ends at the first line that reaches
    // qwBytes and exceeds it by less than one line.
    for (uint64_t k = 0; bOk && qwWritten < qwBytes; ++k) {
        const auto nUnit = static_cast<int>(k % HISTORY_UNITS);
        // The units are spread over two ranges so that the last part stays a valid octet. Unit 0
        // gets third part 1 and last part 10, unit 199 gets 1 and 209, unit 200 starts again at 2
        // and 10, and unit 249 ends at 2 and 59.
        r.strUnitAddr = "198.18." + std::to_string(1 + nUnit / 200) + "." + std::to_string(10 + nUnit % 200);
        // Records lie one minute apart from a fixed starting time, so the times do not depend on
        // when the benchmark runs.
        r.strTime = UtcTimeText(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + 60 * k)));
        // Every seventeenth record, beginning with the first, carries a non-zero result.
        r.nResult = k % 17 == 0 ? 10060 : 0;
        // Durations run from 10.00 to 19.99 s in steps of 0.01 and then repeat; k = 250 gives
        // 12.5.
        r.dDurationS = 10.0 + static_cast<double>(k % 1000) / 100.0;
        const std::string line = HistoryLine(r) + "\n";
        bOk = std::fwrite(line.data(), 1, line.size(), pFile) == line.size();
        qwWritten += line.size();
    }
    // fclose stands first so that the file is closed even after a failed write. Its own result
    // counts too, because buffered data may only reach the disk, and fail there, at this point.
    return std::fclose(pFile) == 0 && bOk;
}

int CmdHistory(int argc, char** argv)
{
    const std::string quivo = Option(argc, argv, "--quivo");
    CBenchDir dir;
    if (quivo.empty() || !dir.Valid())
        return EXIT_USAGE;
    struct SIZE_RUN {
        const char* pszName;
        uint64_t qwBytes;
    };
    const SIZE_RUN sizes[] = {{"small", HISTORY_SMALL_BYTES}, {"large", HISTORY_LARGE_BYTES}};
    std::string json = "{\n";
    bool bOk = true;
    for (const SIZE_RUN& size : sizes) {
        // Each size gets a state folder of its own, and XDG_STATE_HOME selects which history a
        // child lists.
        const std::string state = dir.Path() + "/" + size.pszName;
        const std::string folder = state + "/" + HISTORY_FOLDER;
        // mkdir creates one level only, so the state folder must come before the history folder
        // inside it. The chain stops at the first step that fails.
        if (mkdir(state.c_str(), 0700) != 0 || mkdir(folder.c_str(), 0700) != 0 ||
            !WriteHistoryFile(folder + "/" + HISTORY_FILE_NAME, size.qwBytes)) {
            std::fprintf(stderr, "the %s history could not be written\n", size.pszName);
            return EXIT_FAILED;
        }
        const std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
        // The listing itself goes nowhere: only the program's own memory counts.
        const RUN table = Timed(dir.Path(), {quivo, "history"}, env, true);
        const RUN list = Timed(dir.Path(), {quivo, "history", "--json"}, env, true);
        // Every entry ends in a comma, the last one too; the byte counts printed after the loop
        // complete the object.
        json += "  " + RunJson(std::string("table_") + size.pszName, table) + ",\n  " +
                RunJson(std::string("json_") + size.pszName, list) + ",\n";
        bOk = bOk && table.nExit == 0 && list.nExit == 0;
    }
    std::printf("%s  \"small_bytes\": %llu, \"large_bytes\": %llu\n}\n", json.c_str(),
                static_cast<unsigned long long>(HISTORY_SMALL_BYTES),
                static_cast<unsigned long long>(HISTORY_LARGE_BYTES));
    return bOk ? 0 : EXIT_FAILED;
}

// The window's report: "key=value" lines written by the steered window.
std::string ReportValue(const std::string& report, const std::string& key)
{
    std::istringstream in(report);
    std::string line;
    // The key must begin the line and be followed directly by "=", so "lines" does not match a key
    // that merely starts or ends with it. A missing key and an empty value both return an empty
    // string.
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return std::string();
}

int CmdWindow(int argc, char** argv)
{
    const std::string window = Option(argc, argv, "--window");
    const std::string floorProgram = Option(argc, argv, "--floor");
    CBenchDir dir;
    if (window.empty() || floorProgram.empty() || !dir.Valid())
        return EXIT_USAGE;
    const std::string report = dir.Path() + "/report.txt";
    // The offscreen platform lets Qt programs run without a display. The two QUIVO_BENCH variables
    // name the report file and what the window is to do.
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "QUIVO_BENCH_REPORT=" + report,
                                          "QUIVO_BENCH_WINDOW=search-write"};
    const RUN demo = Timed(dir.Path(), {window, "--demo"}, env);
    // The report is copied into memory now, because it is deleted below and the later runs are
    // given the same path.
    const std::string text = ReadText(report);
    const std::string outcome = ReportValue(text, "outcome");
    if (demo.nExit != 0 || outcome != "ok")
        std::fprintf(stderr, "window: exit %d\n%s", demo.nExit, text.c_str());
    unlink(report.c_str());
    const std::vector<std::string> startupEnv = {"QT_QPA_PLATFORM=offscreen", "QUIVO_BENCH_REPORT=" + report,
                                                 "QUIVO_BENCH_WINDOW=startup"};
    const RUN idle = Timed(dir.Path(), {window}, startupEnv);
    const RUN floorRun = Timed(dir.Path(), {floorProgram}, startupEnv);
    // This run gets no report path; only its memory, time and exit code are used.
    const RUN floorPrompts = Timed(dir.Path(), {floorProgram},
                                   {"QT_QPA_PLATFORM=offscreen", "QUIVO_BENCH_WINDOW=prompts"});
    // The line count is printed as a bare number, so a missing one is replaced by 0 to keep the
    // JSON valid. The result is free text and goes through JsonText.
    std::printf("{\n  %s,\n  %s,\n  %s,\n  %s,\n  \"lines\": %s, \"result\": %s\n}\n",
                RunJson("window_search_write", demo).c_str(), RunJson("window_idle", idle).c_str(),
                RunJson("qt_floor", floorRun).c_str(), RunJson("qt_floor_prompts", floorPrompts).c_str(),
                ReportValue(text, "lines").empty() ? "0" : ReportValue(text, "lines").c_str(),
                JsonText(ReportValue(text, "result")).c_str());
    // The search and write run must report the outcome "ok" as well as exit with 0; for the other
    // three the exit code is enough.
    const bool bOk = demo.nExit == 0 && outcome == "ok" && idle.nExit == 0 && floorRun.nExit == 0 &&
                     floorPrompts.nExit == 0;
    return bOk ? 0 : EXIT_FAILED;
}

int CmdStartup(int argc, char** argv)
{
    int nRuns = 10;
    int i = 0;
    // Parsing stops at "--", so options of the measured program are not taken for our own. With
    // "--runs 5 -- prog a", the inner ++i consumes the 5, the loop ends at index 2, and the
    // command starts at index 3.
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            nRuns = std::atoi(argv[++i]);
    }
    // Refuses a missing "--" or one with nothing after it. A run count that is not a number
    // becomes 0 through atoi and is refused here as well, so the statistics below have at least
    // one value.
    if (i + 1 >= argc || nRuns < 1)
        return EXIT_USAGE;
    std::vector<std::string> command(argv + i + 1, argv + argc);
    CBenchDir dir;
    if (!dir.Valid())
        return EXIT_USAGE;
    const std::string report = dir.Path() + "/report.txt";
    std::vector<double> shown;
    for (int k = 0; k < nRuns; ++k) {
        // Without this, a run that reports nothing would be credited with the time of the run
        // before it.
        unlink(report.c_str());
        // Taken before Spawn, so the creation of the process is part of the measured time.
        const uint64_t qwStart = MonotonicNs();
        const int nExit = Spawn(command,
                                {"QT_QPA_PLATFORM=offscreen", "QUIVO_BENCH_REPORT=" + report,
                                 "QUIVO_BENCH_WINDOW=startup", "QUIVO_BENCH_T0_NS=" + std::to_string(qwStart)},
                                dir.Path() + "/out.txt");
        const std::string value = ReportValue(ReadText(report), "shown_ms");
        // One failed run ends the whole measurement; no figures are printed from an incomplete
        // series.
        if (nExit != 0 || value.empty()) {
            std::fprintf(stderr, "%s: exit %d, no time reported\n%s%s", command.front().c_str(), nExit,
                         ReadText(report).c_str(), ReadText(dir.Path() + "/out.txt.err").c_str());
            return EXIT_FAILED;
        }
        shown.push_back(std::atof(value.c_str()));
    }
    // The median and the front and back values printed as minimum and maximum all depend on this
    // order.
    std::sort(shown.begin(), shown.end());
    // An odd count has a middle value; an even one takes the mean of the two middle ones. For 10,
    // 12, 14 and 20 ms that is (12 + 14) / 2 = 13 ms.
    const double dMedian = shown.size() % 2 == 1 ? shown[shown.size() / 2]
                                                 : (shown[shown.size() / 2 - 1] + shown[shown.size() / 2]) / 2;
    std::printf("{\"runs\": %d, \"median_ms\": %s, \"min_ms\": %s, \"max_ms\": %s}\n", nRuns,
                Number(dMedian).c_str(), Number(shown.front()).c_str(), Number(shown.back()).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: quivo-proc-bench md5|memory|history|window|startup|minimal-search|minimal-write ...\n", stderr);
        return EXIT_USAGE;
    }
    const std::string command = argv[1];
    // Each command receives its arguments without the program and command names, so its argv[0] is
    // the first real argument, such as the file for md5.
    if (command == "md5")
        return CmdMd5(argc - 2, argv + 2);
    if (command == "memory")
        return CmdMemory(argc - 2, argv + 2);
    if (command == "history")
        return CmdHistory(argc - 2, argv + 2);
    if (command == "window")
        return CmdWindow(argc - 2, argv + 2);
    if (command == "startup")
        return CmdStartup(argc - 2, argv + 2);
    if (command == "idle")
        return 0;   // the program's own cost, for the memory figures
    if (command == "minimal-search")
        return CmdMinimalSearch(argc - 2, argv + 2);
    if (command == "minimal-write")
        return CmdMinimalWrite(argc - 2, argv + 2);
    std::fprintf(stderr, "quivo-proc-bench: unknown command %s\n", command.c_str());
    return EXIT_USAGE;
}
