// The simulated units' words (quivo-unit-sim --unit), which need no network:
// run on both platforms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/simulator.h"

namespace {

// Checks how ParseUnitSpec turns a line of key=value words into a SIM_UNIT. A single valid line
// sets numbers, names, a MAC address and escaped bytes, which are then compared field by field.
// Lines with one bad word each must then return false, give a reason and leave the unit's preset
// version alone.
TEST(UnitSpec, ParsesEveryKeyAndRejectsWhatItDoesNotKnow)
{
    SIM_UNIT u;
    std::string error;
    ASSERT_TRUE(ParseUnitSpec("addr=127.0.0.20 type=S ver=210 textver=3 model=2 mode=1 pw=1 mac=0a:0b:0c:0d:0e:0f "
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
    // The colon-separated hex pairs are stored in the order written; the dashed, three-pair form
    // is refused below.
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
    EXPECT_EQ(u.nRssi, -44);
    EXPECT_EQ(u.eCommandFault, SIM_COMMAND_CLOSE_EARLY);
    EXPECT_EQ(u.nCloseAfterBytes, 7);
    EXPECT_EQ(u.nByteDelayMs, 8);
    EXPECT_TRUE(u.bLfOnly);
    EXPECT_EQ(u.uFaultCommands, SIM_CMD_VER | SIM_CMD_RSSI);
    EXPECT_EQ(u.eDumpFault, SIM_DUMP_OVERSIZE);
    // Six bytes: A, CR, LF, NUL, A from \x41, and a space from \s. The explicit length carries the
    // comparison past the NUL.
    EXPECT_EQ(u.rawVer, std::string("A\r\n\0A ", 6));
    // Switching the update service off doesn't discard the auth and authpass words that follow it.
    EXPECT_FALSE(u.bUpdateService);
    EXPECT_EQ(u.update.eAuth, SIM_AUTH_MD5);
    EXPECT_EQ(u.update.strPassword, "secret");
    EXPECT_EQ(u.nVersionAfterUpdate, 211);
    EXPECT_EQ(u.nRestartMs, 1500);
    EXPECT_EQ(u.update.nSlowMs, 9);

    for (const char* pszBad : {"ver=256", "ver=-1", "type=LL", "mac=00-11-22", "addr=1.2.3", "colour=red", "rssi",
                               "command=maybe", "rawver=\\q", "rawver=\\x4", "faultcmds=ver+x", "delay=1x", "repeat=-1"}) {
        SIM_UNIT v;
        v.byVersion = 77;
        // Declared inside the loop so that text left by an earlier refusal can't satisfy the check
        // for a message.
        std::string err;
        EXPECT_FALSE(ParseUnitSpec(pszBad, &v, &err)) << pszBad;
        EXPECT_FALSE(err.empty()) << pszBad;
        EXPECT_EQ(v.byVersion, 77) << "a rejected line changes nothing";
    }
}

} // namespace
