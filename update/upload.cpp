#include "update/upload.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "net/socket.h"
#include "platform/file_io.h"
#include "update/auth.h"
#include "update/digest.h"
#include "update/upload_answer.h"

namespace {

constexpr int UPLOAD_COMMAND_FIRMWARE = 0;      // the invitation's command: a firmware image
constexpr size_t CLOSING_ANSWER_MAX = 2;
// While the unit's end is awaited, how often the PC looks whether every byte it
// sent has been acknowledged.
constexpr int UNSENT_POLL_MS = 5;
constexpr std::string_view ANSWER_OK = "OK";     // only these characters are compared
constexpr std::string_view ANSWER_AUTH = "AUTH";
// The invitation carries the size as a signed 32-bit number.
constexpr int64_t IMAGE_SIZE_LIMIT = INT32_MAX;

constexpr const char* LOG_FILE_CHECK = "ファイルチェック: ";
constexpr const char* LOG_ERROR_OPEN = "ERROR: Open\r\n";
constexpr const char* LOG_ERROR_MD5 = "ERROR: getMD5\r\n";
constexpr const char* LOG_LISTENER = "後で使うTCPサーバソケットをここで起動してポート番号を確定しておく必要がある。\r\n";
constexpr const char* LOG_OK = "ok\r\n";
constexpr const char* LOG_DATAGRAM = "UDPで相手にアクセス。ファームウェアを送るぞ告知。\r\n";
constexpr const char* LOG_RECVFROM = "recvfrom: ";
constexpr const char* LOG_ANSWER = "ok.\r\n";
constexpr const char* LOG_NO_RECV = "no-recv.\r\n";
constexpr const char* LOG_NO_RECV_ERROR = "no-recv error.\r\n";
constexpr const char* LOG_ANSWER_OK = "OKが帰ってきたときはそのまま送る。\r\n";
constexpr const char* LOG_ANSWER_NOT_OK =
    "AUTHが帰ってきたときは認証パスワードをエンコードして他にもいろいろやって送る。\r\n";
constexpr const char* LOG_RECV_AUTH = "recv: \"AUTH\"\r\n";
constexpr const char* LOG_AUTHENTICATING = "Authenticating...\r\n";
constexpr const char* LOG_DONE = "done: ";
constexpr const char* LOG_AUTH_OK = "OK\r\n";
constexpr const char* LOG_AUTH_FAIL = "FAIL\r\n";
constexpr const char* LOG_WRITING = "ここから書き込み。\r\n";
constexpr const char* LOG_WAITING = "Waiting for device...\r\n";
constexpr const char* LOG_CONNECTION_REQUEST = "最初に用意していたTCPソケットに対して接続要求が来る。\r\n";
constexpr const char* LOG_NO_PAYLOAD = "要求だけでペイロードはないので注意すること。\r\n";
constexpr const char* LOG_CONNECTED = "接続した。1024バイトずつファームウェアを送信。\r\n";
constexpr const char* LOG_BLOCK = UPLOAD_LOG_BLOCK_MARK;
constexpr const char* LOG_READ_ERROR = "read error.\r\n";
constexpr const char* LOG_FILE_CHANGED = "read error. (the file changed during the upload)\r\n";
constexpr const char* LOG_LINE_END = "\r\n";
constexpr const char* LOG_SENT = "ファームウェアを送信終了。\r\n";
constexpr const char* LOG_CLOSING =
    "OKの文字列がきたら相手はリセットがかかる（文字列の内容は確認してないけど）。\r\n";
constexpr const char* LOG_ALL_DONE = "全終了。\r\n";

// The answer buffer's view of a datagram: a text that ends at the first zero byte.
std::string_view AnswerText(const char* p, size_t n)
{
    return std::string_view(p, strnlen(p, n < ANSWER_MAX ? n : ANSWER_MAX));
}

// The image file, closed on every path.
class CImageFile {
public:
    // Read-only and unshared: on Windows no other program can change it while it is sent.
    bool Open(const char* pszPath)
    {
        m_file = OpenFileUnsharedUtf8(pszPath);
        return m_file != nullptr;
    }
    // Reads exactly nLen bytes unless the file ends first; returns the count read.
    size_t ReadFull(uint8_t* pBuf, size_t nLen) { return std::fread(pBuf, 1, nLen, m_file.get()); }
    void Close() { m_file.reset(); }

private:
    FILE_PTR m_file;
};

class CUpload {
public:
    CUpload(const WRITE_TARGET& target, const char* pszPath, const UPLOAD_SINK& sink,
            const UPLOAD_OPTIONS& options, UPLOAD_REPORT* pReport)
        : m_target(target), m_pszUnitAddr(target.strUnitAddr.c_str()),
          m_pszLocalAddr(target.segment.strLocalAddr.c_str()), m_pszPath(pszPath), m_sink(sink),
          m_options(options), m_report(*pReport)
    {
    }

