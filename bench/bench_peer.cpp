/*
 * Carries out the upload, copy, command and discovery exchanges as blocking functions that share
 * no state: each opens its own sockets, binds them to the given local address and walks through
 * its steps in order. The upload reads its file through CFile, first for the digest and then again
 * block by block. The segment must have been reserved before it is asked for addresses, and the
 * temporary folder with its images lasts as long as its object.
 */
#include "bench/bench_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "discovery/discovery.h"
#include "net/socket.h"
#include "update/upload.h"

namespace {

// Host numbers within a /24 block: units start right after the PC, so 252 of them fill 3 to 254.
constexpr int FIRST_UNIT_HOST = 3;
constexpr int PC_HOST = 2;

constexpr int CLOSING_SIZE = 2;              // the unit's closing answer
constexpr size_t DIGEST_CHUNK = 64 * 1024;
constexpr size_t COPY_CHUNK = 256 * 1024;
constexpr size_t COMMAND_ANSWER_PIECE = 4096;

// Owns the descriptor, which is why copying is ruled out: two owners would close it twice. A
// failed open leaves -1, so callers check Fd() before they read.
class CFile {
public:
    explicit CFile(const char* pszPath) : m_fd(open(pszPath, O_RDONLY | O_CLOEXEC)) {}
    ~CFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    int Fd() const { return m_fd; }

    // Exactly nLen bytes at nOffset unless the file ends first; the count read.
    size_t ReadAt(uint8_t* p, size_t nLen, off_t nOffset) const
    {
        size_t nDone = 0;
        while (nDone < nLen) {
            // pread takes its offset explicitly, so the digest pass does not move a file position
            // that the later block reads would depend on. Short reads continue where they stopped,
            // and an interrupted call is repeated.
            ssize_t n = pread(m_fd, p + nDone, nLen - nDone, nOffset + static_cast<off_t>(nDone));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            nDone += static_cast<size_t>(n);
        }
        return nDone;
    }

private:
    int m_fd;
};

// Reads the file in chunks, so its size does not decide the memory used, and writes the digest as
// lower-case hex. *pHex is touched only once the digest has succeeded.
bool Md5HexOfFile(const CFile& file, int64_t nSize, std::string* pHex)
{
    EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
    if (pCtx == nullptr)
        return false;
    bool bOk = EVP_DigestInit_ex(pCtx, EVP_md5(), nullptr) == 1;
    std::vector<uint8_t> buf(DIGEST_CHUNK);
    for (int64_t nAt = 0; bOk && nAt < nSize;) {
        size_t n = file.ReadAt(buf.data(), buf.size(), static_cast<off_t>(nAt));
        if (n == 0)
            break;
        bOk = EVP_DigestUpdate(pCtx, buf.data(), n) == 1;
        nAt += static_cast<int64_t>(n);
    }
    unsigned char ab[EVP_MAX_MD_SIZE];
    unsigned int nLen = 0;
    // bOk carries an earlier failure past this call, so the context is freed on a single path
    // whatever happened.
    bOk = bOk && EVP_DigestFinal_ex(pCtx, ab, &nLen) == 1;
    EVP_MD_CTX_free(pCtx);
    if (!bOk)
        return false;
    static const char kDigits[] = "0123456789abcdef";
    pHex->clear();
    for (unsigned int i = 0; i < nLen; ++i) {
        // High half first: the byte 0x3F becomes "3f".
        pHex->push_back(kDigits[ab[i] >> 4]);
        pHex->push_back(kDigits[ab[i] & 0x0F]);
    }
    return true;
}

// A send may take only part of the data, so the rest is offered again until nothing is left.
bool SendAll(const CSocket& s, const uint8_t* p, size_t nLen)
{
    while (nLen > 0) {
        ssize_t n = SockSend(s, p, nLen);
        if (n <= 0)
            return false;
        p += n;
        nLen -= static_cast<size_t>(n);
    }
    return true;
}

// Turns the last socket error into a return value that is never 0, since 0 means success to the
// callers. It has to run before another socket call can replace the error; in a return statement
// it is evaluated before the local sockets are destroyed.
int Failed()
{
    int n = SockLastError();
    return n != 0 ? n : -1;
}

} // namespace

