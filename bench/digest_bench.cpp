// The two digests a write pays for, timed inside one process so that the Linux
// build (OpenSSL) and the Windows build (CryptoAPI, under Wine) compare without
// the cost of starting a process: the SHA-256 scheme's key derivation and the
// file digest of an image. Prints one JSON object; the least of the runs counts
// (another process can only make a run slower).
//
//   quivo-digest-bench IMAGE [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_io.h"
#include "platform/program_entry.h"
#include "update/auth.h"
#include "update/digest.h"

namespace {

constexpr int DEFAULT_RUNS = 10;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    CProgramEntry entry(argc, argv);
    if (entry.Argc() < 2) {
        std::fprintf(stderr, "usage: quivo-digest-bench IMAGE [RUNS]\n");
        return 64;
    }
    const char* pszImage = entry.Argv()[1];
    const int nRuns = entry.Argc() > 2 ? std::atoi(entry.Argv()[2]) : DEFAULT_RUNS;
    FILE_INFO info;
    if (!GetFileInfoUtf8(pszImage, &info) || !info.bRegular || info.qwSize == 0 || info.qwSize > UINT32_MAX) {
        std::fprintf(stderr, "quivo-digest-bench: %s is not a readable image\n", pszImage);
        return 1;
    }

    // The scheme's inputs: the password's SHA-256 text as the password, the
    // unit's nonce and the client nonce as the salt.
    const std::string passwordHash = Sha256Hex("bench-password");
    const std::string salt = std::string(32, 'n') + ":" + AUTH_FIXED_CLIENT_NONCE;

    double bestPbkdf2 = 1e9;
    double bestMd5 = 1e9;
    std::string key;
    char szDigest[33] = {};
    // The first round also pays for acquiring the provider; it is timed apart.
    auto t0 = Clock::now();
    key = Pbkdf2Hex(passwordHash, salt, AUTH_PBKDF2_ITERATIONS);
    const double firstPbkdf2 = SecondsSince(t0);
    for (int i = 0; i < nRuns; ++i) {
        t0 = Clock::now();
        key = Pbkdf2Hex(passwordHash, salt, AUTH_PBKDF2_ITERATIONS);
        const double s = SecondsSince(t0);
        bestPbkdf2 = s < bestPbkdf2 ? s : bestPbkdf2;

        uint8_t abDigest[MD5_SIZE];
        t0 = Clock::now();
        const bool bOk = Md5File(pszImage, abDigest, CALG_MD5, static_cast<uint32_t>(info.qwSize));
        const double m = SecondsSince(t0);
        if (!bOk || key.size() != 64) {
            std::fprintf(stderr, "quivo-digest-bench: a digest failed\n");
            return 1;
        }
        DigestToHex(abDigest, szDigest);
        bestMd5 = m < bestMd5 ? m : bestMd5;
    }
    std::printf("{\"runs\": %d, \"pbkdf2_iterations\": %u, \"pbkdf2_s\": %.6f, \"pbkdf2_first_s\": %.6f, "
                "\"md5_file_bytes\": %llu, \"md5_file_s\": %.6f, \"key\": \"%s\", \"md5\": \"%s\"}\n",
                nRuns, AUTH_PBKDF2_ITERATIONS, bestPbkdf2, firstPbkdf2,
                static_cast<unsigned long long>(info.qwSize), bestMd5, key.c_str(), szDigest);
    return 0;
}
