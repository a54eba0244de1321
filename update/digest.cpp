/*
 * Computes MD5 and SHA-256 digests, HMAC-SHA-256 and one block of PBKDF2 on the platform's hash
 * provider. The work goes through CHash, whose steps run in the order Acquire, Create, Add, Get,
 * with CopyOf taking the place of the first two; the one-shot, stream, file and keyed forms differ
 * in how they feed it. Failures come back as false, or as an empty string from Sha256Hex and
 * Pbkdf2Hex, so results must be tested before use. One process-wide fault step can make a chosen
 * step fail for tests, in every thread at once.
 */
#include "update/digest.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file_io.h"
#include "update/digest_provider.h"

namespace {

// The block size of SHA-256 in bytes, to which HMAC pads its key.
constexpr uint32_t HMAC_BLOCK = 64;
// Both pad bytes are fixed by the HMAC standard; with other values the results would match no
// other implementation.
constexpr uint8_t HMAC_INNER_PAD = 0x36;
constexpr uint8_t HMAC_OUTER_PAD = 0x5C;

std::atomic<int> g_nFaultStep{DIGEST_STEP_NONE};

bool Fails(DIGEST_STEP step)
{
    // Relaxed order is enough, as the step guards no other data.
    return g_nFaultStep.load(std::memory_order_relaxed) == step;
}

bool AlgorithmOf(uint32_t dwAlgId, DIGEST_ALGORITHM* pAlg, uint32_t* pnSize)
{
    switch (dwAlgId) {
    case CALG_MD5:
        *pAlg = DIGEST_MD5;
        *pnSize = MD5_SIZE;
        return true;
    case CALG_SHA_256:
        *pAlg = DIGEST_SHA256;
        *pnSize = SHA256_SIZE;
        return true;
    // Leaves both outputs unset, so callers must not read them after false.
    default: return false;
    }
}

// One hash computation on the platform's provider, in the steps that the
// error texts name: the provider, a hash object, the data, the value.
class CHash {
public:
    CHash() = default;
    // Also runs when no handle was ever created, so DigestHashDestroy has to accept null.
    ~CHash() { DigestHashDestroy(m_pHash); }
    // The object owns its handle: a plain copy would destroy it twice. CopyOf duplicates the state
    // instead.
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    bool Acquire() { return !Fails(DIGEST_STEP_ACQUIRE) && DigestProviderReady(); }
    bool Create(uint32_t dwAlgId)
    {
        DIGEST_ALGORITHM alg;
        if (Fails(DIGEST_STEP_CREATE) || !AlgorithmOf(dwAlgId, &alg, &m_nSize))
            return false;
        // Replaces the handle without releasing an earlier one, so Create or CopyOf may run once
        // per object.
        m_pHash = DigestHashCreate(alg);
        return m_pHash != nullptr;
    }
    // A copy of another computation's state, for the keyed HMAC states.
    bool CopyOf(const CHash& other)
    {
        if (Fails(DIGEST_STEP_CREATE) || other.m_pHash == nullptr)
            return false;
        // Get compares against this size, so the copy needs it as well as the state.
        m_nSize = other.m_nSize;
        m_pHash = DigestHashDuplicate(other.m_pHash);
        return m_pHash != nullptr;
    }
    bool Add(const void* pData, size_t nLen) { return !Fails(DIGEST_STEP_HASH) && DigestHashData(m_pHash, pData, nLen); }
    bool Get(uint8_t* abOut, uint32_t dwExpected)
    {
        // The size must match the algorithm's, or a 32-byte digest could meet a 16-byte buffer.
        // Md5File called with CALG_SHA_256 fails here for that reason.
        return !Fails(DIGEST_STEP_GET) && dwExpected == m_nSize && DigestHashFinish(m_pHash, abOut, dwExpected);
    }

private:
    DIGEST_HASH* m_pHash = nullptr;
    uint32_t m_nSize = 0;
};

bool OneShot(uint32_t dwAlgId, const void* pData, size_t nLen, uint8_t* abOut, uint32_t dwSize)
{
    CHash h;
    // The chain stops at the first step that fails, and the destructor releases whatever was
    // created.
    return h.Acquire() && h.Create(dwAlgId) && h.Add(pData, nLen) && h.Get(abOut, dwSize);
}

// The 64-byte HMAC key block: the key itself, or its SHA-256 digest when it is
// longer than a block, padded with zeros.
bool KeyBlock(const uint8_t* pKey, uint32_t dwKeyLen, uint8_t* abBlock)
{
    // Clearing the whole block first provides the zero padding for both cases below.
    std::memset(abBlock, 0, HMAC_BLOCK);
    // A key of exactly 64 bytes is used as it is. One of 65 becomes its 32-byte digest, with zeros
    // in the other 32 bytes.
    if (dwKeyLen > HMAC_BLOCK)
        return Sha256Buffer(pKey, dwKeyLen, abBlock);
    if (dwKeyLen != 0)
        std::memcpy(abBlock, pKey, dwKeyLen);
    return true;
}

// HMAC-SHA-256 with one key over many messages: the inner and outer pad blocks
// are absorbed once, and each message starts from copies of those two states,
// so an iteration costs two compressions instead of four.
class CKeyedHmac {
public:
    bool Init(const uint8_t* pKey, uint32_t dwKeyLen)
    {
        uint8_t abKey[HMAC_BLOCK];
        if (!KeyBlock(pKey, dwKeyLen, abKey))
            return false;
        uint8_t abInner[HMAC_BLOCK];
        uint8_t abOuter[HMAC_BLOCK];
        for (uint32_t i = 0; i < HMAC_BLOCK; ++i) {
            abInner[i] = abKey[i] ^ HMAC_INNER_PAD;
            abOuter[i] = abKey[i] ^ HMAC_OUTER_PAD;
        }
        // Both hashes are left unfinished after exactly one block; Mac continues from copies of
        // them.
        return m_inner.Acquire() && m_inner.Create(CALG_SHA_256) && m_inner.Add(abInner, HMAC_BLOCK)
            && m_outer.Acquire() && m_outer.Create(CALG_SHA_256) && m_outer.Add(abOuter, HMAC_BLOCK);
    }
    // abOut may be the same memory as pMsg: the message is absorbed before the output is written.
    bool Mac(const uint8_t* pMsg, size_t nLen, uint8_t* abOut) const
    {
        uint8_t abInnerDigest[SHA256_SIZE];
        // Works on a copy because Get finishes a hash, and m_inner must stay usable for the next
        // message.
        CHash inner;
        if (!inner.CopyOf(m_inner) || !inner.Add(pMsg, nLen) || !inner.Get(abInnerDigest, SHA256_SIZE))
            return false;
        CHash outer;
        return outer.CopyOf(m_outer) && outer.Add(abInnerDigest, SHA256_SIZE) && outer.Get(abOut, SHA256_SIZE);
    }

private:
    CHash m_inner;
    CHash m_outer;
};

std::string HexOf(const uint8_t* ab, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high half comes first: 0xAF gives 10 and 15, written as "af".
        s[2 * i] = kDigits[ab[i] >> 4];
        s[2 * i + 1] = kDigits[ab[i] & 0x0F];
    }
    return s;
}

} // namespace

