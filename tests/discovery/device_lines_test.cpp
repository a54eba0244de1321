// Model names, the list line and which units are asked for their signal.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "discovery/device_lines.h"
#include "net/text.h"

namespace {

// Checks the text shown for a unit and the decision to ask it for its signal, without any
// connection. Entry builds a table entry with a fixed hardware address, so the expected lines
// differ just in the parts under test. ModelText gives the name, FormatDeviceLine sets it between
// address and version and appends a mode tag or a signal, and ClassifyEntry turns an entry without
// a name into DEVTYPE_INVALID. WantsRssi is tested on type and version alone.
DEVICE_INFO Entry(const char* pszAddr, int32_t nType, int32_t nModel, int32_t nVersion, int32_t nMode = -1)
{
    DEVICE_INFO d;
    std::memset(&d, 0, sizeof(d));
    CopyTextCut(d.szAddr, sizeof(d.szAddr), pszAddr);
    const uint8_t abMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(d.abMac, abMac, sizeof(abMac));
    d.nType = nType;
    d.nModel = nModel;
    d.nVersion = nVersion;
    d.nMode = nMode;
    return d;
}

TEST(DeviceLines, TheTwoExamplesByteForByte)
{
    DEVICE_INFO d = Entry("192.0.2.10", DEVTYPE_D, 34, 105, 3);
    // The version is stored in hundredths, so 105 prints as 1.05. Mode 3 leaves no trace because
    // the tag belongs to type S.
    EXPECT_EQ(FormatDeviceLine(d, -61), "192.0.2.10 / 00-11-22-33-44-55 / VR-D34 / ver. 1.05 (-61 dBm)");

    DEVICE_INFO s = Entry("192.0.2.11", DEVTYPE_S, 1, 210, MODE_UPDATE);
    s.abMac[5] = 0x66;
    // A signal of 0 means that there is none to show, so the dBm part is left out.
    EXPECT_EQ(FormatDeviceLine(s, 0), "192.0.2.11 / 00-11-22-33-44-66 / QZ-M01 / ver. 2.10 / UPDATE");
}

struct MODEL_CASE {
    int32_t nType;
    int32_t nModel;
    const char* pszText;
    // The type after ClassifyEntry: unchanged if the model has a name, DEVTYPE_INVALID if not.
    int32_t nTypeAfter;
};

// The rows sit on both sides of the edges of the named ranges: for type N, 24 and 28 have names
// while 23 and 29 do not. DEVTYPE_WIFI and DEVTYPE_T have one name whatever the model id, so even
// -1 does not make them unknown. A number that is named under one type may be unknown under
// another, such as 24 under type 4.
TEST(DeviceLines, ModelTextByTypeAndId)
{
    const MODEL_CASE cases[] = {
        {DEVTYPE_WIFI, -1, "WiFi", DEVTYPE_WIFI},
        {DEVTYPE_WIFI, 77, "WiFi", DEVTYPE_WIFI},
        {DEVTYPE_T, 99, "JX", DEVTYPE_T},
        {DEVTYPE_T, -1, "JX", DEVTYPE_T},
        {DEVTYPE_N, 23, "(model id:23)", DEVTYPE_INVALID},
        {DEVTYPE_N, 24, "VR-A24", DEVTYPE_N},
        {DEVTYPE_N, 28, "VR-A28", DEVTYPE_N},
        {DEVTYPE_N, 29, "(model id:29)", DEVTYPE_INVALID},
        {DEVTYPE_N, 31, "(model id:31)", DEVTYPE_INVALID},
        {DEVTYPE_N, 32, "(model id:32)", DEVTYPE_INVALID},
        {DEVTYPE_N, 40, "VR-B40", DEVTYPE_N},
        {DEVTYPE_N, 44, "VR-B44", DEVTYPE_N},
        {DEVTYPE_N, 45, "(model id:45)", DEVTYPE_INVALID},
        {DEVTYPE_N, -1, "(model id:-1)", DEVTYPE_INVALID},
        {DEVTYPE_S, 0, "(model id:0)", DEVTYPE_INVALID},
        {DEVTYPE_S, 1, "QZ-M01", DEVTYPE_S},
        {DEVTYPE_S, 2, "QZ-M02", DEVTYPE_S},
        {DEVTYPE_S, 3, "(model id:3)", DEVTYPE_INVALID},
        {DEVTYPE_S, 8, "(model id:8)", DEVTYPE_INVALID},
        {DEVTYPE_D, 0, "VR-C00", DEVTYPE_D},
        {DEVTYPE_D, 6, "VR-C06", DEVTYPE_D},
        {DEVTYPE_D, 7, "(model id:7)", DEVTYPE_INVALID},
        {DEVTYPE_D, 10, "VR-C10", DEVTYPE_D},
        {DEVTYPE_D, 12, "(model id:12)", DEVTYPE_INVALID},
        {DEVTYPE_D, 13, "VR-C13", DEVTYPE_D},
        {DEVTYPE_D, 15, "(model id:15)", DEVTYPE_INVALID},
        {DEVTYPE_D, 16, "(model id:16)", DEVTYPE_INVALID},
        {DEVTYPE_D, 33, "(model id:33)", DEVTYPE_INVALID},
        {DEVTYPE_D, 34, "VR-D34", DEVTYPE_D},
        {DEVTYPE_D, 38, "VR-D38", DEVTYPE_D},
        {DEVTYPE_D, 39, "(model id:39)", DEVTYPE_INVALID},
        {DEVTYPE_D, INT_MIN, "(model id:-2147483648)", DEVTYPE_INVALID},
        {4, 24, "(model id:24)", DEVTYPE_INVALID},
        {7, 1, "(model id:1)", DEVTYPE_INVALID},
        {DEVTYPE_INVALID, 42, "(model id:42)", DEVTYPE_INVALID},
    };
    for (const MODEL_CASE& c : cases) {
        DEVICE_INFO d = Entry("192.0.2.1", c.nType, c.nModel, 100);
        EXPECT_EQ(ModelText(d), c.pszText) << "type " << c.nType << " model " << c.nModel;
        // The line carries the same text; neither changes the entry.
        EXPECT_EQ(FormatDeviceLine(d, 0), std::string("192.0.2.1 / 00-11-22-33-44-55 / ") + c.pszText + " / ver. 1.00");
        // Has to be checked before ClassifyEntry runs, which is the step that may change the type.
        EXPECT_EQ(d.nType, c.nType);
        // The search's classification turns an entry without a name into an unknown unit.
        ClassifyEntry(&d);
        EXPECT_EQ(d.nType, c.nTypeAfter) << "type " << c.nType << " model " << c.nModel;
        // The text must survive the change of type: type N with model 23 reads "(model id:23)"
        // before it and after it.
        EXPECT_EQ(ModelText(d), c.pszText) << "type " << c.nType << " model " << c.nModel;
    }
}

struct TAG_CASE {
    int32_t nType;
    int32_t nModel;
    int32_t nMode;
    const char* pszTail;   // what follows "ver. 1.00"
};

// MODE_PASSWORD hides the mode it is combined with, but alone it gives no tag. Values outside the
// known combinations, such as 0, 3 and -1, add nothing to the line.
TEST(DeviceLines, ModeTagsOnlyForTypeS)
{
    const TAG_CASE cases[] = {
        {DEVTYPE_S, 1, MODE_NORMAL, " / NORMAL"},
        {DEVTYPE_S, 1, MODE_UPDATE, " / UPDATE"},
        {DEVTYPE_S, 2, MODE_PASSWORD | MODE_NORMAL, " / PASSWORD"},
        {DEVTYPE_S, 2, MODE_PASSWORD | MODE_UPDATE, " / PASSWORD"},
        {DEVTYPE_S, 1, -1, ""},
        {DEVTYPE_S, 1, 0, ""},
        {DEVTYPE_S, 1, MODE_PASSWORD, ""},
        {DEVTYPE_S, 1, 3, ""},
        {DEVTYPE_S, 5, MODE_UPDATE, ""},     // no name: no longer type S when the tag is chosen
        {DEVTYPE_D, 34, MODE_NORMAL, ""},
        {DEVTYPE_N, 24, MODE_UPDATE, ""},
    };
    for (const TAG_CASE& c : cases) {
        DEVICE_INFO d = Entry("192.0.2.1", c.nType, c.nModel, 100, c.nMode);
        const std::string line = FormatDeviceLine(d, 0);
        const std::string head = "ver. 1.00";
        const size_t nAt = line.find(head);
        // Stops the test here if the version is missing: npos plus the 9 characters of the head
        // would wrap round to 8, and the check below would compare an unrelated piece of the line.
        ASSERT_NE(nAt, std::string::npos) << line;
        EXPECT_EQ(line.substr(nAt + head.size()), c.pszTail) << "type " << c.nType << " mode " << c.nMode;
    }
}

// The sign needs care below one whole version: -5 / 100 is 0 in integer arithmetic and would lose
// the minus, yet the line has to read -0.05. A positive signal is printed as well; 0 alone
// suppresses it.
TEST(DeviceLines, VersionAndSignal)
{
    struct {
        int32_t nVersion;
        int32_t nSignal;
        const char* pszTail;
    } const cases[] = {
        {105, 0, "ver. 1.05"},
        {7, 0, "ver. 0.07"},
        {210, 0, "ver. 2.10"},
        {0, 0, "ver. 0.00"},
        {255, 0, "ver. 2.55"},
        {12345, 0, "ver. 123.45"},
        {-5, 0, "ver. -0.05"},
        {-1, 0, "ver. -0.01"},   // a version past 32 bits, saturated
        {105, -61, "ver. 1.05 (-61 dBm)"},
        {105, 5, "ver. 1.05 (5 dBm)"},
    };
    for (const auto& c : cases) {
        DEVICE_INFO d = Entry("192.0.2.1", DEVTYPE_WIFI, -1, c.nVersion);
        EXPECT_EQ(FormatDeviceLine(d, c.nSignal), std::string("192.0.2.1 / 00-11-22-33-44-55 / WiFi / ") + c.pszTail);
    }
}

// For DEVTYPE_WIFI the limit lies between 122 and 123. DEVTYPE_D is asked at version 0 as well as
// at 255, and the other types are not asked even at 200.
TEST(DeviceLines, OnlyNewerWiFiUnitsAndDUnitsAreAskedForTheirSignal)
{
    struct {
        int32_t nType;
        int32_t nVersion;
        bool bAsked;
    } const cases[] = {
        {DEVTYPE_WIFI, 122, false}, {DEVTYPE_WIFI, 123, true}, {DEVTYPE_WIFI, 199, true},
        {DEVTYPE_D, 0, true},       {DEVTYPE_D, 255, true},    {DEVTYPE_N, 200, false},
        {DEVTYPE_T, 200, false},    {DEVTYPE_S, 200, false},   {DEVTYPE_INVALID, 200, false},
    };
    for (const auto& c : cases) {
        DEVICE_INFO d = Entry("192.0.2.1", c.nType, 0, c.nVersion);
        EXPECT_EQ(WantsRssi(d), c.bAsked) << "type " << c.nType << " version " << c.nVersion;
    }
}

TEST(DeviceLines, AnUnterminatedAddressFieldIsReadWithinItsBounds)
{
    DEVICE_INFO d = Entry("192.0.2.1", DEVTYPE_T, 0, 100);
    // Overwrites the terminator that Entry stored, leaving 16 digits with no end mark in the
    // field.
    std::memset(d.szAddr, '9', sizeof(d.szAddr));
    const std::string line = FormatDeviceLine(d, 0);
    // 16 digits and the 3 characters of the separator make 19; reading on past the field would put
    // other bytes where the separator is expected.
    EXPECT_EQ(line.substr(0, 19), std::string(16, '9') + " / ");
}

} // namespace