    int Run();

private:
    void Log(const std::string& text) const
    {
        if (m_sink.log)
            m_sink.log(text);
    }
    void LogUnitText(const std::string& before, const std::string& unitText, const std::string& after) const
    {
        if (m_sink.logUnitText)
            m_sink.logUnitText(before, unitText, after);
        else
            Log(before + unitText + after);
    }
    void Progress(int nPercent) const
    {
        if (m_sink.progress)
            m_sink.progress(nPercent);
    }
    // An ending with a socket error: the line for it, then the number as the result.
    int FailWith(const char* pszPrefix, int nError) const
    {
        Log(pszPrefix + std::to_string(nError) + "\r\n");
        return nError;
    }
    // The error of the call that just failed; a cancelled operation reads as interrupted.
    static int LastError() { return OperationCancelled() ? WSAEINTR : SockLastError(); }

    int ReceiveAnswer(const CSocket& s, int* pnError);
    int WaitForUnit(const CSocket& listener, CSocket* pConnection, int* pnError);
    ssize_t ReadAnswer(const CSocket& connection, size_t nMax, std::string_view expected, int* pnError);
    int FinishConnection(const CSocket& connection, bool bInStep, bool bEnded);
    int ReadToTheUnitsEnd(const CSocket& connection, uint64_t qwDeadline);
    int AwaitDelivery(const CSocket& connection, uint64_t qwDeadline, bool bReset);
    int CheckWhatWasRead(CImageFile* pFile, CMd5Stream* pSent, const uint8_t* pLast, size_t nLast,
                         const uint8_t* abAnnounced);


    const WRITE_TARGET& m_target;
    const char* m_pszUnitAddr;
    const char* m_pszLocalAddr;
    const char* m_pszPath;
    const UPLOAD_SINK& m_sink;
    const UPLOAD_OPTIONS& m_options;
    UPLOAD_REPORT& m_report;
    sockaddr_in m_saUnit{};
    bool m_bUnitAddrValid = false;
    char m_abBuffer[ANSWER_BUFFER_SIZE] = {};
    size_t m_nAnswerLen = 0;                       // bytes of the last answer in m_abBuffer
};

// Waits up to the answer time-out for one datagram from the unit's address into
// the buffer, as text. 1 with an answer, 0 on time-out, -1 on failure (10040
// for an answer longer than the buffer).
int CUpload::ReceiveAnswer(const CSocket& s, int* pnError)
{
    const uint64_t qwDeadline = TickCountMs() + UPLOAD_ANSWER_TIMEOUT_MS;
    for (;;) {
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwDeadline) {
            *pnError = WSAETIMEDOUT;
            return 0;
        }
        int rc = SockWaitReadable(s, static_cast<int>(qwDeadline - qwNow));
        if (rc == 0) {
            *pnError = WSAETIMEDOUT;
            return 0;
        }
        if (rc < 0) {
            *pnError = LastError();
            return -1;
        }
        sockaddr_in from{};
        std::memset(m_abBuffer, 0, sizeof(m_abBuffer));
        bool bCut = false;
        ssize_t n = SockRecvDatagram(s, m_abBuffer, ANSWER_MAX, &from, &bCut);
        if (n < 0) {
            if (SockLastError() == WSAEWOULDBLOCK && !OperationCancelled())
                continue;
            // A closed port answers at once (10054); where the system names the
            // datagram it answered, only one that went to the unit counts.
            if (SockLastError() == WSAECONNRESET && from.sin_addr.s_addr != 0 &&
                (from.sin_addr.s_addr != m_saUnit.sin_addr.s_addr || from.sin_port != m_saUnit.sin_port) &&
                !OperationCancelled())
                continue;
            *pnError = LastError();
            return -1;
        }
        // Only the unit answers; a datagram from any other host is dropped and the wait goes on.
        if (!m_bUnitAddrValid || from.sin_addr.s_addr != m_saUnit.sin_addr.s_addr)
            continue;
        // An answer longer than the buffer is a failed receive, never the part that fit.
        if (bCut) {
            std::memset(m_abBuffer, 0, sizeof(m_abBuffer));
            *pnError = WSAEMSGSIZE;
            return -1;
        }
        m_abBuffer[n] = '\0';
        m_nAnswerLen = static_cast<size_t>(n);
        return 1;
    }
}

