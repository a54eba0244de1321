// The unit's answers during an upload, decoded on their own: the cases that a
// simulated unit does not send (zero bytes, answers past the buffer, the
// character that is passed over before the nonce).
#include <gtest/gtest.h>

#include <string>

#include "update/upload_answer.h"

namespace {

template <size_t N>
std::string Bytes(const char (&sz)[N])
{
    return std::string(sz, N - 1);
}

struct ANSWER_CASE {
    const char* pszName;
    std::string answer;
    int nClass;
    std::string nonce;      // when the class is UPLOAD_ANSWER_AUTH
    bool bAccepted;         // the same text as an authentication result
};

TEST(UploadAnswerDecode, ClassNonceAndResultOfEachAnswer)
{
    const std::string nonce1018(ANSWER_MAX - ANSWER_NONCE_OFFSET, 'n');
    const ANSWER_CASE cases[] = {
        {"OK", "OK", UPLOAD_ANSWER_OK, "", true},
        {"lower case", "ok", UPLOAD_ANSWER_BAD, "", false},
        {"one letter", "O", UPLOAD_ANSWER_BAD, "", false},
        {"empty", "", UPLOAD_ANSWER_BAD, "", false},
        {"zero byte inside OK", Bytes("O\0K"), UPLOAD_ANSWER_BAD, "", false},
        {"zero byte first", Bytes("\0OK"), UPLOAD_ANSWER_BAD, "", false},
        {"AUTH alone", "AUTH", UPLOAD_ANSWER_AUTH, "", false},
        {"AUTH and a space", "AUTH ", UPLOAD_ANSWER_AUTH, "", false},
        {"AUTH with one character", "AUTH x", UPLOAD_ANSWER_AUTH, "x", false},
        {"fifth character not examined", "AUTH:abc", UPLOAD_ANSWER_AUTH, "abc", false},
        {"zero byte ends the nonce", Bytes("AUTH ab\0cd"), UPLOAD_ANSWER_AUTH, "ab", false},
        {"AUT", "AUT", UPLOAD_ANSWER_BAD, "", false},
        // A datagram is read into 1023 bytes: the nonce has at most 1018.
        {"answer past the buffer", "AUTH " + nonce1018 + "tail", UPLOAD_ANSWER_AUTH, nonce1018, false},
        {"OK past the buffer", "OK" + std::string(2000, 'k'), UPLOAD_ANSWER_OK, "", true},
    };
    for (const ANSWER_CASE& c : cases) {
        EXPECT_EQ(ClassifyUploadAnswer(c.answer.data(), c.answer.size()), c.nClass) << c.pszName;
        if (c.nClass == UPLOAD_ANSWER_AUTH) {
            EXPECT_EQ(AuthNonceOf(c.answer.data(), c.answer.size()), c.nonce) << c.pszName;
        }
        EXPECT_EQ(AuthResultAccepted(c.answer.data(), c.answer.size()), c.bAccepted) << c.pszName;
    }
}

} // namespace
