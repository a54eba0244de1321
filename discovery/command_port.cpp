#include "discovery/command_port.h"

#include "net/sockaddr.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "discovery/answer_decode.h"
#include "discovery/device_table.h"

namespace {

// The command lines go out with their zero byte: the units expect it.
constexpr char VER_COMMAND[] = "VER\n";      // 5 bytes with the zero
constexpr char DUMP_COMMAND[] = "DUMP\n";    // 6 bytes with the zero
constexpr char RSSI_COMMAND[] = "RSSI\n";    // 6 bytes with the zero

constexpr int CONNECT_WAIT_SECONDS = 1;
constexpr int RECEIVE_TIMEOUT_MS = 1000;
constexpr int DRAIN_PIECE = 512;
constexpr int DUMP_PAUSE_MS = 100;           // between the version and the dump connection

constexpr char SKETCH_KEY[] = "SKETCH VER : ";
constexpr char SKETCH_KEY_SHORT[] = "SKETCH VER";
constexpr char TEXT_KEY[] = "TEXT VER : ";
constexpr char TEXT_KEY_SHORT[] = "TEXT VER";
constexpr char RSSI_KEY[] = "RSSI : ";
constexpr char MODEL_KEY[] = "MODEL";
constexpr char ID_KEY[] = "ID";
constexpr int MODEL_VALUE_OFFSET = 7;        // "MODEL" and two separators
constexpr int ID_VALUE_OFFSET = 4;           // "ID" and two separators
constexpr char DUMP_END_MARK[] = "END";
constexpr size_t DUMP_END_MIN_STORED = 5;    // the end mark counts from the fifth byte on

constexpr size_t KeyLength(const char* psz)
{
    size_t n = 0;
    while (psz[n] != '\0')
        ++n;
    return n;
}

// The decimal number at psz as the units' platform reads it (a 32-bit unsigned
// long): white space, an optional sign, digits up to the first other character,
// 0 when there are none. The magnitude saturates at the largest unsigned value
// (which the 32-bit field holds as -1, so "SKETCH VER : 4294967296" shows as
// ver. -0.01); within range a minus sign negates it modulo 2^32.
int32_t ReadUnsignedNumber(const char* psz)
{
    constexpr uint64_t LIMIT = 0xFFFFFFFFu;
    while (*psz == ' ' || (*psz >= '\t' && *psz <= '\r'))
        ++psz;
    const bool bMinus = *psz == '-';
    if (*psz == '-' || *psz == '+')
        ++psz;
    uint64_t qwValue = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz) {
        qwValue = qwValue * 10 + static_cast<uint64_t>(*psz - '0');
        if (qwValue > LIMIT)
            return static_cast<int32_t>(static_cast<uint32_t>(LIMIT));   // ERANGE: every further digit too
    }
    const auto dwValue = static_cast<uint32_t>(qwValue);
    return static_cast<int32_t>(bMinus ? 0u - dwValue : dwValue);
}

// atoi: white space, an optional sign, digits. Out-of-range values wrap into the
// field instead of being undefined.
int32_t ReadAtoiNumber(const char* psz)
{
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(psz, nullptr, 10)));
}

// The unit's command port, reached from the selected adapter's address so that
// the connection leaves through the same adapter as the discovery.
int OpenCommandConnection(const DEVICE_INFO& dev, const SEGMENT& segment, CSocket* pSocket)
{
    sockaddr_in to;
    if (!MakeSockAddr(dev.szAddr, segment.endpoints.wCommandPort, &to))
        return 0;
    CSocket s = CSocket::Create(SOCK_STREAM);
    if (!s.Valid())
        return 0;
    if (SockBind(s, segment.strLocalAddr.c_str(), 0) != 0)
        return 0;
    if (ConnectAndDrain(s, to, CONNECT_WAIT_SECONDS) != 0)
        return 0;
    *pSocket = std::move(s);
    return 1;
}

// Sends a command line with its zero byte.
int SendCommand(const CSocket& s, const char* pszCommand, size_t nLenWithZero)
{
    return SockSend(s, pszCommand, nLenWithZero) == static_cast<ssize_t>(nLenWithZero) ? 1 : 0;
}

// One byte of an answer: the receive waits at most the receive time-out, and
// never past the answer's deadline. 1 with a byte; 0 when the connection closed,
// failed or the deadline passed.
int ReceiveByte(const CSocket& s, uint64_t qwDeadline, char* pc)
{
    const uint64_t qwNow = TickCountMs();
    if (qwNow >= qwDeadline)
        return 0;
    if (qwDeadline - qwNow < static_cast<uint64_t>(RECEIVE_TIMEOUT_MS))
        SockSetRecvTimeout(s, static_cast<int>(qwDeadline - qwNow));
    return SockRecv(s, pc, 1) == 1 ? 1 : 0;
}