struct CDigestStream::STATE {
    CHash hash;
    // True from a successful start until the first failure or Finish; Add and Finish refuse to
    // work without it.
    bool bOk = false;
};

CDigestStream::CDigestStream(uint32_t dwAlgId) : m_pState(new (std::nothrow) STATE)
{
    // A constructor cannot return a failure, so lack of memory, an unknown algorithm or a failed
    // step shows as false from the first Add or Finish.
    DIGEST_ALGORITHM alg;
    if (m_pState != nullptr && AlgorithmOf(dwAlgId, &alg, &m_nSize))
        m_pState->bOk = m_pState->hash.Acquire() && m_pState->hash.Create(dwAlgId);
}

CDigestStream::~CDigestStream()
{
    delete m_pState;
}

bool CDigestStream::Add(const void* pData, size_t nLen)
{
    if (m_pState == nullptr || !m_pState->bOk)
        return false;
    // An empty piece succeeds without reaching the provider. A failure sticks: later calls return
    // false, so testing Finish alone is enough.
    m_pState->bOk = nLen == 0 || m_pState->hash.Add(pData, nLen);
    return m_pState->bOk;
}

bool CDigestStream::Finish(uint8_t* abOut)
{
    if (m_pState == nullptr || !m_pState->bOk)
        return false;
    // Cleared before the digest is taken, so a second Finish or a later Add fails and does not
    // touch the finished hash.
    m_pState->bOk = false;
    return m_pState->hash.Get(abOut, m_nSize);
}

// The step stays in force until it is set back to DIGEST_STEP_NONE.
void SetDigestFaultForTest(DIGEST_STEP step)
{
    g_nFaultStep.store(step, std::memory_order_relaxed);
}

