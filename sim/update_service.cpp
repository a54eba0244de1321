#include "sim/update_service.h"


#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "net/socket.h"
#include "sim/unit_digest.h"

namespace {

constexpr size_t DATAGRAM_MAX = 2048;
constexpr int BLOCK_SIZE = 1024;
constexpr size_t RECV_CHUNK = 64 * 1024;
constexpr int MD5_NONCE_LENGTH = 32;
constexpr int SHA256_NONCE_LENGTH = 64;
constexpr int PBKDF2_ITERATIONS = 10000;
constexpr const char* AUTH_REPLY_HEAD = "200 ";
constexpr const char* ANSWER_OK = "OK";
constexpr const char* ANSWER_FAIL = "FAIL";
constexpr const char* CLOSING_ANSWER = "OK";
// How long the unit waits on the PC before it gives a connection up.
constexpr int PC_SILENCE_MS = 60000;
constexpr int PC_CLOSE_WAIT_MS = 10000;
constexpr int FOREIGN_CLOSE_WAIT_MS = 8000;
constexpr int CONNECT_WAIT_MS = 5000;
// The decoy's datagram goes first; the unit's own follows this much later.
constexpr int DECOY_LEAD_MS = 20;
constexpr int TRICKLE_MS = 100;

std::string RandomHex(int nLength)
{
    static thread_local std::mt19937_64 s_rng{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < nLength; ++i)
        s += kDigits[s_rng() & 0x0F];
    return s;
}

// The acknowledgement a unit sends for a block: the decimal count it received.
std::string AckFor(int nBytes)
{
    return std::to_string(nBytes);
}

struct INVITATION {
    sockaddr_in saPeer{};                 // where the invitation came from
    uint16_t wPort = 0;                   // the PC's listener
    int64_t nSize = 0;
    std::string strMd5;
};

bool ParseInvitation(const std::string& text, const sockaddr_in& from, INVITATION* pInv)
{
    int nCommand = -1;
    int nPort = -1;
    long long nSize = -1;
    char szMd5[64] = {};
    int nUsed = 0;
    if (std::sscanf(text.c_str(), "%d %d %lld %40s%n", &nCommand, &nPort, &nSize, szMd5, &nUsed) != 4)
        return false;
    if (nCommand != 0 || nPort <= 0 || nPort > 65535 || nSize < 0 || text.substr(static_cast<size_t>(nUsed)) != "\n")
        return false;
    pInv->saPeer = from;
    pInv->wPort = static_cast<uint16_t>(nPort);
    pInv->nSize = nSize;
    pInv->strMd5 = szMd5;
    return true;
}

} // namespace

std::string SimExpectedResponse(const std::string& password, const std::string& nonce,
                                const std::string& clientNonce, std::string* pScheme)
{
    if (nonce.size() == MD5_NONCE_LENGTH) {
        if (pScheme != nullptr)
            *pScheme = "MD5";
        const std::string passwordDigest = UnitMd5Hex(password);
        return UnitMd5Hex(passwordDigest + ":" + nonce + ":" + clientNonce);
    }
    if (pScheme != nullptr)
        *pScheme = "SHA-256";
    const std::string derived = UnitPbkdf2Hex(UnitSha256Hex(password), nonce + ":" + clientNonce, PBKDF2_ITERATIONS);
    return UnitSha256Hex(derived + ":" + nonce + ":" + clientNonce);
}

struct CUpdateService::STATE {
    std::string strAddr;
    SIM_UPDATE_CONFIG config;
    std::function<void(const std::vector<uint8_t>&, const std::string&)> onImage;
    CSocket udp;
    uint16_t wPort = 0;
    CWakeUp wake;                         // signalled once Stop has begun
    std::atomic<bool> bStop{false};
    std::thread udpThread;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    SIM_UPDATE_RECORD record;
    struct TRANSFER {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> pDone;
    };
    std::vector<TRANSFER> transfers;
    int nSessions = 0;                    // transfers started and not yet ended

    // The challenge waiting for its reply, and the invitation it belongs to.
    bool bChallengePending = false;
    std::string strPendingNonce;
    INVITATION pending;

