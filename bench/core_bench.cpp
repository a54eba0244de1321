// quivo-core-bench: the core's operations timed inside the process, each beside
// what the units' exchanges or the machine allow. Everything runs on loopback
// blocks of our own against simulated units.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_peer.h"
#include "discovery/device_table.h"
#include "discovery/discovery.h"
#include "discovery/search_job.h"
#include "net/adapters.h"
#include "net/text.h"
#include "sim/simulator.h"
#include "sim/update_service.h"
#include "update/auth.h"
#include "update/digest.h"
#include "update/result_codes.h"
#include "update/upload.h"

namespace {

// What the exchanges force on a search: the silent wait that ends it, and the
// pause between the version and the dump connection of every queried unit.
constexpr double SEARCH_EMPTY_WAIT_S = DISCOVERY_FIRST_WAIT_MS / 1000.0;
constexpr double SEARCH_LAST_WAIT_S = DISCOVERY_NEXT_WAIT_MS / 1000.0;
constexpr double SEARCH_DUMP_PAUSE_S = 0.1;   // the units need it between the two connections
constexpr int TRANSFER_SETTLE_MS = 30000;
constexpr size_t MIB = 1024 * 1024;
constexpr int REPETITIONS = 5;

// The three costs a unit can bring to a search.
enum SEARCH_KIND : int {
    KIND_NO_QUERY,       // 'S': everything is in the reply
    KIND_SIGNAL_ONLY,    // 'D': nothing asked during the discovery, one signal query after it
    KIND_VERSION_DUMP,   // 'T': version and dump during the discovery, with the pause between
};

const char* KindName(int nKind)
{
    switch (nKind) {
    case KIND_NO_QUERY: return "no-query";
    case KIND_SIGNAL_ONLY: return "signal-only";
    default: return "version+dump";
    }
}

SIM_UNIT MakeUnit(int nKind, int nIndex, const std::string& addr)
{
    SIM_UNIT u;
    u.strAddr = addr;
    u.bUpdateService = false;   // a search never reaches it
    u.abMac[4] = static_cast<uint8_t>(nIndex >> 8);
    u.abMac[5] = static_cast<uint8_t>(nIndex);
    switch (nKind) {
    case KIND_NO_QUERY:
        u.chType = 'S';
        u.byVersion = 210;
        u.byModel = 1;
        u.byMode = 1;
        break;
    case KIND_SIGNAL_ONLY:
        u.chType = 'D';
        u.byModel = 34;
        u.byMode = 3;
        u.nRssi = -61;
        break;
    default:
        u.chType = 'T';
        u.byVersion = 110;
        break;
    }
    return u;
}

void BM_Search(benchmark::State& state, int nKind, int nUnits)
{
    CBenchSegment segment;
    if (!segment.Reserve(nUnits)) {
        state.SkipWithError("no loopback block free");
        return;
    }
    CSimulator sim;
    for (int i = 0; i < nUnits; ++i)
        sim.AddUnit(MakeUnit(nKind, i, segment.Unit(i)));
    if (sim.Start() != 0) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const UNIT_ENDPOINTS endpoints = sim.Endpoints();
    const SEGMENT searched{segment.Pc(), endpoints};
    auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);

    // The exchanges themselves cost time too: one connection per command is what
    // the units speak. The least they take is measured after each search with a
    // minimal client against the same units, so that both see the same machine.
    auto minimalExchanges = [&]() -> double {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < nUnits && nKind != KIND_NO_QUERY; ++i) {
            const std::string pc = segment.Pc();
            const std::string unit = segment.Unit(i);
            int rc = nKind == KIND_SIGNAL_ONLY
                         ? MinimalCommand(pc.c_str(), unit.c_str(), endpoints.wCommandPort, "RSSI\n", 1)
                         : MinimalCommand(pc.c_str(), unit.c_str(), endpoints.wCommandPort, "VER\n", 2);
            if (rc == 0 && nKind == KIND_VERSION_DUMP)
                rc = MinimalCommand(pc.c_str(), unit.c_str(), endpoints.wCommandPort, "DUMP\n", 0);
            if (rc != 0)
                return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    int nFound = 0;
    SEARCH_SINK sink;
    sink.addLine = [&nFound](const std::string&) { ++nFound; };
    double dExchanges = 0;
    for (auto _ : state) {
        nFound = 0;
        RunSearchJob(searched, pTable.get(), sink);
        if (nFound != nUnits) {
            state.SkipWithError(("found " + std::to_string(nFound) + " of " + std::to_string(nUnits)).c_str());
            break;
        }
        state.PauseTiming();
        const double d = minimalExchanges();
        state.ResumeTiming();
        if (d < 0) {
            state.SkipWithError("a minimal command exchange failed");
            break;
        }
        dExchanges += d;
    }
    if (state.iterations() > 0)
        dExchanges /= static_cast<double>(state.iterations());
    // The units are asked DISCOVERY_QUERY_POOL at a time: ceil(N / pool) rounds,
    // each as long as one unit's pause and minimal exchanges. The queries of the
    // version and dump run during the discovery, so the search ends at the later
    // of the silence after the last reply and the end of the last query; the
    // signal queries come after the discovery.
    const int nRounds = (nUnits + DISCOVERY_QUERY_POOL - 1) / DISCOVERY_QUERY_POOL;
    const double dPerUnit = nUnits > 0 ? dExchanges / nUnits : 0.0;
    double dLimit = nUnits == 0 ? SEARCH_EMPTY_WAIT_S : SEARCH_LAST_WAIT_S;
    if (nKind == KIND_VERSION_DUMP)
        dLimit = std::max(dLimit, nRounds * (SEARCH_DUMP_PAUSE_S + dPerUnit));
    else if (nKind == KIND_SIGNAL_ONLY)
        dLimit += nRounds * dPerUnit;
    state.counters["limit_s"] = dLimit;
    state.counters["rounds"] = nRounds;
    state.counters["exchanges_s"] = dExchanges;
    state.counters["units"] = nUnits;
    sim.Stop();
}

// One unit's update service at its own address and an image to send it.
struct UPLOAD_BENCH {
    CBenchSegment segment;
    CBenchDir dir;
    CUpdateService service;
    std::string strPath;
    std::string strError;

