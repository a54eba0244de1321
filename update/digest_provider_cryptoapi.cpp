// The digest provider on CryptoAPI. One provider of type PROV_RSA_AES serves
// both algorithms (the older PROV_RSA_FULL has no SHA-256); it is acquired on
// first use and kept until the process ends, because an acquire and release
// per digest costs 11 to 15 ms under Wine and a key derivation makes thousands.
// It holds no key container (CRYPT_VERIFYCONTEXT), so nothing is locked.
#include <windows.h>
#include <wincrypt.h>

#include <climits>
#include <new>

#include "update/digest_provider.h"

struct DIGEST_HASH {
    HCRYPTHASH hHash;
};

namespace {

class CProvider {
public:
    CProvider()
    {
        if (!CryptAcquireContextW(&m_hProv, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            m_hProv = 0;
    }
    ~CProvider()
    {
        if (m_hProv != 0)
            CryptReleaseContext(m_hProv, 0);
    }
    CProvider(const CProvider&) = delete;
    CProvider& operator=(const CProvider&) = delete;
    HCRYPTPROV Handle() const { return m_hProv; }

private:
    HCRYPTPROV m_hProv = 0;
};

HCRYPTPROV Provider()
{
    static CProvider s_provider;
    return s_provider.Handle();
}

DIGEST_HASH* Wrap(HCRYPTHASH hHash)
{
    auto* pHash = new (std::nothrow) DIGEST_HASH{hHash};
    if (pHash == nullptr)
        CryptDestroyHash(hHash);
    return pHash;
}

} // namespace

bool DigestProviderReady()
{
    return Provider() != 0;
}

DIGEST_HASH* DigestHashCreate(DIGEST_ALGORITHM alg)
{
    HCRYPTPROV hProv = Provider();
    if (hProv == 0)
        return nullptr;
    const ALG_ID algId = alg == DIGEST_MD5 ? CALG_MD5 : CALG_SHA_256;
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(hProv, algId, 0, 0, &hHash))
        return nullptr;
    return Wrap(hHash);
}

DIGEST_HASH* DigestHashDuplicate(const DIGEST_HASH* pHash)
{
    HCRYPTHASH hCopy = 0;
    if (!CryptDuplicateHash(pHash->hHash, nullptr, 0, &hCopy))
        return nullptr;
    return Wrap(hCopy);
}

bool DigestHashData(DIGEST_HASH* pHash, const void* pData, size_t nLen)
{
    // CryptHashData takes a 32-bit length: larger buffers go in pieces.
    const auto* p = static_cast<const BYTE*>(pData);
    do {
        const DWORD n = nLen > UINT_MAX ? UINT_MAX : static_cast<DWORD>(nLen);
        if (!CryptHashData(pHash->hHash, p, n, 0))
            return false;
        p += n;
        nLen -= n;
    } while (nLen != 0);
    return true;
}

bool DigestHashFinish(DIGEST_HASH* pHash, uint8_t* abOut, uint32_t nSize)
{
    // A larger digest fails with ERROR_MORE_DATA, a smaller one comes back short.
    DWORD dwLen = nSize;
    return CryptGetHashParam(pHash->hHash, HP_HASHVAL, abOut, &dwLen, 0) && dwLen == nSize;
}

void DigestHashDestroy(DIGEST_HASH* pHash)
{
    if (pHash == nullptr)
        return;
    CryptDestroyHash(pHash->hHash);
    delete pHash;
}