    // Sleeps, or returns false at once when the service stops.
    bool Pause(int nMs) const
    {
        if (nMs <= 0)
            return !bStop.load();
        SockWaitAny(nullptr, 0, &wake, nMs);
        return !bStop.load();
    }

    // Waits until the socket is readable (or writable): 1 ready, 0 time-out, -1 stopping.
    int Wait(const CSocket& s, int nMs, bool bWrite = false) const
    {
        SOCK_WAIT item{&s, bWrite};
        const int rc = SockWaitAny(&item, 1, &wake, nMs);
        if (bStop.load() || rc < 0)
            return -1;
        return rc == 0 ? 0 : 1;
    }

    void SendDatagram(const std::string& text, const sockaddr_in& to)
    {
        if (!config.strDecoyAddr.empty()) {
            CSocket decoy = CSocket::Create(SOCK_DGRAM);
            const std::string decoyText = config.strDecoyAnswer.empty() ? ANSWER_OK : config.strDecoyAnswer;
            if (decoy.Valid() && SockBind(decoy, config.strDecoyAddr.c_str(), 0) == 0)
                SockSendTo(decoy, decoyText.data(), decoyText.size(), to);
            Pause(DECOY_LEAD_MS);
        }
        if (!Pause(config.nSlowMs))
            return;
        SockSendTo(udp, text.data(), text.size(), to);
    }

    void UdpLoop();
    void OnInvitation(const INVITATION& inv);
    void OnAuthReply(const std::string& text, const sockaddr_in& from);
    void StartTransfer(const INVITATION& inv);
    void Transfer(INVITATION inv);
    bool ConnectTo(const std::string& from, const INVITATION& inv, CSocket* pSocket) const;
    void ForeignConnection(const INVITATION& inv);
    void ResetAtConnect(const INVITATION& inv);
    void EndTransfer(std::vector<uint8_t> image, const INVITATION& inv, SIM_CLOSE eClose, bool bComplete);
    SIM_CLOSE WaitForPcClose(const CSocket& s, int nMs) const;

    // Only the datagram thread starts transfers, so a free place seen here is still free when it starts one.
    bool SessionsFull() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return nSessions >= SIM_UPLOAD_SESSION_LIMIT;
    }
    bool SendText(const CSocket& s, const std::string& text) const;
    bool SendAck(const CSocket& s, int nBytes) const;
    std::string AllAnswers(const INVITATION& inv) const;
    void AnswersFirst(const INVITATION& inv);
    void WindowShut(const CSocket& s, const INVITATION& inv);
};

void CUpdateService::STATE::UdpLoop()
{
    std::vector<char> buf(DATAGRAM_MAX);
    while (!bStop.load()) {
        if (Wait(udp, -1) <= 0)
            continue;
        sockaddr_in from{};
        ssize_t n = SockRecvFrom(udp, buf.data(), buf.size(), &from);
        if (n < 0)
            continue;
        const std::string text(buf.data(), static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex);
            record.datagrams.push_back(text);
            if (record.datagrams.size() > SIM_RECORD_LIMIT) {
                record.datagrams.erase(record.datagrams.begin());
                record.qwDatagramsDropped++;
            }
        }
        INVITATION inv;
        if (ParseInvitation(text, from, &inv)) {
            OnInvitation(inv);
        } else if (text.rfind(AUTH_REPLY_HEAD, 0) == 0) {
            OnAuthReply(text, from);
        }
        // Anything else is not for this service; a unit ignores it.
    }
}