    bool Start(size_t nSize, const SIM_UPDATE_CONFIG& config = SIM_UPDATE_CONFIG{})
    {
        if (!segment.Reserve(1) || !dir.Valid()) {
            strError = "no loopback block or temporary folder";
            return false;
        }
        strPath = dir.WriteImage("QZ_bench.bin", nSize);
        if (strPath.empty() || service.Start(segment.Unit(0), 0, config) != 0) {
            strError = "no image or no update service";
            return false;
        }
        return true;
    }
};

void BM_UploadOurs(benchmark::State& state, size_t nSize)
{
    UPLOAD_BENCH b;
    if (!b.Start(nSize)) {
        state.SkipWithError(b.strError.c_str());
        return;
    }
    WRITE_TARGET target{SEGMENT{b.segment.Pc(), UNIT_ENDPOINTS{}}, b.segment.Unit(0), std::string()};
    target.segment.endpoints.wUpdatePort = b.service.Port();
    // As quivo write reports: the log collected, the progress looked at.
    std::string log;
    int nProgress = 0;
    UPLOAD_SINK sink;
    sink.log = [&log](const std::string& text) { log += text; };
    sink.progress = [&nProgress](int n) { nProgress = n; };
    int nDone = 0;
    for (auto _ : state) {
        log.clear();
        int rc = UploadFirmware(target, b.strPath.c_str(), sink);
        state.PauseTiming();
        // The unit checks the image after the PC is done; let it finish before the next one.
        if (rc != RESULT_OK || !b.service.WaitForTransfers(++nDone, TRANSFER_SETTLE_MS)) {
            state.SkipWithError(("upload ended with " + std::to_string(rc)).c_str());
            break;
        }
        state.ResumeTiming();
    }
    if (b.service.Record().nImages != nDone)
        state.SkipWithError("the unit did not receive every image intact");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

void BM_UploadMinimal(benchmark::State& state, size_t nSize)
{
    UPLOAD_BENCH b;
    if (!b.Start(nSize)) {
        state.SkipWithError(b.strError.c_str());
        return;
    }
    const std::string unit = b.segment.Unit(0);
    const std::string pc = b.segment.Pc();
    int nDone = 0;
    for (auto _ : state) {
        int rc = MinimalStopAndWait(unit.c_str(), pc.c_str(), b.service.Port(), b.strPath.c_str());
        state.PauseTiming();
        if (rc != 0 || !b.service.WaitForTransfers(++nDone, TRANSFER_SETTLE_MS)) {
            state.SkipWithError(("minimal sender ended with " + std::to_string(rc)).c_str());
            break;
        }
        state.ResumeTiming();
    }
    if (b.service.Record().nImages != nDone)
        state.SkipWithError("the unit did not receive every image intact");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

void BM_TcpCopy(benchmark::State& state, size_t nSize)
{
    CBenchSegment segment;
    CBenchDir dir;
    std::vector<uint8_t> bytes;
    if (!segment.Reserve(1) || !dir.Valid() || !ReadWholeFile(dir.WriteImage("copy.bin", nSize), &bytes)) {
        state.SkipWithError("no loopback block or image");
        return;
    }
    const std::string pc = segment.Pc();
    const std::string peer = segment.Unit(0);
    for (auto _ : state) {
        if (PlainTcpCopy(pc.c_str(), peer.c_str(), bytes) != 0) {
            state.SkipWithError("the copy failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}

double ThreadCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The wait for a unit that takes the invitation and never connects.
void BM_NeverConnectCpu(benchmark::State& state)
{
    SIM_UPDATE_CONFIG config;
    config.eFault = SIM_UPDATE_NEVER_CONNECT;
    UPLOAD_BENCH b;
    if (!b.Start(64 * 1024, config)) {
        state.SkipWithError(b.strError.c_str());
        return;
    }
    WRITE_TARGET target{SEGMENT{b.segment.Pc(), UNIT_ENDPOINTS{}}, b.segment.Unit(0), std::string()};
    target.segment.endpoints.wUpdatePort = b.service.Port();
    double dCpu = 0;
    double dWall = 0;
    for (auto _ : state) {
        const double dCpu0 = ThreadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        int rc = UploadFirmware(target, b.strPath.c_str(), UPLOAD_SINK{});
        dWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        dCpu += ThreadCpuSeconds() - dCpu0;
        if (rc != RESULT_TIMEOUT) {
            state.SkipWithError(("expected the time-out, got " + std::to_string(rc)).c_str());
            break;
        }
    }
    const double nRuns = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["cpu_s"] = dCpu / nRuns;
    state.counters["wall_s"] = dWall / nRuns;
}

// The SHA-256 scheme's derivation with the inputs it gets in an upload.
const std::string g_strPassword = "bench-pw1";
const std::string g_strNonce(64, 'a');

std::string SaltOfScheme()
{
    return g_strNonce + ":" + AUTH_FIXED_CLIENT_NONCE;
}

void BM_Pbkdf2Ours(benchmark::State& state)
{
    const std::string passwordHash = Sha256Hex(g_strPassword);
    const std::string salt = SaltOfScheme();
    for (auto _ : state)
        benchmark::DoNotOptimize(Pbkdf2Hex(passwordHash, salt, AUTH_PBKDF2_ITERATIONS));
}

void BM_BuildAuthResponse(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(BuildAuthResponse(g_strPassword, AUTH_FIXED_CLIENT_NONCE, g_strNonce));
}

void BM_Pbkdf2OpenSsl(benchmark::State& state)
{
    const std::string passwordHash = Sha256Hex(g_strPassword);
    const std::string salt = SaltOfScheme();
    unsigned char ab[32];
    // Both derive the same key, or the comparison means nothing.
    if (PKCS5_PBKDF2_HMAC(passwordHash.data(), static_cast<int>(passwordHash.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(AUTH_PBKDF2_ITERATIONS), EVP_sha256(), sizeof(ab), ab) != 1) {
        state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : ab) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    if (hex != Pbkdf2Hex(passwordHash, salt, AUTH_PBKDF2_ITERATIONS)) {
        state.SkipWithError("OpenSSL and Pbkdf2Hex disagree");
        return;
    }
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(passwordHash.data(), static_cast<int>(passwordHash.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(AUTH_PBKDF2_ITERATIONS), EVP_sha256(), sizeof(ab), ab);
        benchmark::DoNotOptimize(ab);
    }
}

// Of repeated runs the least is kept: another process on the machine can only
// make a run slower, never faster.
double Least(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

void RegisterAll()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("search/none/0", BM_Search, KIND_NO_QUERY, 0)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
    for (int nKind : {KIND_NO_QUERY, KIND_SIGNAL_ONLY, KIND_VERSION_DUMP}) {
        for (int nUnits : {1, 16, 256}) {
            const std::string name = std::string("search/") + KindName(nKind) + "/" + std::to_string(nUnits);
            // The longest search (26 s and more) runs once; the others twice.
            const int nIterations = nKind == KIND_VERSION_DUMP && nUnits == 256 ? 1 : 2;
            RegisterBenchmark(name.c_str(), BM_Search, nKind, nUnits)
                ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(nIterations);
        }
    }
    for (size_t nMiB : {1, 4}) {
        const std::string size = std::to_string(nMiB) + "MiB";
        // Short runs, repeated: a busy moment spoils one run, not the figure.
        RegisterBenchmark(("upload/ours/" + size).c_str(), BM_UploadOurs, nMiB * MIB)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(REPETITIONS)
            ->ComputeStatistics("min", Least)->ReportAggregatesOnly(true);
        RegisterBenchmark(("upload/minimal-stop-and-wait/" + size).c_str(), BM_UploadMinimal, nMiB * MIB)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(REPETITIONS)
            ->ComputeStatistics("min", Least)->ReportAggregatesOnly(true);
        RegisterBenchmark(("upload/plain-tcp-copy/" + size).c_str(), BM_TcpCopy, nMiB * MIB)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(REPETITIONS)
            ->ComputeStatistics("min", Least)->ReportAggregatesOnly(true);
    }
    RegisterBenchmark("upload/never-connect-cpu", BM_NeverConnectCpu)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    RegisterBenchmark("pbkdf2/ours-Pbkdf2Hex", BM_Pbkdf2Ours)
        ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(REPETITIONS)
        ->ComputeStatistics("min", Least)->ReportAggregatesOnly(true);
    RegisterBenchmark("pbkdf2/ours-BuildAuthResponse", BM_BuildAuthResponse)
        ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(REPETITIONS)
        ->ComputeStatistics("min", Least)->ReportAggregatesOnly(true);
    RegisterBenchmark("pbkdf2/openssl-PKCS5_PBKDF2_HMAC", BM_Pbkdf2OpenSsl)
        ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(REPETITIONS)
        ->ComputeStatistics("min", Least)->ReportAggregatesOnly(true);
}

} // namespace

int main(int argc, char** argv)
{
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