bool Md5File(const char* pszPath, uint8_t* abOut, uint32_t dwAlgId, uint32_t dwReadSize)
{
    // The caller sees zeros after any failure, as the real digest is copied in at the very end.
    std::memset(abOut, 0, MD5_SIZE);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[MD5_FILE_BUFFER_SIZE]);
    if (!buffer)
        return false;
    CHash h;
    if (!h.Acquire() || !h.Create(dwAlgId))
        return false;
    FILE_PTR file = OpenFileUtf8(pszPath, "rb");
    if (!file)
        return false;

    // The caller's read size is capped at the buffer. A size of 0 makes bOk false at once, and the
    // function fails without reading.
    const size_t nChunk = dwReadSize < MD5_FILE_BUFFER_SIZE ? dwReadSize : MD5_FILE_BUFFER_SIZE;
    bool bFed = false;
    bool bOk = nChunk != 0;
    while (bOk) {
        size_t n = std::fread(buffer.get(), 1, nChunk, file.get());
        if (n == 0)
            break;
        bFed = true;
        bOk = h.Add(buffer.get(), n);
    }
    // fread returns 0 at the end and on an error alike, so ferror has to tell them apart. An empty
    // file fails too, through bFed.
    if (!bOk || !bFed || std::ferror(file.get()) != 0)
        return false;
    uint8_t abDigest[MD5_SIZE];
    if (!h.Get(abDigest, MD5_SIZE))
        return false;
    std::memcpy(abOut, abDigest, MD5_SIZE);
    return true;
}

bool Sha256File(const char* pszPath, uint8_t* abOut)
{
    std::memset(abOut, 0, SHA256_SIZE);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[MD5_FILE_BUFFER_SIZE]);
    if (!buffer)
        return false;
    FILE_PTR file = OpenFileUtf8(pszPath, "rb");
    if (!file)
        return false;
    // Unlike Md5File, an empty file is no failure here: Finish works without any Add. A stream
    // that could not start is noticed at the first Add or at Finish.
    CSha256Stream stream;
    for (;;) {
        const size_t n = std::fread(buffer.get(), 1, MD5_FILE_BUFFER_SIZE, file.get());
        if (n == 0)
            break;
        if (!stream.Add(buffer.get(), n))
            return false;
    }
    if (std::ferror(file.get()) != 0)
        return false;
    uint8_t abDigest[SHA256_SIZE];
    if (!stream.Finish(abDigest))
        return false;
    std::memcpy(abOut, abDigest, SHA256_SIZE);
    return true;
}

bool Md5Buffer(const uint8_t* pData, uint32_t dwLen, uint8_t* abOut, const DIGEST_ERROR_REPORT& report)
{
    // Stays null while the steps succeed; otherwise it holds the CryptoAPI name of the first one
    // that failed. abOut must not be relied on then, which is why Md5HexOf clears it.
    const char* pszFailed = nullptr;
    CHash h;
    if (!h.Acquire())
        pszFailed = "CryptAcquireContext";
    else if (!h.Create(CALG_MD5))
        pszFailed = "CryptCreateHash";
    else if (!h.Add(pData, dwLen))
        pszFailed = "CryptHashData";
    else if (!h.Get(abOut, MD5_SIZE))
        pszFailed = "CryptGetHashParam";
    if (pszFailed == nullptr)
        return true;
    // The callback may be empty, as it is by default in AnswerAuthChallenge; the message then goes
    // to stderr.
    if (report)
        report(pszFailed);
    else
        std::fprintf(stderr, "Error: %s\n", pszFailed);
    return false;
}

bool Sha256Buffer(const uint8_t* pData, uint32_t dwLen, uint8_t* abOut)
{
    // Null data is refused even with length 0, so an empty message needs a valid pointer.
    if (pData == nullptr || abOut == nullptr)
        return false;
    return OneShot(CALG_SHA_256, pData, dwLen, abOut, SHA256_SIZE);
}

bool HmacSha256(const uint8_t* pKey, uint32_t dwKeyLen, const uint8_t* pMsg, uint32_t dwMsgLen, uint8_t* abOut)
{
    if (pKey == nullptr || pMsg == nullptr || abOut == nullptr)
        return false;
    uint8_t abKey[HMAC_BLOCK];
    if (!KeyBlock(pKey, dwKeyLen, abKey))
        return false;
    uint8_t abInner[HMAC_BLOCK];
    uint8_t abOuter[HMAC_BLOCK];
    for (uint32_t i = 0; i < HMAC_BLOCK; ++i) {
        abInner[i] = abKey[i] ^ HMAC_INNER_PAD;
        abOuter[i] = abKey[i] ^ HMAC_OUTER_PAD;
    }

    // The message is copied before the output is written, so abOut may alias pMsg.
    uint8_t abInnerDigest[SHA256_SIZE];
    {
        // Widened before the addition: in 32 bits, 64 plus a length near the maximum would wrap to
        // a tiny buffer.
        const size_t nLen = static_cast<size_t>(HMAC_BLOCK) + dwMsgLen;
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[nLen]);
        if (!buf)
            return false;
        std::memcpy(buf.get(), abInner, HMAC_BLOCK);
        if (dwMsgLen != 0)
            std::memcpy(buf.get() + HMAC_BLOCK, pMsg, dwMsgLen);
        if (!OneShot(CALG_SHA_256, buf.get(), nLen, abInnerDigest, SHA256_SIZE))
            return false;
    }
    // The outer message is the 64-byte pad block followed by the 32-byte inner digest, 96 bytes in
    // all.
    std::unique_ptr<uint8_t[]> outer(new (std::nothrow) uint8_t[HMAC_BLOCK + SHA256_SIZE]);
    if (!outer)
        return false;
    std::memcpy(outer.get(), abOuter, HMAC_BLOCK);
    std::memcpy(outer.get() + HMAC_BLOCK, abInnerDigest, SHA256_SIZE);
    return OneShot(CALG_SHA_256, outer.get(), HMAC_BLOCK + SHA256_SIZE, abOut, SHA256_SIZE);
}

