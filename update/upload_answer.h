#pragma once
// The unit's answers during an upload, decoded apart from receiving them: pure
// functions over the bytes of one datagram, so that they can be tested and
// fuzzed without a socket.
#include <cstddef>
#include <string>

constexpr size_t ANSWER_BUFFER_SIZE = 1024;       // blocks and answers share it
constexpr size_t ANSWER_MAX = ANSWER_BUFFER_SIZE - 1;
constexpr size_t ANSWER_NONCE_OFFSET = 5;         // after "AUTH" and one character that is not examined
constexpr int AUTH_REPLY_CODE = 200;

// Each function reads its datagram as the answer buffer holds it: at most
// ANSWER_MAX bytes, as one text that ends at the first zero byte.

enum : int {
    UPLOAD_ANSWER_OK = 0,        // begins with "OK": the image may go
    UPLOAD_ANSWER_AUTH = 1,      // begins with "AUTH": a challenge
    UPLOAD_ANSWER_BAD = 2,       // anything else: a refusal
};

// The answer to the invitation: only its first two ("OK") or four ("AUTH")
// characters are compared.
int ClassifyUploadAnswer(const char* p, size_t n);

// The unit's nonce in an "AUTH" answer: the text from its sixth character to
// its end (the fifth is passed over unexamined); empty when there is none.
std::string AuthNonceOf(const char* p, size_t n);

// The authentication result: true when it begins with "OK".
bool AuthResultAccepted(const char* p, size_t n);

// The authentication reply: "200 <client nonce> <response>\n".
std::string FormatAuthReply(const std::string& clientNonce, const std::string& response);
