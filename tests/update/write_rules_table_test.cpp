// The write rules as tables: prefixes and refusals, file filters, the name
// check and the result messages. Plain functions, so they run on every platform.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "update/result_codes.h"
#include "update/write_rules.h"
#include "support/unit_rows.h"

namespace {

struct RULE_ROW {
    const char* pszName;
    int32_t nType;
    int32_t nModel;
    int32_t nMode;
    const char* pszPrefix;
    const char* pszRefusal;       // nullptr: may be written
};

void PrintTo(const RULE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

const RULE_ROW RULE_ROWS[] = {
    {"WiFi", DEVTYPE_WIFI, 0, 15, "QUIVOWiFi", nullptr},
    {"NNormal", DEVTYPE_N, 24, 0, "VR_N", nullptr},
    {"NInTmode", DEVTYPE_N, 24, 15, "VR_N", REFUSE_TMODE},
    {"T", DEVTYPE_T, 0, 15, "JX", nullptr},
    {"SUpdateMode", DEVTYPE_S, 1, 2, "QZ", nullptr},
    {"SNormal", DEVTYPE_S, 1, 1, "QZ", REFUSE_NORMAL},
    {"SNormalWithPassword", DEVTYPE_S, 1, 0x81, "QZ", REFUSE_PASSWORD},
    {"SUpdateWithPassword", DEVTYPE_S, 1, 0x82, "QZ", REFUSE_PASSWORD},
    {"SModeUnknown", DEVTYPE_S, 1, -1, "QZ", REFUSE_PASSWORD},
    {"SModeNotSet", DEVTYPE_S, 1, 0, "QZ", nullptr},
    {"DPlain", DEVTYPE_D, 34, 3, "QUIVO_D", nullptr},
    {"DModel13", DEVTYPE_D, 13, 3, "QUIVO_C13", nullptr},
    {"DModel10", DEVTYPE_D, 10, 0, "QUIVO_C10", nullptr},
    {"DModelUnknown", DEVTYPE_D, -1, -1, "QUIVO_D", nullptr},
    {"DSwitchAtF", DEVTYPE_D, 34, 15, nullptr, REFUSE_SWITCH_F},
    {"DSwitchAtFModel13", DEVTYPE_D, 13, 15, nullptr, REFUSE_SWITCH_F},
    {"Invalid", DEVTYPE_INVALID, 0, 15, "", nullptr},
    {"UnknownType", 7, 0, 0, "", nullptr},
};

class RuleTest : public ::testing::TestWithParam<RULE_ROW> {};

TEST_P(RuleTest, PrefixAndRefusal)
{
    const RULE_ROW& row = GetParam();
    const FIRMWARE_RULE rule = FirmwareRuleFor(UnitRow(row.nType, row.nModel, row.nMode));
    if (row.pszPrefix != nullptr) {
        EXPECT_EQ(rule.strPrefix, row.pszPrefix);
    }
    if (row.pszRefusal == nullptr) {
        EXPECT_EQ(rule.pszRefusal, nullptr);
    } else {
        ASSERT_NE(rule.pszRefusal, nullptr);
        EXPECT_STREQ(rule.pszRefusal, row.pszRefusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RuleTest, ::testing::ValuesIn(RULE_ROWS),
                         [](const ::testing::TestParamInfo<RULE_ROW>& p) { return p.param.pszName; });

TEST(FileFilterTest, LockedUnlockedAndEmptyPrefix)
{
    EXPECT_EQ(FirmwareFileFilter("QUIVO_C13", false), "Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||");
    EXPECT_EQ(FirmwareFileFilter("", false), "Firmware file (*.bin)|*.bin||");
    EXPECT_EQ(FirmwareFileFilter("QZ", true), "Firmware file (*.bin)|*.bin|all files(*.*)|*.*||");
    EXPECT_EQ(FirmwareFileFilter("", true), "Firmware file (*.bin)|*.bin|all files(*.*)|*.*||");
}

TEST(FileNameTest, ExactCaseSensitivePrefix)
{
    struct CASE {
        const char* pszName;
        const char* pszPrefix;
        bool bMatches;
    } cases[] = {
        {"QUIVOWiFi.bin", "QUIVOWiFi", true},
        {"QUIVOWiFi_1.bin", "QUIVOWiFi", true},
        {"quivowifi_1.bin", "QUIVOWiFi", false},
        {"QUIVO_D_1.bin", "QUIVO_C13", false},
        {"QUIVO_C13_2.bin", "QUIVO_C13", true},
        {"QZ", "QZ", true},
        {"Q", "QZ", false},
        {"", "QZ", false},
        {"anything.txt", "", true},
        {"", "", true},
        {"XJX.bin", "JX", false},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(FirmwareNameMatches(c.pszName, c.pszPrefix), c.bMatches) << c.pszName << " / " << c.pszPrefix;
}

// The whole verdict as the window's flow and quivo write use it: a unit's
// refusal wins over the file, the name check applies only while locked.
TEST(WriteVerdictTest, UnitThenFile)
{
    struct CASE {
        const char* pszName;
        DEVICE_INFO dev;
        bool bUnlocked;
        const char* pszFile;          // nullptr: judged before a file is chosen
        int eCode;
        const char* pszText;
        const char* pszFilter;
    } cases[] = {
        {"D13 before the file", UnitRow(DEVTYPE_D, 13, 3), false, nullptr, VERDICT_ACCEPTED, "",
         "Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||"},
        {"D13 with its file", UnitRow(DEVTYPE_D, 13, 3), false, "QUIVO_C13_2.bin", VERDICT_ACCEPTED, "",
         "Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||"},
        {"D13 with a D file typed by hand", UnitRow(DEVTYPE_D, 13, 3), false, "QUIVO_D_1.bin", VERDICT_WRONG_FILE,
         "ファームウェアファイルが異なります。", "Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||"},
        {"unlocked: any name", UnitRow(DEVTYPE_D, 13, 3), true, "QUIVO_D_1.bin", VERDICT_ACCEPTED, "",
         "Firmware file (*.bin)|*.bin|all files(*.*)|*.*||"},
        {"refused before the file", UnitRow(DEVTYPE_D, 34, 15), false, nullptr, VERDICT_REFUSED_UNIT, REFUSE_SWITCH_F,
         "Firmware file (QUIVO_D*.bin)|QUIVO_D*.bin||"},
        {"refused whatever the file", UnitRow(DEVTYPE_S, 1, 1), false, "QZ_1.bin", VERDICT_REFUSED_UNIT, REFUSE_NORMAL,
         "Firmware file (QZ*.bin)|QZ*.bin||"},
        {"refused also unlocked", UnitRow(DEVTYPE_S, 1, 0x82), true, "anything", VERDICT_REFUSED_UNIT, REFUSE_PASSWORD,
         "Firmware file (*.bin)|*.bin|all files(*.*)|*.*||"},
        {"case matters", UnitRow(DEVTYPE_WIFI, 0, 0), false, "quivowifi_1.bin", VERDICT_WRONG_FILE,
         "ファームウェアファイルが異なります。", "Firmware file (QUIVOWiFi*.bin)|QUIVOWiFi*.bin||"},
        {"unknown unit takes any .bin", UnitRow(DEVTYPE_INVALID, 7, 0), false, "x.bin", VERDICT_ACCEPTED, "",
         "Firmware file (*.bin)|*.bin||"},
    };
    for (const CASE& c : cases) {
        const std::string file = c.pszFile != nullptr ? c.pszFile : "";
        const WRITE_VERDICT v = JudgeWrite(c.dev, c.bUnlocked, c.pszFile != nullptr ? &file : nullptr);
        EXPECT_EQ(v.eCode, c.eCode) << c.pszName;
        EXPECT_EQ(v.strText, c.pszText) << c.pszName;
        EXPECT_EQ(v.strFilter, c.pszFilter) << c.pszName;
    }
}

TEST(ResultMessageTest, EveryCodeAndTheNetworkErrors)
{
    EXPECT_EQ(ResultMessage(0), "正常終了");
    EXPECT_EQ(ResultMessage(1), "通信エラー");
    EXPECT_EQ(ResultMessage(2), "ファームウェアファイルエラー");
    EXPECT_EQ(ResultMessage(3), "内部エラー");
    EXPECT_EQ(ResultMessage(4), "通信タイムアウト\r\nファイアウォール設定が誤っている可能性があります");
    EXPECT_EQ(ResultMessage(5), "ネットワークエラー:5");
    EXPECT_EQ(ResultMessage(10060), "ネットワークエラー:10060");
    EXPECT_EQ(ResultMessage(-1), "ネットワークエラー:-1");
    EXPECT_EQ(ResultMessage(INT_MIN), "ネットワークエラー:-2147483648");
}

} // namespace