bool CBenchSegment::Reserve(int nUnits)
{
    // Rounds up: 252 units need one block, 253 need two. Even without units one block is reserved,
    // because the PC's address comes from it.
    const int nBlocks = nUnits <= 0 ? 1 : (nUnits + UNITS_PER_BLOCK - 1) / UNITS_PER_BLOCK;
    m_blocks.clear();
    for (int i = 0; i < nBlocks; ++i) {
        CAddressBlock block;
        if (!block.Reserve())
            return false;
        m_blocks.push_back(std::move(block));
    }
    return true;
}

// Needs an earlier successful Reserve; front() on an empty vector is undefined.
std::string CBenchSegment::Pc() const
{
    return m_blocks.front().Address(PC_HOST);
}

std::string CBenchSegment::Unit(int nIndex) const
{
    // Index 251 is host 254 of the first block, and index 252 is host 3 of the second. The index
    // must lie within the units reserved.
    return m_blocks[static_cast<size_t>(nIndex / UNITS_PER_BLOCK)].Address(FIRST_UNIT_HOST + nIndex % UNITS_PER_BLOCK);
}

CBenchDir::CBenchDir()
{
    const char* pszTmp = std::getenv("TMPDIR");
    // TMPDIR counts only as an absolute path. mkdtemp replaces the X characters in place, hence
    // the writable string; if it fails, m_path stays empty and Valid() reports it.
    std::string templ = std::string(pszTmp != nullptr && pszTmp[0] == '/' ? pszTmp : "/tmp") + "/quivo-bench-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr)
        m_path = templ;
}

CBenchDir::~CBenchDir()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ec);
}

std::string CBenchDir::WriteImage(const std::string& name, size_t nSize) const
{
    const std::string path = m_path + "/" + name;
    std::vector<uint8_t> bytes(nSize);
    // A xorshift generator with a fixed start, so each run writes the same bytes for a given size.
    // The start must not be 0, because shifts and XORs would then yield nothing but zeros.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < nSize; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<uint8_t>(x);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::string();
    size_t nDone = 0;
    while (nDone < nSize) {
        ssize_t n = write(fd, bytes.data() + nDone, nSize - nDone);
        if (n <= 0)
            break;
        nDone += static_cast<size_t>(n);
    }
    close(fd);
    // An incomplete write yields the empty path; the partial file remains until the folder is
    // removed.
    return nDone == nSize ? path : std::string();
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* pBytes)
{
    CFile file(path.c_str());
    struct stat st {};
    if (file.Fd() < 0 || fstat(file.Fd(), &st) != 0)
        return false;
    pBytes->resize(static_cast<size_t>(st.st_size));
    // A file that has shrunk since fstat gives a short count and so false, with *pBytes already
    // resized.
    return file.ReadAt(pBytes->data(), pBytes->size(), 0) == pBytes->size();
}