// Sleeps in poll until the unit connects from its own address or the deadline
// passes. 1 with a connection, 0 when none came, -1 when the wait failed.
int CUpload::WaitForUnit(const CSocket& listener, CSocket* pConnection, int* pnError)
{
    const uint64_t qwDeadline = TickCountMs() + UPLOAD_CONNECT_WAIT_MS;
    for (;;) {
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwDeadline)
            return 0;
        int rc = SockWaitReadable(listener, static_cast<int>(qwDeadline - qwNow));
        if (rc == 0)
            return 0;
        if (rc < 0) {
            *pnError = LastError();
            return -1;
        }
        sockaddr_in peer{};
        CSocket connection;
        if (const int nAccept = SockAccept(listener, &connection, &peer); nAccept != 0) {
            // A connection that went away before it was taken changes nothing; any other
            // failure would repeat at once, so it ends the wait instead of spinning.
            if ((nAccept == WSAEWOULDBLOCK || nAccept == WSAECONNABORTED) && !OperationCancelled())
                continue;
            *pnError = OperationCancelled() ? static_cast<int>(WSAEINTR) : nAccept;
            return -1;
        }
        // A connection from anybody but the unit gets no data: it is closed here.
        if (peer.sin_addr.s_addr != m_saUnit.sin_addr.s_addr)
            continue;
        *pConnection = std::move(connection);
        return 1;
    }
}

// True when bytes from the unit wait to be read (or the socket cannot tell).
bool BytesWaiting(const CSocket& s)
{
    size_t nBytes = 0;
    return SockReadableBytes(s, &nBytes) != 0 || nBytes > 0;
}

// True when the unit's TCP has acknowledged every byte sent. A unit that read a
// block before it answered did so in the answer itself. Where the system cannot
// tell (WSAEOPNOTSUPP), the unit's end of the connection has to do.
bool AllAcknowledged(const CSocket& s)
{
    size_t nBytes = 0;
    const int rc = SockUnsentBytes(s, &nBytes);
    return rc == WSAEOPNOTSUPP || (rc == 0 && nBytes == 0);
}

// One answer of the unit on the connection (an acknowledgement or the closing
// answer): one receive of at most nMax bytes. A stream keeps no boundaries, so
// when fewer bytes come and they begin the text a unit sends here, the rest of
// the same answer may still be on its way: it is gathered for a short while, as
// long as the bytes go on matching. Any other content is taken as it comes,
// without a wait. The count (0: the unit has ended the stream), or -1 with *pnError.
ssize_t CUpload::ReadAnswer(const CSocket& connection, size_t nMax, std::string_view expected, int* pnError)
{
    auto* pBuf = reinterpret_cast<uint8_t*>(m_abBuffer);
    const ssize_t n = SockRecv(connection, pBuf, nMax);
    if (n < 0 || (n == 0 && OperationCancelled())) {
        *pnError = LastError();
        return -1;
    }
    size_t nHave = static_cast<size_t>(n);
    const auto matching = [&] { return nHave <= expected.size() && std::memcmp(pBuf, expected.data(), nHave) == 0; };
    if (nHave == 0 || nHave >= nMax || !matching())
        return n;
    const uint64_t qwUntil = TickCountMs() + UPLOAD_ANSWER_PIECES_MS;
    while (nHave < nMax && matching()) {
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwUntil)
            break;
        const int rc = SockWaitReadable(connection, static_cast<int>(qwUntil - qwNow));
        if (rc == 0)
            break;
        if (rc < 0) {
            *pnError = LastError();
            return -1;
        }
        const ssize_t nMore = SockRecv(connection, pBuf + nHave, nMax - nHave);
        if (nMore < 0) {
            *pnError = LastError();
            return -1;
        }
        if (nMore == 0)
            break;   // the unit has ended the stream: the next read sees it
        nHave += static_cast<size_t>(nMore);
    }
    return static_cast<ssize_t>(nHave);
}