void CUpdateService::STATE::OnInvitation(const INVITATION& inv)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        char sz[16];
        AddrToText(inv.saPeer.sin_addr.s_addr, sz);
        record.strPeerAddr = sz;
        record.wPeerPort = ntohs(inv.saPeer.sin_port);
    }
    if (config.onInvitation)
        config.onInvitation();
    // An image the unit could not hold is refused before anything else: it is never buffered.
    if (inv.nSize > SIM_IMAGE_LIMIT) {
        if (config.eFault != SIM_UPDATE_SILENT)
            SendDatagram(SIM_ANSWER_TOO_BIG, inv.saPeer);
        return;
    }
    if (config.eFault == SIM_UPDATE_RESET_AT_CONNECT)
        ResetAtConnect(inv);
    if (config.eFault == SIM_UPDATE_SILENT)
        return;

    std::string answer;
    if (!config.strAnswer.empty()) {
        answer = config.strAnswer;
    } else if (config.eFault == SIM_UPDATE_BAD_ANSWER) {
        answer = config.strBadAnswer;
    } else if (config.eAuth == SIM_AUTH_NONE) {
        answer = ANSWER_OK;
    } else {
        std::string nonce = config.strNonce;
        if (nonce.empty())
            nonce = RandomHex(config.eAuth == SIM_AUTH_MD5 ? MD5_NONCE_LENGTH : SHA256_NONCE_LENGTH);
        answer = "AUTH " + nonce;
    }

    // A challenge too: only the accepted reply to the one pending challenge starts a
    // transfer, so a place free now is still free then.
    if ((answer.rfind(ANSWER_OK, 0) == 0 || answer.rfind("AUTH", 0) == 0) && SessionsFull())
        answer = SIM_ANSWER_BUSY;
    if (answer.rfind("AUTH", 0) == 0) {
        // The nonce as the PC takes it: from the sixth character, the fifth unexamined.
        bChallengePending = true;
        strPendingNonce = answer.size() > 5 ? answer.substr(5) : std::string();
        pending = inv;
    }
    SendDatagram(answer, inv.saPeer);
    if (answer.rfind(ANSWER_OK, 0) == 0)
        StartTransfer(inv);
}

void CUpdateService::STATE::OnAuthReply(const std::string& text, const sockaddr_in& from)
{
    if (!bChallengePending)
        return;
    // "200 <client nonce> <response>\n"
    std::string clientNonce;
    std::string response;
    bool bWellFormed = false;
    if (text.size() > 5 && text.back() == '\n') {
        const std::string body = text.substr(4, text.size() - 5);
        const size_t nSpace = body.find(' ');
        if (nSpace != std::string::npos) {
            clientNonce = body.substr(0, nSpace);
            response = body.substr(nSpace + 1);
            bWellFormed = true;
        }
    }
    std::string scheme;
    const std::string expected = SimExpectedResponse(config.strPassword, strPendingNonce, clientNonce, &scheme);
    const bool bAccepted = bWellFormed && !expected.empty() && response == expected &&
                           config.eFault != SIM_UPDATE_REFUSE_AUTH;
    {
        std::lock_guard<std::mutex> lock(mutex);
        record.strAuthScheme = scheme;
        (bAccepted ? record.nAuthAccepted : record.nAuthRefused)++;
    }
    bChallengePending = false;
    if (config.eFault == SIM_UPDATE_SILENT_AFTER_REPLY)
        return;
    const std::string accepted = config.strAuthResult.empty() ? ANSWER_OK : config.strAuthResult;
    SendDatagram(bAccepted ? accepted : ANSWER_FAIL, from);
    if (bAccepted)
        StartTransfer(pending);
}

void CUpdateService::STATE::StartTransfer(const INVITATION& inv)
{
    if (config.eFault == SIM_UPDATE_NEVER_CONNECT || config.eFault == SIM_UPDATE_RESET_AT_CONNECT)
        return;
    // Finished transfers are joined here, so that a long-running simulator does not collect threads.
    std::vector<TRANSFER> finished;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = transfers.begin(); it != transfers.end();) {
        if (it->pDone->load()) {
            finished.push_back(std::move(*it));
            it = transfers.erase(it);
        } else {
            ++it;
        }
    }
    for (TRANSFER& t : finished)
        t.thread.join();
    nSessions++;
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    transfers.push_back({std::thread([this, inv, pDone] {
                             Transfer(inv);
                             {
                                 std::lock_guard<std::mutex> sessionLock(mutex);
                                 nSessions--;
                                 cv.notify_all();
                             }
                             pDone->store(true);
                         }),
                         pDone});
}