// Reads one byte per receive into pBuf (capacity nCap, zero-filled by the caller)
// until nLineFeeds LFs have been stored. 1 when they have; 0 on a receive failure,
// a closed connection, the deadline (ms from now) or nCap bytes without them.
int ReceiveLines(const CSocket& s, char* pBuf, size_t nCap, int nLineFeeds, int nDeadlineMs, size_t* pnStored)
{
    const uint64_t qwDeadline = TickCountMs() + static_cast<uint64_t>(nDeadlineMs);
    size_t nStored = 0;
    int nSeen = 0;
    while (nStored < nCap) {
        char c;
        if (!ReceiveByte(s, qwDeadline, &c))
            return 0;
        pBuf[nStored++] = c;
        if (c == '\n' && ++nSeen == nLineFeeds) {
            *pnStored = nStored;
            return 1;
        }
    }
    return 0;
}

// The zero-filled answer buffer: the first n bytes (at most nCap) and a zero
// behind them, so that the decoders see the text exactly as the reads left it.
template <size_t N>
void LoadAnswer(char (&szBuf)[N], const char* p, size_t n)
{
    std::memset(szBuf, 0, N);
    std::memcpy(szBuf, p, n < N - 1 ? n : N - 1);
}

} // namespace

int ConnectWithTimeout(const CSocket& s, const sockaddr_in& addr, int nSeconds)
{
    int rc = SockConnect(s, addr);
    if (rc == 0)
        return 0;
    if (rc != WSAEWOULDBLOCK)
        return rc;
    int nWait = SockWaitWritable(s, nSeconds * 1000);
    if (nWait == 0)
        return WSAETIMEDOUT;
    if (nWait < 0)
        return SockLastError();
    return SockPendingError(s);
}

int ConnectAndDrain(const CSocket& s, const sockaddr_in& addr, int nSeconds)
{
    int rc = SockSetNonBlocking(s, true);
    if (rc != 0)
        return rc;
    rc = ConnectWithTimeout(s, addr, nSeconds);
    if (rc == 0) {
        // Whatever the unit sent before our command is thrown away; on the
        // non-blocking socket an empty queue ends the loop at once.
        char buf[DRAIN_PIECE];
        while (SockRecv(s, buf, sizeof(buf)) > 0) {
        }
        SockSetRecvTimeout(s, RECEIVE_TIMEOUT_MS);
    }
    SockSetNonBlocking(s, false);
    return rc;
}

int QueryDeviceInfo(const SEGMENT& segment, DEVICE_INFO* pTable, int nIndex)
{
    if (nIndex < 0 || nIndex >= MAX_DEVICES)
        return 0;
    DEVICE_INFO& dev = pTable[nIndex];

    // Version exchange. One byte more than the answer may fill keeps the text terminated.
    {
        CSocket s;
        if (!OpenCommandConnection(dev, segment, &s))
            return 0;
        if (!SendCommand(s, VER_COMMAND, sizeof(VER_COMMAND)))
            return 0;
        char szAnswer[LINE_ANSWER_SIZE + 1] = {};
        size_t nStored = 0;
        if (!ReceiveLines(s, szAnswer, LINE_ANSWER_SIZE, 2, VERSION_ANSWER_DEADLINE_MS, &nStored))
            return 0;
        if (!ParseVersionAnswer(szAnswer, nStored, &dev))
            return 0;
    }

    if (dev.nType == DEVTYPE_S)
        return 1;   // type-S units name their model in the discovery reply

    if (!CancellableSleep(DUMP_PAUSE_MS))
        return 0;

    // Dump exchange.
    char szDump[DUMP_ANSWER_SIZE + 1] = {};
    size_t nStored = 0;
    {
        CSocket s;
        if (!OpenCommandConnection(dev, segment, &s))
            return 0;
        if (!SendCommand(s, DUMP_COMMAND, sizeof(DUMP_COMMAND)))
            return 0;
        const uint64_t qwDeadline = TickCountMs() + DUMP_ANSWER_DEADLINE_MS;
        while (nStored < DUMP_ANSWER_SIZE) {
            char c;
            if (!ReceiveByte(s, qwDeadline, &c))
                return 0;
            szDump[nStored++] = c;
            if (DumpAnswerEnds(szDump, nStored))
                break;
        }
    }
    ParseDumpAnswer(szDump, nStored, &dev);
    return 1;
}

