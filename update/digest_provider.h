#pragma once
// The platform's MD5 and SHA-256, beneath the digest functions: OpenSSL's EVP
// on Linux, CryptoAPI on Windows. The provider is acquired once per process
// (acquiring one per digest costs milliseconds on Windows); each computation
// has a hash object of its own, and a keyed state can be duplicated so that an
// HMAC key is absorbed once for a whole derivation.
#include <cstddef>
#include <cstdint>

enum DIGEST_ALGORITHM : int {
    DIGEST_MD5,
    DIGEST_SHA256,
};

// One hash computation; what it holds is the provider's own.
struct DIGEST_HASH;

// The process's provider; false when the platform offers none.
bool DigestProviderReady();
// A fresh hash object, or nullptr.
DIGEST_HASH* DigestHashCreate(DIGEST_ALGORITHM alg);
// A second hash object with the same state (the bytes added so far), or nullptr.
DIGEST_HASH* DigestHashDuplicate(const DIGEST_HASH* pHash);
bool DigestHashData(DIGEST_HASH* pHash, const void* pData, size_t nLen);
// Finishes the digest into abOut, which holds exactly nSize bytes; false when
// the digest has another size.
bool DigestHashFinish(DIGEST_HASH* pHash, uint8_t* abOut, uint32_t nSize);
void DigestHashDestroy(DIGEST_HASH* pHash);