bool CUpdateService::STATE::ConnectTo(const std::string& from, const INVITATION& inv, CSocket* pSocket) const
{
    CSocket s = CSocket::Create(SOCK_STREAM);
    if (!s.Valid() || SockBind(s, from.c_str(), 0) != 0 || SockSetNonBlocking(s, true) != 0)
        return false;
    if (config.nReceiveBufferBytes > 0)
        SockSetRecvBuffer(s, config.nReceiveBufferBytes);
    sockaddr_in to = inv.saPeer;
    to.sin_port = htons(inv.wPort);
    // Non-blocking, so that a PC whose listener does not take the connection never holds Stop.
    int rc = SockConnect(s, to);
    if (rc == WSAEWOULDBLOCK) {
        if (Wait(s, CONNECT_WAIT_MS, true) <= 0)
            return false;
        rc = SockPendingError(s);
    }
    if (rc != 0 || SockSetNonBlocking(s, false) != 0)
        return false;
    *pSocket = std::move(s);
    return true;
}

void CUpdateService::STATE::ResetAtConnect(const INVITATION& inv)
{
    CSocket s;
    if (!ConnectTo(strAddr, inv, &s))
        return;
    SockSetResetOnClose(s);
    s.Close();
}

void CUpdateService::STATE::ForeignConnection(const INVITATION& inv)
{
    CSocket s;
    if (!ConnectTo(config.strForeignAddr, inv, &s))
        return;
    int nBytes = 0;
    bool bClosed = false;
    char buf[RECV_CHUNK / 16];
    const uint64_t qwDeadline = TickCountMs() + FOREIGN_CLOSE_WAIT_MS;
    while (!bClosed) {
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwDeadline || Wait(s, static_cast<int>(qwDeadline - qwNow)) <= 0)
            break;
        ssize_t n = SockRecvNow(s, buf, sizeof(buf));
        if (n > 0)
            nBytes += static_cast<int>(n);
        else if (n == 0 || SockLastError() != WSAEWOULDBLOCK)
            bClosed = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    record.nForeignBytes = nBytes;
    record.bForeignClosedByPc = bClosed;
}

SIM_CLOSE CUpdateService::STATE::WaitForPcClose(const CSocket& s, int nMs) const
{
    char buf[256];
    const uint64_t qwDeadline = TickCountMs() + static_cast<uint64_t>(nMs);
    for (;;) {
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwDeadline)
            return SIM_CLOSE_TIMEOUT;
        int rc = Wait(s, static_cast<int>(qwDeadline - qwNow));
        if (rc < 0)
            return SIM_CLOSE_NONE;
        if (rc == 0)
            return SIM_CLOSE_TIMEOUT;
        ssize_t n = SockRecvNow(s, buf, sizeof(buf));
        if (n == 0)
            return SIM_CLOSE_ORDERLY;
        if (n < 0 && (SockLastError() == WSAECONNRESET || SockLastError() == WSAECONNABORTED))
            return SIM_CLOSE_RESET;
        // Stray bytes after the image are not expected; keep waiting for the close.
    }
}

// Sends the whole text unless the PC resets or the service stops: a PC that
// does not read must not hold Stop.
bool CUpdateService::STATE::SendText(const CSocket& s, const std::string& text) const
{
    size_t nDone = 0;
    while (nDone < text.size()) {
        const ssize_t n = SockSendNow(s, text.data() + nDone, text.size() - nDone);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && SockLastError() != WSAEWOULDBLOCK)
            return false;
        if (Wait(s, PC_SILENCE_MS, true) <= 0)
            return false;
    }
    return true;
}

// The acknowledgement of a block: its size in digits, or the configured text,
// in one write or in two.
bool CUpdateService::STATE::SendAck(const CSocket& s, int nBytes) const
{
    const std::string ack = config.strAck.empty() ? AckFor(nBytes) : config.strAck;
    const size_t nPieces = std::min(ack.size(), static_cast<size_t>(std::max(config.nAckPieces, 1)));
    if (config.nAckSplitMs <= 0 || nPieces < 2)
        return SendText(s, ack);
    // As even as they come: "1024" in two pieces is "10" and "24", in four one byte each.
    size_t nDone = 0;
    for (size_t k = 0; k < nPieces; ++k) {
        const size_t nEnd = ack.size() * (k + 1) / nPieces;
        if ((k > 0 && !Pause(config.nAckSplitMs)) || !SendText(s, ack.substr(nDone, nEnd - nDone)))
            return false;
        nDone = nEnd;
    }
    return true;
}

