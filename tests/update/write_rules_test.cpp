// The listener probe before a write (the rules themselves: write_rules_table_test.cpp;
// the window's prompt order: tests/app/write_command_test.cpp).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "net/socket.h"
#include "sim/address_pool.h"
#include "support/upload_support.h"
#include "update/firewall.h"
#include "update/result_codes.h"
#include "update/write_rules.h"

namespace {

// ---- the listener probe ----

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_block.Reserve());
        m_pc = m_block.Address(2);
    }
    CAddressBlock m_block;
    std::string m_pc;
    std::vector<std::string> m_log;
    std::function<void(const std::string&)> Log()
    {
        return [this](const std::string& s) { m_log.push_back(s); };
    }
};

TEST_F(ProbeTest, ASuccessfulProbeLogsItsStepsAndStopsAtListen)
{
    int nError = 0;
    EXPECT_EQ(CheckFirewall(m_pc.c_str(), Log(), &nError), 0);
    ASSERT_EQ(m_log.size(), 6u);
    EXPECT_EQ(m_log[0], "ok\r\n");
    EXPECT_EQ(m_log[1], "bind \"" + m_pc + "\":");
    EXPECT_EQ(m_log[2], "ok\r\n");
    EXPECT_EQ(m_log[3], "getsockname :");
    EXPECT_EQ(m_log[4].rfind("ok: localPort = ", 0), 0u);
    EXPECT_NE(m_log[4], "ok: localPort = 0\r\n");
    EXPECT_EQ(m_log[5], "listen :");
}

TEST_F(ProbeTest, AFailedProbeEndsItsLineWithTheErrorNumber)
{
    CSocket busy = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(busy, m_pc.c_str(), 0), 0);
    ASSERT_EQ(SockListen(busy, 1), 0);
    uint16_t wPort = 0;
    ASSERT_EQ(SockLocalPort(busy, &wPort), 0);
    const int nFds = CountOpenFds();

    struct CASE {
        std::string strAddr;
        uint16_t wPort;
        int nError;
    } cases[] = {
        {m_pc, wPort, WSAEADDRINUSE},
        {"192.0.2.1", 0, WSAEADDRNOTAVAIL},     // not an address of this machine: bind fails, nothing is sent
    };
    for (const CASE& c : cases) {
        m_log.clear();
        int nError = 0;
        EXPECT_LT(CheckFirewall(c.strAddr.c_str(), Log(), &nError, c.wPort), 0);
        EXPECT_EQ(nError, c.nError);
        ASSERT_EQ(m_log.size(), 3u);
        EXPECT_EQ(m_log[1], "bind \"" + c.strAddr + "\":");
        EXPECT_EQ(m_log[2], "ERROR: " + std::to_string(c.nError) + "\r\n");
    }
    EXPECT_EQ(CountOpenFds(), nFds);
}

} // namespace
