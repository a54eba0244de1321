// An upload with the SHA-256 that the image had when it was checked (a
// catalog's): the bytes that go out are the bytes checked. An image that was
// changed since is held back before its last block, in the same pass that
// checks the announced MD5, and the unit never receives it whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/address_pool.h"
#include "sim/update_service.h"
#include "support/test_files.h"
#include "update/upload.h"

namespace {

constexpr size_t IMAGE_SIZE = 5 * 1024 + 300;   // six blocks, the last one short
const std::string LOG_NOT_CHECKED = "read error. (the file is not the one whose SHA-256 was checked)\r\n";

enum IMAGE_CHANGE : int {
    CHANGE_NONE = 0,
    CHANGE_REWRITTEN,          // other bytes of the same size
    CHANGE_GROWN,              // the same bytes and more
    CHANGE_LAST_BYTE,          // one byte of the last block
};

struct CHECKED_ROW {
    const char* pszName;
    IMAGE_CHANGE eChange;      // what became of the file between the check and the upload
    int nResult;
};

void PrintTo(const CHECKED_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class CheckedImageTest : public ::testing::TestWithParam<CHECKED_ROW> {};

TEST_P(CheckedImageTest, SendsOnlyTheBytesThatWereChecked)
{
    const CHECKED_ROW& row = GetParam();
    CAddressBlock block;
    ASSERT_TRUE(block.Reserve());
    CUpdateService unit;
    ASSERT_EQ(unit.Start(block.Address(11), 0, SIM_UPDATE_CONFIG{}), 0);

    CTempDir dir;
    const std::vector<uint8_t> checked = ImageBytes(IMAGE_SIZE, 5);
    std::vector<uint8_t> now = checked;
    if (row.eChange == CHANGE_REWRITTEN)
        now = ImageBytes(IMAGE_SIZE, 6);
    else if (row.eChange == CHANGE_GROWN)
        now.resize(IMAGE_SIZE + 1024, 0x5A);
    else if (row.eChange == CHANGE_LAST_BYTE)
        now.back() ^= 0x01;
    const std::string path = dir.Write("QZ_2.20.bin", now);

    WRITE_TARGET target;
    target.segment.strLocalAddr = block.Address(2);
    target.segment.endpoints.wUpdatePort = unit.Port();
    target.strUnitAddr = block.Address(11);
    UPLOAD_OPTIONS options;
    options.strExpectedSha256 = Sha256Hex(checked);
    std::string log;
    UPLOAD_SINK sink;
    sink.log = [&log](const std::string& text) { log += text; };
    UPLOAD_REPORT report;
    const int nResult = UploadFirmware(target, path.c_str(), sink, options, &report);
    EXPECT_EQ(nResult, row.nResult) << log;

    ASSERT_TRUE(unit.WaitForTransfers(1, 10000));
    const SIM_UPDATE_RECORD record = unit.Record();
    if (row.nResult == RESULT_OK) {
        EXPECT_EQ(record.nImages, 1);
        EXPECT_EQ(record.image, checked);
        EXPECT_EQ(log.find(LOG_NOT_CHECKED), std::string::npos) << log;
        return;
    }
    // The invitation announced the file as it is now; everything but its last block went out.
    EXPECT_NE(log.find(LOG_NOT_CHECKED), std::string::npos) << log;
    EXPECT_EQ(record.nImages, 0);
    EXPECT_FALSE(record.bImageOk);
    const size_t nLast = now.size() % UPLOAD_BLOCK_SIZE == 0 ? UPLOAD_BLOCK_SIZE : now.size() % UPLOAD_BLOCK_SIZE;
    EXPECT_EQ(report.qwBytesSent, now.size() - nLast);
    EXPECT_EQ(record.image.size(), now.size() - nLast);
}

const CHECKED_ROW CHECKED_ROWS[] = {
    {"Unchanged", CHANGE_NONE, RESULT_OK},
    {"Rewritten", CHANGE_REWRITTEN, RESULT_FILE_ERROR},
    {"Grown", CHANGE_GROWN, RESULT_FILE_ERROR},
    {"LastByte", CHANGE_LAST_BYTE, RESULT_FILE_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckedImageTest, ::testing::ValuesIn(CHECKED_ROWS),
                         [](const auto& p) { return std::string(p.param.pszName); });

} // namespace