// Before the last block goes out: the file ends where the invitation said, and
// everything read from it for the unit has the digest the invitation announced.
// A file that another program grew, shrank or rewrote meanwhile ends the upload
// with the file error. 0, or the result to end with.
int CUpload::CheckWhatWasRead(CImageFile* pFile, CMd5Stream* pSent, const uint8_t* pLast, size_t nLast,
                              const uint8_t* abAnnounced)
{
    uint8_t byMore = 0;
    if (pFile->ReadFull(&byMore, 1) != 0) {
        Log(LOG_FILE_CHANGED);
        return RESULT_FILE_ERROR;
    }
    uint8_t abSent[MD5_SIZE];
    if (!pSent->Add(pLast, nLast) || !pSent->Finish(abSent)) {
        Log(LOG_ERROR_MD5);
        return RESULT_INTERNAL_ERROR;
    }
    if (std::memcmp(abSent, abAnnounced, MD5_SIZE) != 0) {
        Log(LOG_FILE_CHANGED);
        return RESULT_FILE_ERROR;
    }
    return 0;
}

// Ends the connection after the closing answer; 0, or the error to end with.
// In step, the unit has read every block before it answered, and sends nothing
// after its closing answer: it ends the connection, or stays silent. A byte that
// still comes shows that the "closing answer" was part of an acknowledgement.
// Out of step, a close with bytes unread would reset the connection and destroy
// what the unit has not read yet, so the PC stops sending and reads to the
// unit's end first. Either way, 0 needs the unit's TCP to have taken every byte.
int CUpload::FinishConnection(const CSocket& connection, bool bInStep, bool bEnded)
{
    const uint64_t qwDeadline = TickCountMs() + static_cast<uint64_t>(m_options.nConnectionReadTimeoutMs);
    bool bReset = false;
    if (bInStep && !bEnded) {
        const uint64_t qwQuietUntil = TickCountMs() + UPLOAD_AFTER_CLOSING_MS;
        for (;;) {
            const uint64_t qwNow = TickCountMs();
            if (qwNow >= qwQuietUntil)
                break;
            const int rc = SockWaitReadable(connection, static_cast<int>(qwQuietUntil - qwNow));
            if (rc == 0)
                break;
            if (rc < 0)
                return LastError();
            const ssize_t n = SockRecv(connection, m_abBuffer, sizeof(m_abBuffer));
            if (n > 0) {
                bInStep = false;
                break;
            }
            if (n == 0) {
                if (OperationCancelled())
                    return WSAEINTR;
                break;
            }
            const int nError = LastError();
            if (nError != WSAECONNRESET && nError != WSAECONNABORTED)
                return nError;
            bReset = true;
            break;
        }
    }
    if (!bInStep)
        return ReadToTheUnitsEnd(connection, qwDeadline);
    return AwaitDelivery(connection, qwDeadline, bReset);
}

// Stops sending and reads until the unit closes or resets, until the deadline.
// 0 only when the unit closed in order after every byte sent had reached it.
int CUpload::ReadToTheUnitsEnd(const CSocket& connection, uint64_t qwDeadline)
{
    if (int rc = SockShutdownSend(connection); rc != 0) {
        if (OperationCancelled())
            return WSAEINTR;   // the cancel has shut the connection down already
        const int nPending = SockPendingError(connection);
        return nPending != 0 ? nPending : rc;
    }
    for (;;) {
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwDeadline)
            return WSAETIMEDOUT;
        const int rc = SockWaitReadable(connection, static_cast<int>(qwDeadline - qwNow));
        if (rc == 0)
            return WSAETIMEDOUT;
        if (rc < 0)
            return LastError();
        const ssize_t n = SockRecv(connection, m_abBuffer, sizeof(m_abBuffer));
        if (n < 0)
            return LastError();
        if (n == 0)
            break;
    }
    if (OperationCancelled())
        return WSAEINTR;
    return AwaitDelivery(connection, qwDeadline, false);
}

