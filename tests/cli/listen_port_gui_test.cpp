// The window with a fixed listener port (QUIVO_LISTEN_PORT): the invitation
// carries it, and a busy port or a unit that never connects to it is reported
// with its number.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <memory>

#include "support/gui_support.h"
#include "net/socket.h"
#include "support/invitation.h"
#include "update/result_codes.h"

namespace {

// The mode=1 word puts the unit in its update state; Open relies on that when it expects the Write
// button to be enabled.
const std::vector<std::string> ONE_QZ_UNIT = {"type=S ver=210 model=1 mode=1"};

// Binding port 0 makes the system pick an unused port, which SockLocalPort reads back. The socket
// closes on return so that the window can bind the number itself. Returns 0 when a socket call
// fails, and callers check for that before opening the window.
uint16_t FreePort(const std::string& addr)
{
    CSocket s = CSocket::Create(SOCK_STREAM);
    uint16_t wPort = 0;
    if (SockBind(s, addr.c_str(), 0) != 0 || SockLocalPort(s, &wPort) != 0)
        return 0;
    return wPort;
}

class WindowListenPort : public ::testing::Test {
protected:
    void StartUnit(SIM_UPDATE_FAULT eFault = SIM_UPDATE_OK)
    {
        ASSERT_TRUE(m_units.Start(ONE_QZ_UNIT, [eFault](int, SIM_UNIT& u) { u.update.eFault = eFault; }));
    }

    // Opens the window with the listener fixed at wPort, searches, selects the unit.
    void Open(uint16_t wPort)
    {
        DIALOG_OPTIONS options = m_units.Options();
        options.uploadOptions.wListenPort = wPort;
        m_pH = std::make_unique<CDialogHarness>(m_units.Tables(), options);
        ASSERT_TRUE(m_pH->Open());
        ASSERT_TRUE(m_pH->SearchAndWait());
        ASSERT_EQ(m_pH->Lines().size(), 1);
        m_pH->ClickLine(0);
        ASSERT_TRUE(m_pH->Write()->isEnabled());
    }

    // Declared before m_pH, so it is destroyed after it: the units outlive the window that was
    // built on their tables and options.
    CSimUnits m_units;
    std::unique_ptr<CDialogHarness> m_pH;
};

TEST_F(WindowListenPort, ABusyPortIsNamedBeforeAnythingIsAsked)
{
    StartUnit();
    // Another program listens on the port.
    CSocket other = CSocket::Create(SOCK_STREAM);
    // Port 0 again lets the system choose; the number is read back below, and the socket stays
    // open to the end of the test so that the port remains taken.
    ASSERT_EQ(SockBind(other, m_units.LocalAddr().c_str(), 0), 0);
    ASSERT_EQ(SockListen(other, 1), 0);
    uint16_t wBusy = 0;
    ASSERT_EQ(SockLocalPort(other, &wBusy), 0);
    Open(wBusy);
    QTest::mouseClick(m_pH->Write(), Qt::LeftButton);

    // An assertion rather than an expectation, because the next checks index the first prompt.
    ASSERT_EQ(m_pH->Prompts().shown.size(), 1u) << "no file dialog after a failed probe";
    EXPECT_EQ(m_pH->Prompts().shown[0].eKind, PROMPT_MESSAGE);
    EXPECT_EQ(m_pH->Prompts().shown[0].text.toStdString(),
              "ファイアウォールを許可してください\n待ち受けポート " + std::to_string(wBusy) +
                  " は使用中です（ネットワークエラー:10048）。");
    // The probe runs ahead of the invitation, so the unit's update port has received nothing.
    EXPECT_TRUE(m_units.Sim().UpdateRecord(0).datagrams.empty());
}

TEST_F(WindowListenPort, TheUnitConnectsToTheFixedPort)
{
    StartUnit();
    const uint16_t wPort = FreePort(m_units.LocalAddr());
    ASSERT_NE(wPort, 0);
    Open(wPort);
    CTempFile image("QZ_port.bin", 5000);
    // Both answers are set before the click, since the click starts the write that asks for them.
    m_pH->Prompts().AnswerFile(image.Path());
    m_pH->Prompts().AnswerConfirm(true);
    QTest::mouseClick(m_pH->Write(), Qt::LeftButton);

    ASSERT_TRUE(m_pH->WaitForReports(1));
    EXPECT_EQ(m_pH->Reports()[0], RESULT_OK);
    EXPECT_EQ(m_pH->Prompts().Texts(PROMPT_MESSAGE), QStringList{QStringLiteral("正常終了")})
        << "a success names no port";
    // Compares the port written in the invitation with the configured one; the image bytes below
    // then show that the unit reached it.
    EXPECT_EQ(InvitedPort(m_units.Sim().UpdateRecord(0)), wPort);
    const auto images = m_units.Sim().Images(0);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], image.Bytes());
}

TEST_F(WindowListenPort, AUnitThatNeverConnectsNamesThePortToOpen)
{
    StartUnit(SIM_UPDATE_NEVER_CONNECT);
    const uint16_t wPort = FreePort(m_units.LocalAddr());
    ASSERT_NE(wPort, 0);
    Open(wPort);
    CTempFile image("QZ_port.bin", 3000);
    m_pH->Prompts().AnswerFile(image.Path());
    m_pH->Prompts().AnswerConfirm(true);
    QTest::mouseClick(m_pH->Write(), Qt::LeftButton);

    // The report comes only after the write has given up on the connection, so this wait is given
    // 30 seconds.
    ASSERT_TRUE(m_pH->WaitForReports(1, 30000));
    EXPECT_EQ(m_pH->Reports()[0], RESULT_TIMEOUT);
    // value(0) gives an empty string when no message was shown, so the comparison fails instead of
    // reading past the list.
    EXPECT_EQ(m_pH->Prompts().Texts(PROMPT_MESSAGE).value(0).toStdString(),
              ResultMessage(RESULT_TIMEOUT) + "\n待ち受けポート " + std::to_string(wPort) +
                  "（TCP）への接続が届きませんでした。ファイアウォールでこのポートを許可してください。");
    // The invitation did go out with the right port, so the timeout stems from the missing
    // connection.
    EXPECT_EQ(InvitedPort(m_units.Sim().UpdateRecord(0)), wPort);
}

} // namespace