bool Pbkdf2HmacSha256(const uint8_t* pPassword, uint32_t dwPasswordLen, const uint8_t* pSalt, uint32_t dwSaltLen,
                      uint32_t dwIterations, uint8_t* abOut, uint32_t dwOutLen)
{
    // One block of output is 32 bytes; no other length is supported, which is why the block index
    // below is the constant 1.
    if (pPassword == nullptr || pSalt == nullptr || abOut == nullptr || dwOutLen != SHA256_SIZE)
        return false;
    // The first message is the salt followed by the block index, four bytes with the highest
    // first.
    const size_t nLen = static_cast<size_t>(dwSaltLen) + 4;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[nLen]);
    if (!buf)
        return false;
    if (dwSaltLen != 0)
        std::memcpy(buf.get(), pSalt, dwSaltLen);
    const uint8_t abBlockIndex[4] = {0, 0, 0, 1};
    std::memcpy(buf.get() + dwSaltLen, abBlockIndex, 4);

    // The password keys every iteration: its pad blocks are absorbed once.
    CKeyedHmac hmac;
    if (!hmac.Init(pPassword, dwPasswordLen))
        return false;
    // abU holds the latest link of the chain, abT the XOR of all links so far.
    uint8_t abU[SHA256_SIZE];
    uint8_t abT[SHA256_SIZE];
    if (!hmac.Mac(buf.get(), nLen, abU))
        return false;
    std::memcpy(abT, abU, SHA256_SIZE);
    // Starts at 2 because the first link is done above: 10000 iterations make 9999 passes. A count
    // of 0 gives the same result as 1. The test for 0 ends the loop if i wraps at the largest
    // count.
    for (uint32_t i = 2; i <= dwIterations && i != 0; ++i) {
        if (!hmac.Mac(abU, SHA256_SIZE, abU))
            return false;
        for (uint32_t j = 0; j < SHA256_SIZE; ++j)
            abT[j] ^= abU[j];
    }
    // Written at the end, so a failure leaves the caller's buffer as it was.
    std::memcpy(abOut, abT, SHA256_SIZE);
    return true;
}

std::string DigestHexText(const uint8_t* abDigest, size_t nLen)
{
    return HexOf(abDigest, nLen);
}

// Takes MD5_SIZE bytes whatever the caller has, and pszOut needs room for 33 characters; the + 1
// copies the terminator.
void DigestToHex(const uint8_t* abDigest, char* pszOut)
{
    std::string s = HexOf(abDigest, MD5_SIZE);
    std::memcpy(pszOut, s.c_str(), s.size() + 1);
}

std::string Sha256Hex(const std::string& text)
{
    // Empty text gives "", not the digest of empty input, and so looks the same as a failure. In
    // BuildAuthResponse an empty password therefore makes passwordHash empty, Pbkdf2Hex returns ""
    // as well, and the final hash runs over ":" and the two nonces.
    if (text.empty())
        return std::string();
    uint8_t ab[SHA256_SIZE];
    if (!Sha256Buffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), ab))
        return std::string();
    return HexOf(ab, SHA256_SIZE);
}

std::string Pbkdf2Hex(const std::string& password, const std::string& salt, uint32_t dwIterations)
{
    if (password.empty() || salt.empty())
        return std::string();
    uint8_t ab[SHA256_SIZE];
    if (!Pbkdf2HmacSha256(reinterpret_cast<const uint8_t*>(password.data()), static_cast<uint32_t>(password.size()),
                          reinterpret_cast<const uint8_t*>(salt.data()), static_cast<uint32_t>(salt.size()),
                          dwIterations, ab, SHA256_SIZE))
        return std::string();
    return HexOf(ab, SHA256_SIZE);
}