int MinimalStopAndWait(const char* pszUnit, const char* pszLocal, uint16_t wUpdatePort, const char* pszPath)
{
    CFile file(pszPath);
    struct stat st {};
    if (file.Fd() < 0 || fstat(file.Fd(), &st) != 0 || st.st_size <= 0)
        return -1;
    const int64_t nSize = st.st_size;
    std::string md5;
    if (!Md5HexOfFile(file, nSize, &md5))
        return -1;

    // The listener must be bound and listening before the invitation goes out: the invitation
    // carries its port, and the unit connects back to it.
    CSocket listener = CSocket::Create(SOCK_STREAM);
    uint16_t wPort = 0;
    if (!listener.Valid() || SockBind(listener, pszLocal, 0) != 0 || SockLocalPort(listener, &wPort) != 0 ||
        SockListen(listener, 1) != 0)
        return Failed();

    CSocket udp = CSocket::Create(SOCK_DGRAM);
    sockaddr_in unit{};
    if (!udp.Valid() || SockBind(udp, pszLocal, 0) != 0 || !MakeSockAddr(pszUnit, wUpdatePort, &unit))
        return Failed();
    // For a 2500-byte file and port 40000 the line reads "0 40000 2500 ", then the 32 hex digits
    // and a line feed.
    const std::string invitation =
        "0 " + std::to_string(wPort) + " " + std::to_string(nSize) + " " + md5 + "\n";
    if (SockSendTo(udp, invitation.data(), invitation.size(), unit) < 0)
        return Failed();
    // Zeroed and read with one byte to spare, so the answer stays terminated for the comparison.
    char szAnswer[64] = {};
    sockaddr_in from{};
    if (SockWaitReadable(udp, UPLOAD_ANSWER_TIMEOUT_MS) != 1 ||
        SockRecvFrom(udp, szAnswer, sizeof(szAnswer) - 1, &from) < 2 || std::strncmp(szAnswer, "OK", 2) != 0)
        return -1;

    if (SockWaitReadable(listener, UPLOAD_CONNECT_WAIT_MS) != 1)
        return -1;
    CSocket connection;
    if (SockAccept(listener, &connection) != 0)
        return Failed();

    uint8_t abBlock[UPLOAD_BLOCK_SIZE];
    char abAck[16];
    for (int64_t nAt = 0; nAt < nSize;) {
        // The last block is whatever remains: with blocks of 1024, a 2500-byte file goes out as
        // 1024, 1024 and 452.
        const size_t nBlock = static_cast<size_t>(nSize - nAt < UPLOAD_BLOCK_SIZE ? nSize - nAt : UPLOAD_BLOCK_SIZE);
        if (file.ReadAt(abBlock, nBlock, static_cast<off_t>(nAt)) != nBlock)
            return -1;
        if (!SendAll(connection, abBlock, nBlock))
            return Failed();
        // Asks for no more than the digits of the block size, 4 for 1024 and 3 for 452, so a
        // closing answer that arrives together with the last acknowledgement stays in the stream
        // for the read after the loop.
        if (SockRecv(connection, abAck, std::to_string(nBlock).size()) < 0)
            return Failed();
        nAt += static_cast<int64_t>(nBlock);
    }
    // The unit sends its last acknowledgement and the closing answer back to back;
    // if its stack holds the second until the first is acknowledged (Nagle), our
    // delayed acknowledgement would cost 40 ms or more. Acknowledge at once instead.
    SockSetQuickAck(connection);
    if (SockRecv(connection, abAck, CLOSING_SIZE) < 0)
        return Failed();
    return 0;
}

