// The write command before the upload: the listener probe and PrepareWrite with
// scripted answers (the rules themselves: write_rules_table_test.cpp).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "net/socket.h"
#include "sim/address_pool.h"
#include "update/firewall.h"
#include "update/result_codes.h"
#include "update/write_command.h"
#include "update/write_rules.h"
#include "upload_support.h"

namespace {

const char* const REFUSE_PASSWORD =
    "設定パスワード有効状態ではファームウェア更新はできません。\n設定ツールでパスワードを削除してください。";
const char* const REFUSE_SWITCH_F =
    "ロータリSWがFの状態でファームウェア更新はできません。\nF以外にして再起動してください。";

DEVICE_INFO Unit(int32_t nType, int32_t nModel, int32_t nMode)
{
    DEVICE_INFO d{};
    std::strcpy(d.szAddr, "127.0.0.11");
    d.nType = nType;
    d.nModel = nModel;
    d.nMode = nMode;
    return d;
}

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

// ---- PrepareWrite with scripted answers ----

// Records every call of the prompts in order and answers from a script.
class CScriptedPrompts {
public:
    bool bChooseFile = true;
    std::string strChosenPath = "/fw/QUIVOWiFi_2.bin";
    std::string strChosenName = "QUIVOWiFi_2.bin";
    bool bConfirm = true;

    std::vector<std::string> events;    // "message:...", "confirm:...", "choose:<filter>", "clear", "log:..."

    WRITE_PROMPTS Prompts()
    {
        WRITE_PROMPTS p;
        p.message = [this](const std::string& t) { events.push_back("message:" + t); };
        p.confirm = [this](const std::string& t) {
            events.push_back("confirm:" + t);
            return bConfirm;
        };
        p.chooseFile = [this](const std::string& filter, std::string* pPath, std::string* pName) {
            events.push_back("choose:" + filter);
            if (!bChooseFile)
                return false;
            *pPath = strChosenPath;
            *pName = strChosenName;
            return true;
        };
        p.clearLog = [this] { events.push_back("clear"); };
        p.log = [this](const std::string& t) { events.push_back("log:" + t); };
        return p;
    }
    bool Has(const std::string& prefix) const
    {
        for (const std::string& e : events)
            if (e.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

class PrepareWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("QUIVO_AUTH_PASSWORD");
        setenv("XDG_CONFIG_HOME", m_dir.Path().c_str(), 1);
        ASSERT_TRUE(m_block.Reserve());
        m_pc = m_block.Address(2);
        for (DEVICE_INFO& d : m_table)
            d = Unit(DEVTYPE_INVALID, -1, -1);
        m_table[0] = Unit(DEVTYPE_WIFI, 0, 0);
        m_table[1] = Unit(DEVTYPE_D, 13, 15);
        m_table[2] = Unit(DEVTYPE_D, 13, 3);
        m_table[3] = Unit(DEVTYPE_S, 1, 0x81);
    }
    int Prepare(int nSelected, bool bUnlocked = false, const std::string& local = "")
    {
        m_nProbeError = 0;
        return PrepareWrite(m_table, nSelected, local.empty() ? m_pc.c_str() : local.c_str(), bUnlocked,
                            m_prompts.Prompts(), &m_path, &m_nProbeError);
    }

    CTempDir m_dir;
    CAddressBlock m_block;
    std::string m_pc;
    DEVICE_INFO m_table[MAX_DEVICES];
    CScriptedPrompts m_prompts;
    std::string m_path = "unchanged";
    int m_nProbeError = 0;
};

TEST_F(PrepareWriteTest, NoSelectionAsksForOneAndTouchesNothing)
{
    EXPECT_EQ(Prepare(-1), WRITE_STOPPED);
    EXPECT_EQ(m_prompts.events, (std::vector<std::string>{"message:デバイスを選択してください"}));
    EXPECT_EQ(m_path, "unchanged");
}

TEST_F(PrepareWriteTest, AFailedProbeAsksToAllowTheFirewall)
{
    EXPECT_EQ(Prepare(0, false, "192.0.2.1"), WRITE_STOPPED);
    ASSERT_GE(m_prompts.events.size(), 2u);
    EXPECT_EQ(m_prompts.events[m_prompts.events.size() - 2], "log:ERROR: 10049\r\n");
    EXPECT_EQ(m_prompts.events.back(), "message:ファイアウォールを許可してください");
    EXPECT_EQ(m_nProbeError, WSAEADDRNOTAVAIL);
    EXPECT_FALSE(m_prompts.Has("choose:"));
}

TEST_F(PrepareWriteTest, RefusalsComeBeforeTheFileChoiceAndKeepTheProbeLog)
{
    for (int nSelected : {1, 3}) {
        m_prompts.events.clear();
        EXPECT_EQ(Prepare(nSelected), WRITE_STOPPED);
        EXPECT_EQ(m_prompts.events.back(), std::string("message:") + (nSelected == 1 ? REFUSE_SWITCH_F : REFUSE_PASSWORD));
        EXPECT_EQ(m_prompts.events[m_prompts.events.size() - 2], "log:listen :");
        EXPECT_FALSE(m_prompts.Has("clear"));
        EXPECT_FALSE(m_prompts.Has("choose:"));
    }
}

TEST_F(PrepareWriteTest, CancelAtTheFileChoiceLeavesAClearedLog)
{
    m_prompts.bChooseFile = false;
    EXPECT_EQ(Prepare(2), WRITE_STOPPED);
    const auto& ev = m_prompts.events;
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2], "clear");
    EXPECT_EQ(ev.back(), "choose:Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||");
    EXPECT_EQ(m_path, "unchanged");
}

