// The decoders of the discovery reply and of the command port's answers, on
// their own: what the exchanges over sockets cannot easily show (zero bytes
// inside an answer, the number conversions at their limits, the fixed
// positions near the end of the text, bytes that are never examined).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "discovery/answer_decode.h"
#include "discovery/discovery.h"
#include "discovery/reply_decode.h"
#include "net/socket.h"

namespace {

constexpr int32_t PRESET = 77;

// A text with zero bytes inside, all of it but the literal's own terminator.
template <size_t N>
std::string Bytes(const char (&sz)[N])
{
    return std::string(sz, N - 1);
}

DEVICE_INFO PresetEntry()
{
    DEVICE_INFO d;
    std::memset(&d, 0, sizeof(d));
    d.nType = DEVTYPE_N;
    d.nVersion = d.nTextVersion = d.nModel = d.nMode = PRESET;
    return d;
}

sockaddr_in Sender(const char* pszAddr, uint16_t wPort)
{
    sockaddr_in sa{};
    EXPECT_TRUE(MakeSockAddr(pszAddr, wPort, &sa)) << pszAddr;
    return sa;
}

TEST(DiscoveryReplyDecode, BytesOutsideTheFieldsAreNeverExamined)
{
    uint8_t abReply[DISCOVERY_REPLY_SIZE] = {};
    abReply[4] = 105;
    abReply[6] = 35;
    abReply[7] = 15;
    abReply[8] = '_';
    abReply[9] = 'D';
    uint8_t abNoisy[DISCOVERY_REPLY_SIZE];
    std::memcpy(abNoisy, abReply, sizeof(abNoisy));
    for (int i : {0, 1, 2, 3, 11, 12, 17, 23})
        abNoisy[i] = static_cast<uint8_t>(0xC3 + i);

    const sockaddr_in from = Sender("127.0.0.11", 30718);
    DEVICE_INFO clean = PresetEntry();
    DEVICE_INFO noisy = PresetEntry();
    ASSERT_EQ(DecodeDiscoveryReply(abReply, sizeof(abReply), from, &clean), 1);
    ASSERT_EQ(DecodeDiscoveryReply(abNoisy, sizeof(abNoisy), from, &noisy), 1);
    EXPECT_EQ(std::memcmp(&clean, &noisy, sizeof(clean)), 0);
}

TEST(DiscoveryReplyDecode, TheLongestAddressFillsItsFieldAndStaysTerminated)
{
    uint8_t abReply[DISCOVERY_REPLY_SIZE] = {};
    abReply[8] = '_';
    abReply[9] = 'T';
    DEVICE_INFO d;
    std::memset(&d, 0xAB, sizeof(d));
    ASSERT_EQ(DecodeDiscoveryReply(abReply, sizeof(abReply), Sender("255.255.255.255", 65535), &d), 1);
    EXPECT_STREQ(d.szAddr, "255.255.255.255");
    EXPECT_EQ(ntohs(d.saFrom.sin_port), 65535);
}

struct VERSION_CASE {
    const char* pszName;
    std::string answer;
    int nResult;
    int32_t nVersion;
    int32_t nTextVersion;
};

TEST(VersionAnswerDecode, CasesTheSocketsCannotEasilyShow)
{
    const VERSION_CASE cases[] = {
        // The answer is text: a zero byte ends it, and the CRs behind it are not seen.
        {"zero byte before the CRs", Bytes("SKETCH VER : 1\0" "05\r\nTEXT VER : 7\r\n"), 0, PRESET, PRESET},
        {"zero byte in line 2", Bytes("SKETCH VER : 105\r\nTEXT\0 VER : 7\r\n"), 0, PRESET, PRESET},
        // Line 2 starts two characters after the first CR: a second CR right
        // behind the first leaves it empty.
        {"CR CR", "SKETCH VER : 105\r\rTEXT VER : 7\r\n", 1, 105, PRESET},
        // strtoul on a 32-bit unsigned long: white space and a sign are taken, a
        // minus negates, and a magnitude past 4294967295 saturates there (-1 in the field).
        {"blanks and plus", "SKETCH VER :    +42\r\nTEXT VER :  -7\r\n", 1, 42, -7},
        {"largest 32-bit value", "SKETCH VER : 4294967295\r\nTEXT VER : 4294967296\r\n", 1, -1, -1},
        {"beyond unsigned long", "SKETCH VER : 99999999999999999999\r\nTEXT VER : x\r\n", 1, -1, 0},
        {"negative past the range", "SKETCH VER : -4294967296\r\nTEXT VER : -4294967295\r\n", 1, -1, 1},
        {"tab and vertical tab before the digits", "SKETCH VER : \t\v7\r\nTEXT VER : 3x\r\n", 1, 7, 3},
        // Only the first 256 bytes are an answer.
        {"second CR past byte 256", "SKETCH VER : 105\r\n" + std::string(238, ' ') + "\r\n", 0, PRESET, PRESET},
        {"second CR on byte 256", "SKETCH VER : 105\r\n" + std::string(237, ' ') + "\r\n", 1, 105, PRESET},
    };
    for (const VERSION_CASE& c : cases) {
        DEVICE_INFO d = PresetEntry();
        EXPECT_EQ(ParseVersionAnswer(c.answer.data(), c.answer.size(), &d), c.nResult) << c.pszName;
        EXPECT_EQ(d.nVersion, c.nVersion) << c.pszName;
        EXPECT_EQ(d.nTextVersion, c.nTextVersion) << c.pszName;
        EXPECT_EQ(d.nModel, PRESET) << c.pszName << ": the version answer sets nothing else";
    }
}

struct DUMP_CASE {
    const char* pszName;
    std::string dump;
    int nResult;
    int32_t nModel;
    int32_t nMode;
};

TEST(DumpAnswerDecode, ValuesAtTheEdgesOfTheText)
{
    const DUMP_CASE cases[] = {
        // atoi: a sign is taken; a value past 32 bits wraps instead of being undefined.
        {"signs and wrap", "MODEL: -3\r\nID: 2147483648\r\nEND", 1, -3, INT32_MIN},
        {"no digits", "MODEL: x\r\nID: \r\nEND", 1, 0, 0},
        // The value starts 7 characters after "MODEL": at or past the end of the text there is no CR after it.
        {"model value starts at the end", "ID: 3\r\nMODEL: ", 0, 0, 0},
        {"model value starts past the end", "ID: 3\r\nMODEL", 0, 0, 0},
        // The CR need not end the value's own line: any CR later in the text will do.
        {"CR only at the very end", "MODEL: 34 ID: 3 NAME\r", 1, 34, 3},
        // A zero byte ends the text.
        {"zero byte before ID", Bytes("MODEL: 34\r\n\0ID: 3\r\nEND"), 0, 0, 0},
    };
    for (const DUMP_CASE& c : cases) {
        DEVICE_INFO d = PresetEntry();
        EXPECT_EQ(ParseDumpAnswer(c.dump.data(), c.dump.size(), &d), c.nResult) << c.pszName;
        EXPECT_EQ(d.nModel, c.nModel) << c.pszName;
        EXPECT_EQ(d.nMode, c.nMode) << c.pszName;
        EXPECT_EQ(d.nVersion, PRESET) << c.pszName;
    }
}

struct RSSI_CASE {
    const char* pszName;
    std::string answer;
    int nResult;
    int32_t nSignal;
};

TEST(RssiAnswerDecode, TheNumberIsReadAtItsFixedPositionOfTheLine)
{
    const RSSI_CASE cases[] = {
        // Found anywhere in the line, but read at character 7.
        {"key not at the start", "xx RSSI : -61\r\n", 1, 0},
        {"key behind the CR", "\rRSSI : -61\r\n", 1, PRESET},
        {"no CR", "RSSI : -61\n", 0, PRESET},
        {"wraps like strtoul", "RSSI : 4294967235\r\n", 1, -61},
        {"zero byte before the CR", Bytes("RSSI : -61\0\r\n"), 0, PRESET},
    };
    for (const RSSI_CASE& c : cases) {
        int32_t nSignal = PRESET;
        EXPECT_EQ(ParseRssiAnswer(c.answer.data(), c.answer.size(), &nSignal), c.nResult) << c.pszName;
        EXPECT_EQ(nSignal, c.nSignal) << c.pszName;
    }
}

} // namespace