// Waits until the unit's TCP has taken every byte sent, until the deadline. A
// reset before that is a failure; after it, the reset is a unit that aborts
// its connection as it restarts. What was acknowledged stays known after a reset.
int CUpload::AwaitDelivery(const CSocket& connection, uint64_t qwDeadline, bool bReset)
{
    for (;;) {
        size_t nUnsent = 0;
        const int rc = SockUnsentBytes(connection, &nUnsent);
        if (rc == WSAEOPNOTSUPP)
            return 0;   // the system cannot tell: the unit's answers and its end stand for it
        if (rc != 0)
            return rc;
        if (nUnsent == 0)
            return 0;
        if (OperationCancelled())
            return WSAEINTR;
        if (bReset)
            return WSAECONNRESET;
        if (const int nPending = SockPendingError(connection); nPending != 0)
            return nPending;
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwDeadline)
            return WSAETIMEDOUT;
        const uint64_t qwLeft = qwDeadline - qwNow;
        if (!CancellableSleep(static_cast<int>(qwLeft < UNSENT_POLL_MS ? qwLeft : UNSENT_POLL_MS)))
            return WSAEINTR;
    }
}

int CUpload::Run()
{
    m_bUnitAddrValid = MakeSockAddr(m_pszUnitAddr, m_target.segment.endpoints.wUpdatePort, &m_saUnit);

    // The file's size comes from its status, without opening it.
    Log(LOG_FILE_CHECK);
    FILE_INFO info;
    if (!GetFileInfoUtf8(m_pszPath, &info) || !info.bRegular) {
        Log(LOG_ERROR_OPEN);
        return RESULT_FILE_ERROR;
    }
    m_report.bSized = true;
    m_report.qwFileSize = info.qwSize;
    if (static_cast<int64_t>(info.qwSize) > IMAGE_SIZE_LIMIT) {
        // The invitation cannot carry the size: refused before any traffic.
        Log("ERROR: Size " + std::to_string(static_cast<int64_t>(info.qwSize)) +
            " (2 GiB 以上のファイルは送れません)\r\n");
        return RESULT_FILE_ERROR;
    }
    const auto nSize = static_cast<int32_t>(info.qwSize);
    Log("size " + std::to_string(nSize) + " :");

    // The digest of the whole file goes into the invitation.
    uint8_t abDigest[MD5_SIZE];
    if (!Md5File(m_pszPath, abDigest, CALG_MD5, static_cast<uint32_t>(nSize))) {
        Log(LOG_ERROR_MD5);
        return RESULT_INTERNAL_ERROR;
    }
    char szMd5[2 * MD5_SIZE + 1];
    DigestToHex(abDigest, szMd5);
    Log(std::string("MD5: ") + szMd5 + "\r\n");
    m_report.bAnnounced = true;
    m_report.nImageSize = nSize;
    m_report.strMd5 = szMd5;

    // The listener is set up first, so that its port can go into the invitation.
    Log(LOG_LISTENER);
    CSocket listener = CSocket::Create(SOCK_STREAM);
    if (!listener.Valid())
        return FailWith("ERROR: ", LastError());
    // A fixed port must be free again for the next upload at once, while the last
    // connection on it still waits out TIME_WAIT.
    uint16_t wListenPort = 0;
    if (SockSetUpListener(listener, m_pszLocalAddr, m_options.wListenPort, SOMAXCONN, m_options.wListenPort != 0,
                          &wListenPort, [this](const std::string& text) { Log(text); }) != 0)
        return FailWith("ERROR: ", LastError());
    Log(LOG_OK);

    // The datagram socket is bound to the local address, so that the invitation
    // leaves from the address the listener waits on.
    Log(LOG_DATAGRAM);
    CSocket datagram = CSocket::Create(SOCK_DGRAM);
    if (!datagram.Valid())
        return FailWith("ERROR: ", LastError());
    if (SockBind(datagram, m_pszLocalAddr, 0) != 0)
        return FailWith("ERROR: ", LastError());
    SockSetRecvTimeout(datagram, UPLOAD_ANSWER_TIMEOUT_MS);   // the waits below keep the deadline themselves
    SockReportUnreachable(datagram);   // a unit whose update port is closed says so at once
    if (SockSetNonBlocking(datagram, true) != 0)
        return FailWith("ERROR: ", LastError());
    const std::string invitation = std::to_string(UPLOAD_COMMAND_FIRMWARE) + " " + std::to_string(wListenPort) +
                                   " " + std::to_string(nSize) + " " + szMd5 + "\n";

    // The invitation goes again only while no answer comes.
    bool bAnswered = false;
    for (int nAttempt = 1; nAttempt <= UPLOAD_INVITATION_ATTEMPTS && !bAnswered; ++nAttempt) {
        Log("sendto message: " + invitation + "\r\n");
        if (!m_bUnitAddrValid)
            return FailWith("ERROR: ", WSAEADDRNOTAVAIL);
        if (SockSendTo(datagram, invitation.data(), invitation.size(), m_saUnit) < 0)
            return FailWith("ERROR: ", LastError());
        Log(LOG_RECVFROM);
        int nError = 0;
        if (ReceiveAnswer(datagram, &nError) == 1) {
            Log(LOG_ANSWER);
            bAnswered = true;
            break;
        }
        Log(LOG_NO_RECV);
        if (OperationCancelled())
            return FailWith("ERROR: ", WSAEINTR);
    }
    if (!bAnswered) {
        Log(LOG_NO_RECV_ERROR);
        return RESULT_COMM_ERROR;
    }

    // The unit answers "OK", or "AUTH" with a nonce, or refuses.
    const int nAnswer = ClassifyUploadAnswer(m_abBuffer, m_nAnswerLen);
    if (nAnswer == UPLOAD_ANSWER_OK) {
        Log(LOG_ANSWER_OK);
    } else {
        Log(LOG_ANSWER_NOT_OK);
        if (nAnswer != UPLOAD_ANSWER_AUTH) {
            LogUnitText("Bad Answer: ", m_abBuffer, "\r\n");
            return RESULT_COMM_ERROR;
        }

        // The challenge: one reply, one wait for its result.
        Log(LOG_RECV_AUTH);
        const std::string nonce = AuthNonceOf(m_abBuffer, m_nAnswerLen);
        std::string clientNonce;
        std::string response;
        AnswerAuthChallenge(nonce.c_str(), m_pszPath, static_cast<uint32_t>(nSize), szMd5, m_pszUnitAddr,
                            m_target.strPassword, &clientNonce, &response, m_sink.digestError);
        const std::string reply = FormatAuthReply(clientNonce, response);
        Log(LOG_AUTHENTICATING);
        Log("sendto message: " + reply + "\r\n");
        if (SockSendTo(datagram, reply.data(), reply.size(), m_saUnit) < 0)
            return FailWith("ERROR: ", LastError());
        Log(LOG_RECVFROM);
        int nError = 0;
        if (ReceiveAnswer(datagram, &nError) != 1)
            return FailWith("ERROR: ", nError);
        Log(LOG_DONE);
        if (!AuthResultAccepted(m_abBuffer, m_nAnswerLen)) {
            Log(LOG_AUTH_FAIL);
            return RESULT_COMM_ERROR;
        }
        Log(LOG_AUTH_OK);
    }

    // The unit takes it from here over TCP.
    datagram.Close();
    Log(LOG_WRITING);

    // The image is read from the file as it goes out.
    CImageFile file;
    if (!file.Open(m_pszPath))
        return RESULT_FILE_ERROR;

    // The unit connects back to the listener.
    Log(LOG_WAITING);
    Log(LOG_CONNECTION_REQUEST);
    Log(LOG_NO_PAYLOAD);
    if (SockSetNonBlocking(listener, true) != 0)
        return LastError();
    CSocket connection;
    int nWaitError = 0;
    const int nWait = WaitForUnit(listener, &connection, &nWaitError);
    SockSetNonBlocking(listener, false);
    if (nWait < 0)
        return nWaitError;
    if (nWait == 0)
        return OperationCancelled() ? static_cast<int>(WSAEINTR) : static_cast<int>(RESULT_TIMEOUT);
    SockSetNonBlocking(connection, false);
    // A unit that stays connected but stops answering must not hold the upload for ever.
    SockSetRecvTimeout(connection, m_options.nConnectionReadTimeoutMs);
    SockSetSendTimeout(connection, m_options.nConnectionReadTimeoutMs);

    // Stop-and-wait: one block, one acknowledgement.
    Log(LOG_CONNECTED);
    auto* pBlock = reinterpret_cast<uint8_t*>(m_abBuffer);
    int32_t nRemaining = nSize;
    int64_t qwSent = 0;
    // What goes out is digested again as it goes; the last block leaves only when
    // it all matches the digest the invitation announced.
    CMd5Stream sentDigest;
    // In step: nothing waits to be read when a block goes out (a byte that came
    // before its block was sent cannot be its acknowledgement), nothing is left
    // after an acknowledgement (but the last, which the closing answer may
    // follow at once), and the unit's TCP had taken the block when the unit
    // acknowledged it. Only the ending depends on it.
    bool bInStep = true;
    while (nRemaining > 0) {
        Log(LOG_BLOCK);
        const int32_t nBlock = nRemaining < UPLOAD_BLOCK_SIZE ? nRemaining : UPLOAD_BLOCK_SIZE;
        nRemaining -= nBlock;
        if (file.ReadFull(pBlock, static_cast<size_t>(nBlock)) != static_cast<size_t>(nBlock)) {
            Log(LOG_READ_ERROR);
            return RESULT_FILE_ERROR;
        }
        if (nRemaining == 0) {
            if (int rc = CheckWhatWasRead(&file, &sentDigest, pBlock, static_cast<size_t>(nBlock), abDigest); rc != 0)
                return rc;
        }
        if (bInStep && BytesWaiting(connection))
            bInStep = false;
        if (int rc = SockSendAll(connection, pBlock, static_cast<size_t>(nBlock)); rc != 0)
            return FailWith("send error.", rc);
        m_report.qwBytesSent += static_cast<uint64_t>(nBlock);
        // Digested while the unit takes the block; the buffer then takes the acknowledgement.
        if (nRemaining > 0)
            sentDigest.Add(pBlock, static_cast<size_t>(nBlock));
        // As many bytes as the block size has digits; "10" of "1024" waits for the rest.
        const std::string ackText = std::to_string(nBlock);
        int nError = 0;
        const ssize_t n = ReadAnswer(connection, ackText.size(), ackText, &nError);
        if (n < 0)
            return FailWith("recv error.", nError);
        // A unit that closes its end instead of acknowledging a block has not taken
        // the image: reported like a reset, never as a finished write.
        if (n == 0)
            return FailWith("recv error.", WSAECONNRESET);
        if (bInStep && ((nRemaining > 0 && BytesWaiting(connection)) || !AllAcknowledged(connection)))
            bInStep = false;
        qwSent += nBlock;
        Progress(static_cast<int>(qwSent * 100 / nSize));
    }

    // The closing answer, the unit's end, then everything is closed.
    Log(LOG_LINE_END);
    Log(LOG_SENT);
    // The unit sends its last acknowledgement and the closing answer back to back;
    // without an immediate ACK here its stack holds the second for our delayed ACK.
    SockSetQuickAck(connection);
    int nError = 0;
    const ssize_t nClosing = ReadAnswer(connection, CLOSING_ANSWER_MAX, ANSWER_OK, &nError);
    if (nClosing < 0)
        return FailWith("recv error.", nError);
    if (int rc = FinishConnection(connection, bInStep, nClosing == 0); rc != 0)
        return FailWith("recv error.", rc);
    Log(LOG_CLOSING);
    file.Close();
    listener.Close();
    connection.Close();
    Log(LOG_ALL_DONE);
    return RESULT_OK;
}

} // namespace