TEST_F(PrepareWriteTest, ANameWithoutThePrefixIsRefusedWhenLocked)
{
    m_prompts.strChosenPath = "/fw/QUIVO_D_1.bin";
    m_prompts.strChosenName = "QUIVO_D_1.bin";
    EXPECT_EQ(Prepare(2), WRITE_STOPPED);
    EXPECT_EQ(m_prompts.events.back(), "message:ファームウェアファイルが異なります。");
    EXPECT_EQ(m_path, "unchanged");

    // Unlocked: any name, the relaxed filter, and the confirmation.
    m_prompts.events.clear();
    EXPECT_EQ(Prepare(2, true), WRITE_GO);
    EXPECT_TRUE(m_prompts.Has("choose:Firmware file (*.bin)|*.bin|all files(*.*)|*.*||"));
    EXPECT_EQ(m_path, "/fw/QUIVO_D_1.bin");
}

TEST_F(PrepareWriteTest, CancelAtTheConfirmationKeepsThePath)
{
    m_prompts.bConfirm = false;
    EXPECT_EQ(Prepare(0), WRITE_STOPPED);
    EXPECT_EQ(m_prompts.events.back(), "confirm:/fw/QUIVOWiFi_2.bin を書き込みます。");
    EXPECT_EQ(m_path, "/fw/QUIVOWiFi_2.bin");
}

TEST_F(PrepareWriteTest, AllChecksPassedInOrder)
{
    EXPECT_EQ(Prepare(0), WRITE_GO);
    const auto& ev = m_prompts.events;
    ASSERT_EQ(ev.size(), 9u);
    EXPECT_EQ(ev[0], "log:ok\r\n");
    EXPECT_EQ(ev[5], "log:listen :");
    EXPECT_EQ(ev[6], "clear");
    EXPECT_EQ(ev[7], "choose:Firmware file (QUIVOWiFi*.bin)|QUIVOWiFi*.bin||");
    EXPECT_EQ(ev[8], "confirm:/fw/QUIVOWiFi_2.bin を書き込みます。");
    EXPECT_EQ(m_path, "/fw/QUIVOWiFi_2.bin");
}

TEST_F(PrepareWriteTest, ARefusedPasswordFileStopsBeforeTheFileChoice)
{
    std::filesystem::create_directories(m_dir.Path() + "/quivo-updater");
    const std::string file = m_dir.Path() + "/quivo-updater/auth-password";
    std::ofstream(file) << "Unit-Pass9\n";
    chmod(file.c_str(), 0644);
    EXPECT_EQ(Prepare(0), WRITE_STOPPED);
    ASSERT_FALSE(m_prompts.events.empty());
    EXPECT_EQ(m_prompts.events.back().rfind("message:", 0), 0u);
    EXPECT_NE(m_prompts.events.back().find(file), std::string::npos);
    EXPECT_FALSE(m_prompts.Has("choose:"));
    for (const std::string& e : m_prompts.events)
        EXPECT_EQ(e.find("Unit-Pass9"), std::string::npos);
}

} // namespace
