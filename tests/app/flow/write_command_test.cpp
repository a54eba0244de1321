// The window's write command up to the upload, with scripted answers: the
// order in which the user meets its checks and questions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/flow/write_command.h"
#include "net/socket.h"
#include "sim/address_pool.h"
#include "support/test_files.h"
#include "support/unit_rows.h"

namespace {

// Records every call of the prompts in order and answers from a script.
class CScriptedPrompts {
public:
    // False plays a cancelled file dialog: the path and name outputs are then left untouched.
    bool bChooseFile = true;
    std::string strChosenPath = "/fw/QUIVOWiFi_2.bin";
    std::string strChosenName = "QUIVOWiFi_2.bin";
    bool bConfirm = true;
    std::function<void()> onChoose;     // runs while the file dialog is open

    std::vector<std::string> events;    // "message:...", "confirm:...", "choose:<filter>", "clear", "log:..."

    // The callbacks hold this object's address, so it must outlive the returned prompts. They read
    // the answers when called, so a test may still change them afterwards.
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
            // Runs after the event is recorded and before the answer is given, so a test can
            // change things on disk while the dialog counts as open.
            if (onChoose)
                onChoose();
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
    // Searching backwards from position 0 can match only at the start of an event, so text further
    // inside a message is not found.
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
        // Removes a password set in the environment and points the configuration folder at an
        // empty temporary one; otherwise the results would depend on the machine's own settings.
        unsetenv("QUIVO_AUTH_PASSWORD");
        setenv("XDG_CONFIG_HOME", m_dir.Path().c_str(), 1);
        ASSERT_TRUE(m_block.Reserve());
        m_pc = m_block.Address(2);
        for (DEVICE_INFO& d : m_table)
            d = UnitRow(DEVTYPE_INVALID, -1, -1);
        // Row 0 passes the checks up to the file choice. Rows 1 and 2 differ only in the last
        // value: 15 is refused with REFUSE_SWITCH_F, while 3 gets as far as the file choice. Row 3
        // is refused with REFUSE_PASSWORD.
        m_table[0] = UnitRow(DEVTYPE_WIFI, 0, 0);
        m_table[1] = UnitRow(DEVTYPE_D, 13, 15);
        m_table[2] = UnitRow(DEVTYPE_D, 13, 3);
        m_table[3] = UnitRow(DEVTYPE_S, 1, 0x81);
    }
    // An empty local stands for the reserved address in m_pc. Only the probe error is reset here:
    // events, path and password carry over from an earlier call in the same test.
    int Prepare(int nSelected, bool bUnlocked = false, const std::string& local = "")
    {
        m_nProbeError = 0;
        return PrepareWrite(m_table, nSelected, local.empty() ? m_pc.c_str() : local.c_str(), bUnlocked,
                            m_prompts.Prompts(), &m_path, &m_password, &m_nProbeError);
    }

    CTempDir m_dir;
    CAddressBlock m_block;
    std::string m_pc;
    DEVICE_INFO m_table[MAX_DEVICES];
    CScriptedPrompts m_prompts;
    // The marker text tells an output that was never written from one that was set to empty.
    std::string m_path = "unchanged";
    std::string m_password = "unchanged";
    int m_nProbeError = 0;
};

TEST_F(PrepareWriteTest, NoSelectionAsksForOneAndTouchesNothing)
{
    EXPECT_EQ(Prepare(-1), WRITE_STOPPED);
    // The whole list is compared, so this also shows that no probe ran and no dialog opened before
    // the message.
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
        // The probe's last log text comes directly before the refusal, and no "clear" follows, so
        // the user can still read the probe's output.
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
    // The log is cleared before the dialog opens, so a cancel there does not bring the old text
    // back.
    EXPECT_EQ(ev[ev.size() - 2], "clear");
    EXPECT_EQ(ev.back(), "choose:Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||");
    EXPECT_EQ(m_path, "unchanged");
}

TEST_F(PrepareWriteTest, ANameWithoutThePrefixIsRefusedWhenLocked)
{
    m_prompts.strChosenPath = "/fw/QUIVO_D_1.bin";
    m_prompts.strChosenName = "QUIVO_D_1.bin";
    // The row asks for names starting with QUIVO_C13, and QUIVO_D_1.bin does not. The dialog has
    // returned a path by then, but it must not reach m_path.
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
    // The path is stored before the question is asked, so answering no keeps it, while a refused
    // name never gets that far.
    EXPECT_EQ(m_path, "/fw/QUIVOWiFi_2.bin");
}

