// A simulated unit under clients that never stop sending: it serves only so many
// upload sessions at once, and refuses an image bigger than it can hold.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/socket.h"
#include "sim/address_pool.h"
#include "sim/update_service.h"

namespace {

constexpr int GUARD_MS = 10000;   // hang guard; every wait below ends long before on a sound unit
constexpr const char* ANY_MD5 = "0123456789abcdef0123456789abcdef";

std::string Invitation(uint16_t wPort, long long nSize)
{
    return "0 " + std::to_string(wPort) + " " + std::to_string(nSize) + " " + ANY_MD5 + "\n";
}

// Sends one datagram and waits for the first answer. Empty when none comes.
std::string Exchange(const CSocket& s, const std::string& text, const sockaddr_in& to)
{
    if (SockSendTo(s, text.data(), text.size(), to) != static_cast<ssize_t>(text.size()))
        return std::string();
    if (SockWaitReadable(s, GUARD_MS) != 1)
        return std::string();
    char buf[2048];
    sockaddr_in from;
    const ssize_t n = SockRecvFrom(s, buf, sizeof(buf), &from);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class HostileClientsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_block.Reserve());
        m_strPc = m_block.Address(2);
    }

    std::string Addr(int nHost) const { return m_block.Address(nHost); }

    CAddressBlock m_block;
    std::string m_strPc;
};

// The update service refuses an image bigger than SIM_IMAGE_LIMIT at the
// invitation, and serves at most SIM_UPLOAD_SESSION_LIMIT transfers at once.
TEST_F(HostileClientsTest, UpdateServiceRefusesOversizeImagesAndSessionsBeyondTheLimit)
{
    CUpdateService service;
    ASSERT_EQ(service.Start(Addr(11), 0, SIM_UPDATE_CONFIG{}), 0);
    CSocket udp = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(udp, m_strPc.c_str(), 0), 0);
    sockaddr_in unit;
    ASSERT_TRUE(MakeSockAddr(Addr(11).c_str(), service.Port(), &unit));
    // The PC's listener: it takes the unit's connections and never sends an image.
    CSocket listener = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(listener, m_strPc.c_str(), 0), 0);
    ASSERT_EQ(SockListen(listener, 16), 0);
    uint16_t wPort = 0;
    ASSERT_EQ(SockLocalPort(listener, &wPort), 0);

    struct CASE {
        long long nSize;
        const char* pszAnswer;
    };
    const CASE sizes[] = {
        {2000000000LL, SIM_ANSWER_TOO_BIG},
        {SIM_IMAGE_LIMIT + 1, SIM_ANSWER_TOO_BIG},
        {2147483647LL, SIM_ANSWER_TOO_BIG},
        {SIM_IMAGE_LIMIT, "OK"},
    };
    for (const CASE& c : sizes)
        EXPECT_EQ(Exchange(udp, Invitation(wPort, c.nSize), unit), c.pszAnswer) << c.nSize;

    // Sessions: the one at the limit's size above is the first; fill up the rest.
    for (int i = 1; i < SIM_UPLOAD_SESSION_LIMIT; ++i)
        ASSERT_EQ(Exchange(udp, Invitation(wPort, 100), unit), "OK") << i;
    std::vector<CSocket> sessions;
    for (int i = 0; i < SIM_UPLOAD_SESSION_LIMIT; ++i) {
        ASSERT_EQ(SockWaitReadable(listener, GUARD_MS), 1) << "the unit connects for every OK";
        sessions.push_back(CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr)));
        ASSERT_TRUE(sessions.back().Valid());
    }
    EXPECT_EQ(Exchange(udp, Invitation(wPort, 100), unit), SIM_ANSWER_BUSY);

    // One session ends: the unit takes an invitation again.
    sessions.front().Close();
    ASSERT_TRUE(service.WaitForTransfers(1, GUARD_MS));
    std::string answer;
    for (int nTry = 0; nTry < 100 && answer != "OK"; ++nTry)
        answer = Exchange(udp, Invitation(wPort, 100), unit);
    EXPECT_EQ(answer, "OK");
    service.Stop();
}

} // namespace
