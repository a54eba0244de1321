#pragma once
// Message digests of the upload: MD5 of the image file and of short texts,
// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 with lowercase hex output.
// No state is kept between calls.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Algorithm identifiers as the callers pass them (CryptoAPI's values; its
// header, where it is included, defines the same names).
#ifndef CALG_MD5
constexpr uint32_t CALG_MD5 = 0x8003;
constexpr uint32_t CALG_SHA_256 = 0x800c;
#endif

constexpr uint32_t MD5_SIZE = 16;
constexpr uint32_t SHA256_SIZE = 32;
// The file is read through a buffer this large: an image of any size costs
// the same small memory, and the reads stay in the processor's cache.
constexpr uint32_t MD5_FILE_BUFFER_SIZE = 64u * 1024u;

// Digest of a file (UTF-8 path) read in chunks of at most nReadSize bytes, and
// never more than the working buffer holds. abOut is all zero unless the digest
// was obtained; an empty or unreadable file gives false.
bool Md5File(const char* pszPath, uint8_t* abOut, uint32_t dwAlgId, uint32_t dwReadSize);

// A digest of bytes handed over piece by piece (an image as it goes out). Once
// a step has failed, every later call fails too.
class CDigestStream {
public:
    // CALG_MD5 or CALG_SHA_256; any other fails at the first step.
    explicit CDigestStream(uint32_t dwAlgId);
    ~CDigestStream();
    CDigestStream(const CDigestStream&) = delete;
    CDigestStream& operator=(const CDigestStream&) = delete;

    bool Add(const void* pData, size_t nLen);
    // The digest of everything added (MD5_SIZE or SHA256_SIZE bytes); the stream is spent afterwards.
    bool Finish(uint8_t* abOut);

private:
    struct STATE;
    STATE* m_pState;
    uint32_t m_nSize = 0;
};

class CMd5Stream : public CDigestStream {
public:
    CMd5Stream() : CDigestStream(CALG_MD5) {}
};

class CSha256Stream : public CDigestStream {
public:
    CSha256Stream() : CDigestStream(CALG_SHA_256) {}
};

// SHA-256 of a whole file (UTF-8 path), read through the same buffer as
// Md5File; an empty file has the digest of nothing. False when the file cannot
// be opened or read (abOut is then all zero).
bool Sha256File(const char* pszPath, uint8_t* abOut);

// Where Md5Buffer reports a failure: the name of the call that failed. The
// window shows it in an error box captioned "Error"; an empty one writes
// "Error: <call>" to standard error.
using DIGEST_ERROR_REPORT = std::function<void(const std::string& text)>;

// MD5 of a buffer. Every failure is reported once through report, naming the
// step that failed.
bool Md5Buffer(const uint8_t* pData, uint32_t dwLen, uint8_t* abOut, const DIGEST_ERROR_REPORT& report = {});

bool Sha256Buffer(const uint8_t* pData, uint32_t dwLen, uint8_t* abOut);
// abOut may be the same memory as pMsg.
bool HmacSha256(const uint8_t* pKey, uint32_t dwKeyLen, const uint8_t* pMsg, uint32_t dwMsgLen, uint8_t* abOut);
// One 32-byte block only: any other output length gives false and leaves abOut untouched.
bool Pbkdf2HmacSha256(const uint8_t* pPassword, uint32_t dwPasswordLen, const uint8_t* pSalt, uint32_t dwSaltLen,
                      uint32_t dwIterations, uint8_t* abOut, uint32_t dwOutLen);

// 16 bytes as 32 lowercase hex digits and a NUL (pszOut holds at least 33 bytes).
void DigestToHex(const uint8_t* abDigest, char* pszOut);
// Any number of bytes as lowercase hex digits (a SHA-256 as 64 of them).
std::string DigestHexText(const uint8_t* abDigest, size_t nLen);
// 64 lowercase hex digits, or an empty text for an empty input or a failure.
std::string Sha256Hex(const std::string& text);
// 64 lowercase hex digits, or an empty text for an empty password or salt, or a failure.
std::string Pbkdf2Hex(const std::string& password, const std::string& salt, uint32_t dwIterations);

// Test seam: makes the given step of the next hash computations fail.
enum DIGEST_STEP : int {
    DIGEST_STEP_NONE = 0,
    DIGEST_STEP_ACQUIRE,   // "CryptAcquireContext"
    DIGEST_STEP_CREATE,    // "CryptCreateHash"
    DIGEST_STEP_HASH,      // "CryptHashData"
    DIGEST_STEP_GET,       // "CryptGetHashParam"
};
void SetDigestFaultForTest(DIGEST_STEP step);