TEST_F(PrepareWriteTest, AllChecksPassedInOrder)
{
    EXPECT_EQ(Prepare(0), WRITE_GO);
    const auto& ev = m_prompts.events;
    // Events 0 to 5 come before the log is cleared, and of these the first and last are compared;
    // 1 to 4 are only counted. Another line logged by the probe would shift all later indexes.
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
    // Mode 0644 lets group and others read the file, which gets it refused; the next test uses
    // 0600 and is accepted.
    chmod(file.c_str(), 0644);
    EXPECT_EQ(Prepare(0), WRITE_STOPPED);
    ASSERT_FALSE(m_prompts.events.empty());
    EXPECT_EQ(m_prompts.events.back().rfind("message:", 0), 0u);
    EXPECT_NE(m_prompts.events.back().find(file), std::string::npos);
    EXPECT_FALSE(m_prompts.Has("choose:"));
    // The message may name the file but no event may contain the password, since prompts and log
    // are shown to the user.
    for (const std::string& e : m_prompts.events)
        EXPECT_EQ(e.find("Unit-Pass9"), std::string::npos);
    // Empty rather than "unchanged": a stopped write actively clears the output.
    EXPECT_EQ(m_password, "");
}

// The password is read once, before the file choice, and handed out for the
// upload: what happens to the setting afterwards cannot change it. A write that
// stops hands out none.
TEST_F(PrepareWriteTest, ThePasswordIsReadOnceBeforeTheFileChoiceAndHandedOut)
{
    std::filesystem::create_directories(m_dir.Path() + "/quivo-updater");
    const std::string file = m_dir.Path() + "/quivo-updater/auth-password";
    std::ofstream(file) << "Unit-Pass9\n";
    chmod(file.c_str(), 0600);
    // While the dialog is open the file gets another password and a mode that would be refused, so
    // a second read would show up as a wrong password or a message.
    m_prompts.onChoose = [&file] {
        std::ofstream(file) << "Another-1\n";
        chmod(file.c_str(), 0644);
    };
    EXPECT_EQ(Prepare(0), WRITE_GO);
    // The line end in the file is not part of the password.
    EXPECT_EQ(m_password, "Unit-Pass9");
    EXPECT_FALSE(m_prompts.Has("message:")) << "the file was refused after it had been read";
    for (const std::string& e : m_prompts.events)
        EXPECT_EQ(e.find("Unit-Pass9"), std::string::npos);

    // The environment comes first, as everywhere.
    setenv("QUIVO_AUTH_PASSWORD", "From-Env-2", 1);
    m_prompts.onChoose = nullptr;
    // The file still has the refused mode the hook gave it, so going ahead shows that the
    // environment's value is taken without the file getting in the way.
    EXPECT_EQ(Prepare(0), WRITE_GO);
    EXPECT_EQ(m_password, "From-Env-2");

    m_prompts.bConfirm = false;
    EXPECT_EQ(Prepare(0), WRITE_STOPPED);
    // The previous call left From-Env-2 here, so an empty value proves that the stopped write
    // cleared it.
    EXPECT_EQ(m_password, "");
    // The environment is shared by the whole process, and SetUp clears it only for tests of this
    // fixture.
    unsetenv("QUIVO_AUTH_PASSWORD");
}

// A selector line that brings its own password (the demo's) hands that one out
// and never reads the setting, even a refused one.
TEST_F(PrepareWriteTest, ALineWithItsOwnPasswordNeverReadsTheSetting)
{
    std::filesystem::create_directories(m_dir.Path() + "/quivo-updater");
    const std::string file = m_dir.Path() + "/quivo-updater/auth-password";
    std::ofstream(file) << "Unit-Pass9\n";
    chmod(file.c_str(), 0644);   // would be refused if it were read
    const std::string demo = "demo-pass-42";
    // Called directly because Prepare has no way to pass the line's own password, the last
    // argument.
    EXPECT_EQ(PrepareWrite(m_table, 0, m_pc.c_str(), false, m_prompts.Prompts(), &m_path, &m_password,
                           &m_nProbeError, 0, &demo),
              WRITE_GO);
    EXPECT_EQ(m_password, demo);
    EXPECT_FALSE(m_prompts.Has("message:"));
}

} // namespace
