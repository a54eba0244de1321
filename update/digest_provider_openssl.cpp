// The digest provider on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <new>

#include "update/digest_provider.h"

struct DIGEST_HASH {
    EVP_MD_CTX* pCtx;
};

namespace {

// The algorithm's implementation, looked up once per process. Handing OpenSSL 3
// the built-in EVP_md5()/EVP_sha256() instead makes every init look it up again,
// which costs more than hashing a short text.
const EVP_MD* FetchedOr(const char* pszName, const EVP_MD* pFallback)
{
    const EVP_MD* pMd = EVP_MD_fetch(nullptr, pszName, nullptr);
    return pMd != nullptr ? pMd : pFallback;
}

const EVP_MD* MdFor(DIGEST_ALGORITHM alg)
{
    switch (alg) {
    case DIGEST_MD5: {
        static const EVP_MD* s_pMd5 = FetchedOr("MD5", EVP_md5());
        return s_pMd5;
    }
    case DIGEST_SHA256: {
        static const EVP_MD* s_pSha256 = FetchedOr("SHA256", EVP_sha256());
        return s_pSha256;
    }
    }
    return nullptr;
}

// Takes over a context, freeing it when no hash object can be made around it.
DIGEST_HASH* Wrap(EVP_MD_CTX* pCtx)
{
    if (pCtx == nullptr)
        return nullptr;
    auto* pHash = new (std::nothrow) DIGEST_HASH{pCtx};
    if (pHash == nullptr)
        EVP_MD_CTX_free(pCtx);
    return pHash;
}

} // namespace

bool DigestProviderReady()
{
    return true;   // libcrypto is linked in; nothing to acquire
}

DIGEST_HASH* DigestHashCreate(DIGEST_ALGORITHM alg)
{
    const EVP_MD* pMd = MdFor(alg);
    if (pMd == nullptr)
        return nullptr;
    EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
    if (pCtx != nullptr && EVP_DigestInit_ex(pCtx, pMd, nullptr) != 1) {
        EVP_MD_CTX_free(pCtx);
        return nullptr;
    }
    return Wrap(pCtx);
}

DIGEST_HASH* DigestHashDuplicate(const DIGEST_HASH* pHash)
{
    EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
    if (pCtx != nullptr && EVP_MD_CTX_copy_ex(pCtx, pHash->pCtx) != 1) {
        EVP_MD_CTX_free(pCtx);
        return nullptr;
    }
    return Wrap(pCtx);
}

bool DigestHashData(DIGEST_HASH* pHash, const void* pData, size_t nLen)
{
    return EVP_DigestUpdate(pHash->pCtx, pData, nLen) == 1;
}

bool DigestHashFinish(DIGEST_HASH* pHash, uint8_t* abOut, uint32_t nSize)
{
    if (EVP_MD_CTX_get_size(pHash->pCtx) != static_cast<int>(nSize))
        return false;
    unsigned int n = 0;
    return EVP_DigestFinal_ex(pHash->pCtx, abOut, &n) == 1 && n == nSize;
}

void DigestHashDestroy(DIGEST_HASH* pHash)
{
    if (pHash == nullptr)
        return;
    EVP_MD_CTX_free(pHash->pCtx);
    delete pHash;
}