// Sends from this thread while a second one receives, since a single blocking thread could stall
// once the socket buffers were full.
int PlainTcpCopy(const char* pszLocal, const char* pszPeer, const std::vector<uint8_t>& bytes)
{
    CSocket listener = CSocket::Create(SOCK_STREAM);
    uint16_t wPort = 0;
    if (!listener.Valid() || SockBind(listener, pszPeer, 0) != 0 || SockLocalPort(listener, &wPort) != 0 ||
        SockListen(listener, 1) != 0)
        return Failed();

    // The receiver takes everything, then says so with one byte.
    int nReceiverResult = -1;
    std::thread receiver([&] {
        CSocket s;
        if (SockAccept(listener, &s) != 0)
            return;
        std::vector<uint8_t> buf(COPY_CHUNK);
        size_t nGot = 0;
        while (nGot < bytes.size()) {
            ssize_t n = SockRecv(s, buf.data(), buf.size());
            if (n <= 0)
                return;
            nGot += static_cast<size_t>(n);
        }
        const uint8_t byDone = 1;
        nReceiverResult = SockSend(s, &byDone, 1) == 1 ? 0 : -1;
    });

    int rc = -1;
    {
        CSocket s = CSocket::Create(SOCK_STREAM);
        sockaddr_in to{};
        if (s.Valid() && SockBind(s, pszLocal, 0) == 0 && MakeSockAddr(pszPeer, wPort, &to) &&
            SockConnect(s, to) == 0 && SendAll(s, bytes.data(), bytes.size())) {
            // Waiting for this byte makes the copy end when the receiver has the data, not when
            // the last send has merely been buffered.
            uint8_t byDone = 0;
            rc = SockRecv(s, &byDone, 1) == 1 ? 0 : Failed();
        } else {
            // The error is fetched before the shutdown, which could otherwise overwrite it.
            rc = Failed();
            // Unblocks the receiver's accept if the connection never came.
            SockShutdownBoth(listener);
        }
    }
    // The thread uses listener, bytes and nReceiverResult by reference, so it must have ended
    // before the result is read or the function returns.
    receiver.join();
    return rc == 0 ? nReceiverResult : rc;
}

int MinimalCommand(const char* pszLocal, const char* pszUnit, uint16_t wPort, const char* pszCommand, int nLineFeeds)
{
    CSocket s = CSocket::Create(SOCK_STREAM);
    sockaddr_in to{};
    if (!s.Valid() || SockBind(s, pszLocal, 0) != 0 || !MakeSockAddr(pszUnit, wPort, &to) || SockConnect(s, to) != 0)
        return Failed();
    // The extra byte is the string's terminating zero, which belongs to the command.
    if (!SendAll(s, reinterpret_cast<const uint8_t*>(pszCommand), std::strlen(pszCommand) + 1))
        return Failed();
    std::string answer;
    char buf[COMMAND_ANSWER_PIECE];
    for (;;) {
        ssize_t n = SockRecv(s, buf, sizeof(buf));
        if (n <= 0)
            return -1;
        answer.append(buf, static_cast<size_t>(n));
        // Tests the whole answer gathered so far, not just the last piece, because a receive may
        // split it anywhere, even inside "END". A connection that ends before the answer is
        // complete gives -1.
        const bool bDone = nLineFeeds > 0
                               ? std::count(answer.begin(), answer.end(), '\n') >= nLineFeeds
                               : answer.size() >= 5 && answer.compare(answer.size() - 3, 3, "END") == 0;
        if (bDone)
            return 0;
    }
}

int MinimalDiscovery(const char* pszLocal, const char* pszBroadcast, uint16_t wPort)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    sockaddr_in to{};
    if (!s.Valid() || SockBind(s, pszLocal, 0) != 0 || SockSetBroadcast(s, true) != 0 ||
        !MakeSockAddr(pszBroadcast, wPort, &to))
        return -1;
    // Two bare characters without a terminating zero.
    const uint8_t abRequest[] = {'L', 'N'};
    SockSendTo(s, abRequest, sizeof(abRequest), to);
    int nCount = 0;
    for (;;) {
        // The wait starts afresh after each datagram. One that is not counted leaves nCount as it
        // is, so before the first valid reply the longer wait still applies.
        int rc = SockWaitReadable(s, nCount == 0 ? DISCOVERY_FIRST_WAIT_MS : DISCOVERY_NEXT_WAIT_MS);
        if (rc < 0)
            return -1;
        if (rc == 0)
            return nCount;
        // One byte more than a reply, so that an oversized datagram returns a different length and
        // is not counted as a valid one.
        uint8_t abReply[DISCOVERY_REPLY_SIZE + 1];
        sockaddr_in from{};
        if (SockRecvFrom(s, abReply, sizeof(abReply), &from) == DISCOVERY_REPLY_SIZE && abReply[8] == '_')
            ++nCount;
    }
}
