// The simulated units' words (quivo-unit-sim --unit), which need no network:
// run on both platforms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "sim/unit_line.h"

namespace {

// Feeds ParseUnitLine lines of key=value words and checks which SIM_UNIT field each word lands in.
// One long line covers the unit's own settings, a second the update service's misbehaviour, and a
// table then tries the updatefault words one at a time. The last loop passes lines that must be
// refused, each with an error text and the unit left as it was. The parser is called directly, so
// no unit is started.
TEST(UnitLine, ParsesEveryKeyAndRejectsWhatItDoesNotKnow)
{
    SIM_UNIT u;
    std::string error;
    // The adjacent literals join into one line, so the space ending a piece keeps the next key
    // apart. ASSERT stops here on failure, since the field checks below would mean nothing.
    ASSERT_TRUE(ParseUnitLine("addr=127.0.0.20 type=S ver=210 textver=3 model=2 mode=1 pw=1 mac=0a:0b:0c:0d:0e:0f "
                              "marker=x discovery=long delay=250 repeat=900 sketch=300 text=4 dumpmodel=5 dumpid=6 rssi=-44 "
                              "command=close closeafter=7 bytedelay=8 lfonly=1 faultcmds=ver+rssi dump=oversize "
                              "rawver=A\\r\\n\\0\\x41\\s update=0 auth=md5 authpass=secret verafter=211 "
                              "restart=1500 updatedelay=9",
                              &u, &error))
        << error;
    EXPECT_EQ(u.strAddr, "127.0.0.20");
    EXPECT_EQ(u.chType, 'S');
    EXPECT_EQ(u.byVersion, 210);
    EXPECT_EQ(u.byTextVersion, 3);
    EXPECT_EQ(u.byModel, 2);
    EXPECT_EQ(u.byMode, 1);
    EXPECT_EQ(u.byPassword, 1);
    const uint8_t abMac[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    EXPECT_EQ(0, std::memcmp(u.abMac, abMac, 6));
    EXPECT_EQ(u.chMarker, 'x');
    EXPECT_EQ(u.eDiscoveryFault, SIM_DISCOVERY_LONG);
    EXPECT_EQ(u.nReplyDelayMs, 250);
    EXPECT_EQ(u.nRepeatMs, 900);
    EXPECT_EQ(u.nSketchVersion, 300);
    EXPECT_EQ(u.nTextVersion, 4);
    EXPECT_EQ(u.nDumpModel, 5);
    EXPECT_EQ(u.nDumpId, 6);
    // A minus sign is valid for this key, while ver=-1 and repeat=-1 are refused below.
    EXPECT_EQ(u.nRssi, -44);
    EXPECT_EQ(u.eCommandFault, SIM_COMMAND_CLOSE_EARLY);
    EXPECT_EQ(u.nCloseAfterBytes, 7);
    EXPECT_EQ(u.nByteDelayMs, 8);
    EXPECT_TRUE(u.bLfOnly);
    // The plus sign joins command names, and their bits are ORed into one mask.
    EXPECT_EQ(u.uFaultCommands, SIM_CMD_VER | SIM_CMD_RSSI);
    EXPECT_EQ(u.eDumpFault, SIM_DUMP_OVERSIZE);
    // The length 6 is needed because the text holds a NUL: built from the bare literal, the string
    // would end after "A\r\n". The last two bytes come from \x41 (A) and \s (a space, which would
    // otherwise end the word).
    EXPECT_EQ(u.rawVer, std::string("A\r\n\0A ", 6));
    EXPECT_FALSE(u.bUpdateService);
    EXPECT_EQ(u.update.eAuth, SIM_AUTH_MD5);
    EXPECT_EQ(u.update.strPassword, "secret");
    EXPECT_EQ(u.nVersionAfterUpdate, 211);
    EXPECT_EQ(u.nRestartMs, 1500);
    EXPECT_EQ(u.update.nSlowMs, 9);

    // The update service's misbehaviour.
    SIM_UNIT f;
    ASSERT_TRUE(ParseUnitLine("updatefault=answersfirst afterclosing=trickle faultblock=3 faultatclosing=1 "
                              "ack=1024\\r\\n closing=OKAY greeting=\\x00# badanswer=NO\\sWAY answer=AUTH "
                              "acksplit=5 ackpieces=4 ackaheadextra=2 rcvbuf=4096 blockbyblock=1",
                              &f, &error))
        << error;
    EXPECT_EQ(f.update.eFault, SIM_UPDATE_ANSWERS_FIRST);
    EXPECT_EQ(f.update.eAfterClosing, SIM_AFTER_TRICKLE);
    EXPECT_EQ(f.update.nFaultAfterBlocks, 3);
    EXPECT_TRUE(f.update.bFaultAtClosing);
    EXPECT_EQ(f.update.strAck, "1024\r\n");
    EXPECT_EQ(f.update.strClosing, "OKAY");
    // \x takes exactly two hex digits, so \x00# gives a NUL and then '#', two bytes in all.
    EXPECT_EQ(f.update.strGreeting, std::string("\0#", 2));
    EXPECT_EQ(f.update.strBadAnswer, "NO WAY");
    EXPECT_EQ(f.update.strAnswer, "AUTH");
    EXPECT_EQ(f.update.nAckSplitMs, 5);
    EXPECT_EQ(f.update.nAckPieces, 4);
    EXPECT_EQ(f.update.nAckAheadExtra, 2);
    EXPECT_EQ(f.update.nReceiveBufferBytes, 4096);
    EXPECT_TRUE(f.update.bBlockByBlock);
    const std::pair<const char*, SIM_UPDATE_FAULT> FAULTS[] = {
        {"ok", SIM_UPDATE_OK}, {"silent", SIM_UPDATE_SILENT}, {"badanswer", SIM_UPDATE_BAD_ANSWER},
        {"refuseauth", SIM_UPDATE_REFUSE_AUTH}, {"silentafterreply", SIM_UPDATE_SILENT_AFTER_REPLY},
        {"neverconnect", SIM_UPDATE_NEVER_CONNECT}, {"stall", SIM_UPDATE_STALL}, {"reset", SIM_UPDATE_RESET},
        {"resetatconnect", SIM_UPDATE_RESET_AT_CONNECT}, {"emptyclosing", SIM_UPDATE_EMPTY_CLOSING},
        {"ackahead", SIM_UPDATE_ACK_AHEAD}, {"windowshut", SIM_UPDATE_WINDOW_SHUT}};
    // A fresh unit for each word keeps an earlier word's result from passing for this one.
    for (const auto& [pszName, eFault] : FAULTS) {
        SIM_UNIT g;
        ASSERT_TRUE(ParseUnitLine(std::string("updatefault=") + pszName, &g, &error)) << pszName;
        EXPECT_EQ(g.update.eFault, eFault) << pszName;
    }

    // Each line holds one mistake: 256 and -1 lie just outside a byte's 0 to 255, \x4 lacks its
    // second digit, rssi has no value, and 1x has a trailing letter.
    for (const char* pszBad : {"updatefault=sulk", "afterclosing=never", "ackpieces=0", "ack=\\q", "ver=256",
                               "ver=-1", "type=LL", "mac=00-11-22", "addr=1.2.3", "colour=red", "rssi",
                               "command=maybe", "rawver=\\q", "rawver=\\x4", "faultcmds=ver+x", "delay=1x",
                               "repeat=-1"}) {
        SIM_UNIT v;
        // 77 can't be mistaken for a stored ver: 256 cut to a byte would give 0, and -1 would give
        // 255.
        v.byVersion = 77;
        std::string err;
        EXPECT_FALSE(ParseUnitLine(pszBad, &v, &err)) << pszBad;
        EXPECT_FALSE(err.empty()) << pszBad;
        EXPECT_EQ(v.byVersion, 77) << "a rejected line changes nothing";
    }
}

} // namespace