int QueryRssi(const SEGMENT& segment, const DEVICE_INFO* pTable, int nIndex, int32_t* pnSignal)
{
    if (nIndex < 0 || nIndex >= MAX_DEVICES)
        return 0;
    // Bounded like the other queries, so a unit that accepts and never answers
    // cannot hold the search.
    CSocket s;
    if (!OpenCommandConnection(pTable[nIndex], segment, &s))
        return 0;
    if (!SendCommand(s, RSSI_COMMAND, sizeof(RSSI_COMMAND)))
        return 0;
    char szAnswer[LINE_ANSWER_SIZE + 1] = {};
    size_t nStored = 0;
    if (!ReceiveLines(s, szAnswer, LINE_ANSWER_SIZE, 1, SIGNAL_ANSWER_DEADLINE_MS, &nStored))
        return 0;
    return ParseRssiAnswer(szAnswer, nStored, pnSignal);
}

int ParseVersionAnswer(const char* p, size_t n, DEVICE_INFO* pEntry)
{
    char szAnswer[LINE_ANSWER_SIZE + 1];
    LoadAnswer(szAnswer, p, n);

    char* pCr1 = std::strchr(szAnswer, '\r');
    if (pCr1 == nullptr)
        return 0;
    char* pCr2 = std::strchr(pCr1 + 1, '\r');
    if (pCr2 == nullptr)
        return 0;
    char szLine1[LINE_ANSWER_SIZE] = {};
    char szLine2[LINE_ANSWER_SIZE] = {};
    std::memcpy(szLine1, szAnswer, static_cast<size_t>(pCr1 - szAnswer));
    // Line 2 starts after the CR and the LF that follows it.
    const char* pLine2 = pCr1 + 2;
    if (pCr2 > pLine2)
        std::memcpy(szLine2, pLine2, static_cast<size_t>(pCr2 - pLine2));

    // The number is read at a fixed position of the line, wherever the key stands.
    if (std::strstr(szLine1, SKETCH_KEY) != nullptr)
        pEntry->nVersion = ReadUnsignedNumber(szLine1 + KeyLength(SKETCH_KEY));
    else if (std::strstr(szLine1, SKETCH_KEY_SHORT) != nullptr)
        pEntry->nVersion = ReadUnsignedNumber(szLine1 + KeyLength(SKETCH_KEY_SHORT));
    if (std::strstr(szLine2, TEXT_KEY) != nullptr)
        pEntry->nTextVersion = ReadUnsignedNumber(szLine2 + KeyLength(TEXT_KEY));
    else if (std::strstr(szLine2, TEXT_KEY_SHORT) != nullptr)
        pEntry->nTextVersion = ReadUnsignedNumber(szLine2 + KeyLength(TEXT_KEY_SHORT));
    return 1;
}

bool DumpAnswerEnds(const char* p, size_t n)
{
    const size_t nMark = KeyLength(DUMP_END_MARK);
    return n >= DUMP_END_MIN_STORED && std::memcmp(p + n - nMark, DUMP_END_MARK, nMark) == 0;
}

int ParseDumpAnswer(const char* p, size_t n, DEVICE_INFO* pEntry)
{
    char szDump[DUMP_ANSWER_SIZE + 1];
    LoadAnswer(szDump, p, n);

    const size_t nText = std::strlen(szDump);
    const char* pModel = std::strstr(szDump, MODEL_KEY);
    const char* pId = std::strstr(szDump, ID_KEY);   // also inside a longer word
    if (pModel != nullptr && pId != nullptr) {
        const size_t nModelAt = static_cast<size_t>(pModel - szDump) + MODEL_VALUE_OFFSET;
        const size_t nIdAt = static_cast<size_t>(pId - szDump) + ID_VALUE_OFFSET;
        if (nModelAt <= nText && nIdAt <= nText && std::strchr(szDump + nModelAt, '\r') != nullptr
            && std::strchr(szDump + nIdAt, '\r') != nullptr) {
            pEntry->nModel = ReadAtoiNumber(szDump + nModelAt);
            pEntry->nMode = ReadAtoiNumber(szDump + nIdAt);
            return 1;
        }
    }
    pEntry->nModel = 0;
    pEntry->nMode = 0;
    return 0;
}

int ParseRssiAnswer(const char* p, size_t n, int32_t* pnSignal)
{
    char szAnswer[LINE_ANSWER_SIZE + 1];
    LoadAnswer(szAnswer, p, n);

    char* pCr = std::strchr(szAnswer, '\r');
    if (pCr == nullptr)
        return 0;
    *pCr = '\0';
    if (std::strstr(szAnswer, RSSI_KEY) != nullptr)
        *pnSignal = ReadUnsignedNumber(szAnswer + KeyLength(RSSI_KEY));
    return 1;
}
