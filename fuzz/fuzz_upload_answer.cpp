// The unit's answers during an upload: the answer to the invitation ("OK",
// "AUTH <nonce>" or a refusal) and the authentication result. Every challenge
// is answered with the fuzzed nonce, and the reply checked.
// Input: the answer datagram, then a backslash and one more character, then the
// result datagram (a backslash inside a datagram is written twice).
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "update/auth.h"
#include "update/upload_answer.h"

namespace {

constexpr size_t MD5_REPLY_LENGTH = 70;       // "200 " + 32 + " " + 32 + "\n"
constexpr size_t SHA256_REPLY_LENGTH = 134;   // "200 " + 64 + " " + 64 + "\n"
constexpr size_t MD5_NONCE_LENGTH = 32;

std::string_view TextOf(const std::string& datagram)
{
    const size_t n = datagram.size() < ANSWER_MAX ? datagram.size() : ANSWER_MAX;
    return std::string_view(datagram.data(), strnlen(datagram.data(), n));
}

bool LowerHex(std::string_view text, size_t nLen)
{
    if (text.size() != nLen)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::string answer = provider.ConsumeRandomLengthString(ANSWER_BUFFER_SIZE + 64);
    const std::string result = provider.ConsumeRemainingBytesAsString();

    const std::string_view text = TextOf(answer);
    const int nClass = ClassifyUploadAnswer(answer.data(), answer.size());
    if (text.starts_with("OK")) {
        FUZZ_CHECK(nClass == UPLOAD_ANSWER_OK);
        return 0;   // the image goes out; no result is read
    }
    if (!text.starts_with("AUTH")) {
        FUZZ_CHECK(nClass == UPLOAD_ANSWER_BAD);
        return 0;
    }
    FUZZ_CHECK(nClass == UPLOAD_ANSWER_AUTH);
    // The unit's verdict on the reply that follows.
    FUZZ_CHECK(AuthResultAccepted(result.data(), result.size()) == TextOf(result).starts_with("OK"));

    // The nonce: from the sixth character to the end of the text.
    const std::string nonce = AuthNonceOf(answer.data(), answer.size());
    FUZZ_CHECK(nonce.size() <= ANSWER_MAX - ANSWER_NONCE_OFFSET);
    FUZZ_CHECK(nonce.find('\0') == std::string::npos);
    FUZZ_CHECK(nonce == (text.size() > ANSWER_NONCE_OFFSET ? text.substr(ANSWER_NONCE_OFFSET) : std::string_view()));

    // The SHA-256 scheme costs 10000 PBKDF2 rounds (about 0.1 s here) and runs the
    // same code for every nonce of one length: each length is answered in full
    // once per run, so the fuzzer keeps its pace on the texts around it. An input
    // run alone (a reproduction) always takes the full path.
    const bool bMd5 = nonce.size() == MD5_NONCE_LENGTH;
    static std::vector<bool> seenLengths(ANSWER_MAX + 1, false);
    if (!bMd5 && seenLengths[nonce.size()])
        return 0;
    seenLengths[nonce.size()] = true;

    std::string clientNonce;
    std::string response;
    AnswerAuthChallenge(nonce.c_str(), "/tmp/firmware/QZ-M02_v2.10.bin", static_cast<uint32_t>(size) * 1024u,
                        "0123456789abcdef0123456789abcdef", "127.0.0.11", "unit-pass", &clientNonce, &response);
    const std::string reply = FormatAuthReply(clientNonce, response);
    // The nonce's length picks the scheme, and with it the reply's length.
    const size_t nDigest = bMd5 ? 32 : 64;
    FUZZ_CHECK(reply.size() == (bMd5 ? MD5_REPLY_LENGTH : SHA256_REPLY_LENGTH));
    FUZZ_CHECK(LowerHex(clientNonce, nDigest) && LowerHex(response, nDigest));
    FUZZ_CHECK(reply == "200 " + clientNonce + " " + response + "\n");
    if (!bMd5)
        FUZZ_CHECK(clientNonce == AUTH_FIXED_CLIENT_NONCE);
    return 0;
}