void CUpdateService::STATE::EndTransfer(std::vector<uint8_t> image, const INVITATION& inv, SIM_CLOSE eClose,
                                        bool bComplete)
{
    bool bOk = false;
    std::string md5Hex;
    if (bComplete && static_cast<int64_t>(image.size()) == inv.nSize) {
        md5Hex = UnitMd5Hex(std::string(reinterpret_cast<const char*>(image.data()), image.size()));
        bOk = md5Hex == inv.strMd5;
    }
    if (bOk && onImage)
        onImage(image, md5Hex);
    std::lock_guard<std::mutex> lock(mutex);
    record.image = std::move(image);
    record.bImageOk = bOk;
    if (bOk)
        record.nImages++;
    record.eClose = eClose;
    record.nTransfers++;
    cv.notify_all();
}

// Every acknowledgement the image takes and the closing answer, as one text.
std::string CUpdateService::STATE::AllAnswers(const INVITATION& inv) const
{
    std::string all;
    for (int64_t nLeft = inv.nSize; nLeft > 0; nLeft -= BLOCK_SIZE) {
        const int nBlock = static_cast<int>(nLeft < BLOCK_SIZE ? nLeft : BLOCK_SIZE);
        all += config.strAck.empty() ? AckFor(nBlock) : config.strAck;
    }
    return all + (config.strClosing.empty() ? CLOSING_ANSWER : config.strClosing);
}

// The answers are sent with the connection itself, so that they are at the PC
// before it can send a block; then the unit closes with nothing read.
void CUpdateService::STATE::AnswersFirst(const INVITATION& inv)
{
    CSocket s = CSocket::Create(SOCK_STREAM);
    sockaddr_in to = inv.saPeer;
    to.sin_port = htons(inv.wPort);
    const std::string all = AllAnswers(inv);
    if (s.Valid() && SockBind(s, strAddr.c_str(), 0) == 0) {
        SockSetSendTimeout(s, CONNECT_WAIT_MS);
        if (SockConnectAndSend(s, to, all.data(), all.size()) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            record.strConnectedFrom = strAddr;
            record.blockSizes.clear();
        }
    }
    s.Close();
    EndTransfer({}, inv, SIM_CLOSE_NONE, false);
}

// Never reads: the acknowledgements come on a timer, then the closing answer, and
// the connection is held unread until the service stops. A small receive buffer
// shuts its window on the PC's blocks.
void CUpdateService::STATE::WindowShut(const CSocket& s, const INVITATION& inv)
{
    const int nEveryMs = std::max(config.nSlowMs, 1);
    bool bOk = true;
    for (int64_t nLeft = inv.nSize; nLeft > 0 && bOk; nLeft -= BLOCK_SIZE)
        bOk = Pause(nEveryMs) && SendAck(s, static_cast<int>(nLeft < BLOCK_SIZE ? nLeft : BLOCK_SIZE));
    if (bOk)
        SendText(s, config.strClosing.empty() ? CLOSING_ANSWER : config.strClosing);
    // Held unread until the service stops; what the unit received (nothing) is final now.
    {
        std::lock_guard<std::mutex> lock(mutex);
        record.bHolding = true;
    }
    EndTransfer({}, inv, SIM_CLOSE_NONE, false);
    Pause(PC_SILENCE_MS);
    std::lock_guard<std::mutex> lock(mutex);
    record.bHolding = false;
}