int UploadFirmware(const WRITE_TARGET& target, const char* pszPath, const UPLOAD_SINK& sink,
                   const UPLOAD_OPTIONS& options, UPLOAD_REPORT* pReport)
{
    UPLOAD_REPORT report;
    CUpload upload(target, pszPath, sink, options, &report);
    const int nResult = upload.Run();
    if (pReport != nullptr)
        *pReport = std::move(report);
    return nResult;
}

int ClassifyUploadAnswer(const char* p, size_t n)
{
    const std::string_view text = AnswerText(p, n);
    if (text.starts_with(ANSWER_OK))
        return UPLOAD_ANSWER_OK;
    if (text.starts_with(ANSWER_AUTH))
        return UPLOAD_ANSWER_AUTH;
    return UPLOAD_ANSWER_BAD;
}

std::string AuthNonceOf(const char* p, size_t n)
{
    const std::string_view text = AnswerText(p, n);
    return text.size() > ANSWER_NONCE_OFFSET ? std::string(text.substr(ANSWER_NONCE_OFFSET)) : std::string();
}

bool AuthResultAccepted(const char* p, size_t n)
{
    return AnswerText(p, n).starts_with(ANSWER_OK);
}

std::string FormatAuthReply(const std::string& clientNonce, const std::string& response)
{
    return std::to_string(AUTH_REPLY_CODE) + " " + clientNonce + " " + response + "\n";
}