void CUpdateService::STATE::Transfer(INVITATION inv)
{
    if (config.eFault == SIM_UPDATE_FOREIGN_FIRST)
        ForeignConnection(inv);
    if (config.eFault == SIM_UPDATE_ANSWERS_FIRST) {
        AnswersFirst(inv);
        return;
    }
    CSocket s;
    if (!ConnectTo(strAddr, inv, &s)) {
        EndTransfer({}, inv, SIM_CLOSE_NONE, false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        record.strConnectedFrom = strAddr;
        record.blockSizes.clear();
    }
    // Pieces of an answer leave as they are written, not when the PC has acknowledged the last one.
    if (config.nAckSplitMs > 0)
        SockSetNoDelay(s, true);
    if (!config.strGreeting.empty())
        SendText(s, config.strGreeting);
    if (config.eFault == SIM_UPDATE_WINDOW_SHUT) {
        WindowShut(s, inv);
        return;
    }

    std::vector<uint8_t> image;
    std::vector<char> buf(RECV_CHUNK);
    int64_t nRemaining = inv.nSize;
    int nBlocks = 0;
    const bool bFaultAtBlock = (config.eFault == SIM_UPDATE_STALL || config.eFault == SIM_UPDATE_RESET) &&
                               !config.bFaultAtClosing;
    auto fault = [&](SIM_CLOSE eIfReset) {
        if (config.eFault == SIM_UPDATE_RESET) {
            SockSetResetOnClose(s);
            s.Close();
            EndTransfer(std::move(image), inv, eIfReset, false);
            return;
        }
        // Stalling: the connection stays open, silent, until the PC gives up or the service stops.
        SIM_CLOSE eClose = WaitForPcClose(s, PC_SILENCE_MS);
        EndTransfer(std::move(image), inv, eClose, false);
    };

    while (nRemaining > 0) {
        // One block: what arrives until the block's size is reached. A PC that does
        // not wait for the acknowledgement shows up as a bigger block here.
        const int64_t nExpected = nRemaining < BLOCK_SIZE ? nRemaining : BLOCK_SIZE;
        int64_t nBurst = 0;
        while (nBurst < nExpected) {
            int rc = Wait(s, PC_SILENCE_MS);
            if (rc <= 0) {
                EndTransfer(std::move(image), inv, rc == 0 ? SIM_CLOSE_TIMEOUT : SIM_CLOSE_NONE, false);
                return;
            }
            const size_t nWant = config.bBlockByBlock ? static_cast<size_t>(nExpected - nBurst) : buf.size();
            ssize_t n = SockRecvNow(s, buf.data(), nWant);
            if (n == 0 || (n < 0 && SockLastError() != WSAEWOULDBLOCK)) {
                EndTransfer(std::move(image), inv, n == 0 ? SIM_CLOSE_ORDERLY : SIM_CLOSE_RESET, false);
                return;
            }
            if (n > 0) {
                image.insert(image.end(), buf.begin(), buf.begin() + n);
                nBurst += n;
            }
        }
        nRemaining -= nBurst;
        ++nBlocks;
        {
            std::lock_guard<std::mutex> lock(mutex);
            record.blockSizes.push_back(static_cast<int>(nBurst));
        }
        if (bFaultAtBlock && nBlocks == config.nFaultAfterBlocks) {
            fault(SIM_CLOSE_NONE);
            return;
        }
        if (config.eFault == SIM_UPDATE_ACK_AHEAD) {
            if (nBlocks == 1) {
                std::string ahead;
                for (int64_t nLeft = inv.nSize; nLeft > 0; nLeft -= BLOCK_SIZE)
                    ahead += AckFor(static_cast<int>(nLeft < BLOCK_SIZE ? nLeft : BLOCK_SIZE));
                SockSend(s, ahead.data(), ahead.size());
            }
            continue;
        }
        if (!Pause(config.nSlowMs))
            break;
        SendAck(s, static_cast<int>(nBurst));
    }
    if (bStop.load()) {
        EndTransfer(std::move(image), inv, SIM_CLOSE_NONE, false);
        return;
    }

    if (config.bFaultAtClosing && (config.eFault == SIM_UPDATE_STALL || config.eFault == SIM_UPDATE_RESET)) {
        fault(SIM_CLOSE_NONE);
        return;
    }
    if (config.eFault == SIM_UPDATE_EMPTY_CLOSING) {
        s.Close();
        EndTransfer(std::move(image), inv, SIM_CLOSE_NONE, true);
        return;
    }
    if (!Pause(config.nSlowMs)) {
        EndTransfer(std::move(image), inv, SIM_CLOSE_NONE, false);
        return;
    }
    std::string closing = config.strClosing.empty() ? CLOSING_ANSWER : config.strClosing;
    if (config.eFault == SIM_UPDATE_ACK_AHEAD)
        closing.append(static_cast<size_t>(config.nAckAheadExtra), 'x');
    if (config.eAfterClosing == SIM_AFTER_RESET) {
        // The closing answer must be on its way before the reset, not held back
        // for the PC's acknowledgement of the last one.
        SockSetNoDelay(s, true);
    }
    SendText(s, closing);
    switch (config.eAfterClosing) {
    case SIM_AFTER_RESET: {
        SockSetResetOnClose(s);
        s.Close();
        EndTransfer(std::move(image), inv, SIM_CLOSE_NONE, true);
        return;
    }
    case SIM_AFTER_CLOSE: {
        // The unit's side ends at once; how the PC then closes its side tells
        // whether it read exactly what was sent.
        SockShutdownSend(s);
        SIM_CLOSE eClose = WaitForPcClose(s, PC_CLOSE_WAIT_MS);
        EndTransfer(std::move(image), inv, eClose, true);
        return;
    }
    case SIM_AFTER_SILENT: {
        // Restarting: the connection stays as it is, unread, until the service stops.
        // What the unit received is final now.
        {
            std::lock_guard<std::mutex> lock(mutex);
            record.bHolding = true;
        }
        EndTransfer(std::move(image), inv, SIM_CLOSE_NONE, true);
        Pause(PC_SILENCE_MS);
        std::lock_guard<std::mutex> lock(mutex);
        record.bHolding = false;
        return;
    }
    case SIM_AFTER_TRICKLE: {
        while (Pause(TRICKLE_MS) && SendText(s, "."))
            ;
        EndTransfer(std::move(image), inv, SIM_CLOSE_NONE, true);
        return;
    }
    default:
        break;
    }
    // The unit restarts once the PC has let go; how it let go tells whether it read
    // exactly what was sent.
    SIM_CLOSE eClose = WaitForPcClose(s, PC_CLOSE_WAIT_MS);
    EndTransfer(std::move(image), inv, eClose, true);
}

CUpdateService::CUpdateService() = default;

CUpdateService::~CUpdateService()
{
    Stop();
}

int CUpdateService::Start(const std::string& addr, uint16_t wPort, const SIM_UPDATE_CONFIG& config,
                          std::function<void(const std::vector<uint8_t>& image, const std::string& md5Hex)> onImage)
{
    Stop();
    m_pState.reset();
    auto pState = std::make_unique<STATE>();
    pState->strAddr = addr;
    pState->config = config;
    pState->onImage = std::move(onImage);
    if (int rc = pState->wake.Open(); rc != 0)
        return rc;
    pState->udp = CSocket::Create(SOCK_DGRAM);
    if (!pState->udp.Valid())
        return SockLastError();
    if (int rc = SockBind(pState->udp, addr.c_str(), wPort); rc != 0)
        return rc;
    if (int rc = SockLocalPort(pState->udp, &pState->wPort); rc != 0)
        return rc;
    // Read only after a wait: a datagram the wait saw and another thread took never blocks the loop.
    if (int rc = SockSetNonBlocking(pState->udp, true); rc != 0)
        return rc;
    pState->udpThread = std::thread(&STATE::UdpLoop, pState.get());
    m_pState = std::move(pState);
    return 0;
}

void CUpdateService::Stop()
{
    if (!m_pState || !m_pState->wake.IsOpen())
        return;
    STATE& st = *m_pState;
    st.bStop.store(true);
    // Every wait of the service polls this descriptor too, so one write wakes them all.
    st.wake.Wake();
    if (st.udpThread.joinable())
        st.udpThread.join();
    std::vector<STATE::TRANSFER> transfers;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        transfers.swap(st.transfers);
    }
    for (STATE::TRANSFER& t : transfers)
        t.thread.join();
    // Everything is closed now; the record stays readable until the next Start.
    st.udp.Close();
    st.wake.Close();
}

uint16_t CUpdateService::Port() const
{
    return m_pState ? m_pState->wPort : 0;
}

SIM_UPDATE_RECORD CUpdateService::Record() const
{
    if (!m_pState)
        return SIM_UPDATE_RECORD{};
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->record;
}

bool CUpdateService::WaitForTransfers(int nCount, int nTimeoutMs) const
{
    if (!m_pState)
        return false;
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    return m_pState->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                 [&] { return m_pState->record.nTransfers >= nCount; });
}

bool CUpdateService::WaitForFreeSession(int nTimeoutMs) const
{
    if (!m_pState)
        return false;
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    return m_pState->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                 [&] { return m_pState->nSessions < SIM_UPLOAD_SESSION_LIMIT; });
}
