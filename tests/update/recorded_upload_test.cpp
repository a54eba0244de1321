// An upload that leaves its record: one line per attempt whatever its result,
// the fields of the unit and the file, a record held back for a verification,
// a cancelled upload recorded only as interrupted when asked, and a history that cannot be written leaving
// the upload's result as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "net/socket.h"
#include "support/upload_support.h"
#include "update/digest.h"
#include "update/recorded_upload.h"

namespace {

class RecordedUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_TRUE(m_bench.Reserve());
        std::memset(&m_unit, 0, sizeof(m_unit));
        const uint8_t abMac[6] = {0x00, 0x80, 0x92, 0xAB, 0xCD, 0xEF};
        std::memcpy(m_unit.abMac, abMac, sizeof(abMac));
        std::snprintf(m_unit.szAddr, sizeof(m_unit.szAddr), "%s", m_bench.Unit().c_str());
        m_unit.nType = DEVTYPE_S;
        m_unit.nModel = 1;
        m_unit.nMode = MODE_UPDATE;
        m_unit.nVersion = 210;
        m_options.strProgram = HISTORY_PROGRAM_WINDOW;
        m_options.strHistoryPath = History();
    }

    std::string History() const { return m_dir.Path() + "/state/quivo-updater/history.jsonl"; }
    HISTORY_CONTENTS Read() const
    {
        HISTORY_CONTENTS contents;
        std::string error;
        EXPECT_EQ(ReadHistory(History(), HISTORY_FILTER{}, &contents, &error), HISTORY_READ_OK) << error;
        EXPECT_TRUE(contents.badLines.empty());
        return contents;
    }
    RECORDED_UPLOAD Upload(const std::string& path)
    {
        return UploadAndRecord(m_bench.Target(), path, UPLOAD_SINK{}, m_bench.Options(), m_unit, m_options);
    }

    CTempDir m_dir;
    CUnitBench m_bench;
    DEVICE_INFO m_unit{};
    RECORD_OPTIONS m_options;
};

TEST_F(RecordedUploadTest, EveryAttemptIsOneRecordWithTheUnitAndTheFile)
{
    const std::vector<uint8_t> image = ImageBytes(5000);
    const std::string path = m_dir.Write("QZ_site.bin", image);
    SIM_UPDATE_CONFIG config;
    ASSERT_EQ(m_bench.Start(config), 0);
    const RECORDED_UPLOAD ok = Upload(path);
    m_bench.Stop();
    // The same unit refusing the invitation: an attempt too.
    SIM_UPDATE_CONFIG refusing;
    refusing.eFault = SIM_UPDATE_BAD_ANSWER;
    ASSERT_EQ(m_bench.Start(refusing), 0);
    const RECORDED_UPLOAD failed = Upload(path);
    m_bench.Stop();
    // A file that is gone by the time of the upload.
    const RECORDED_UPLOAD missing = Upload(m_dir.Path() + "/QZ_gone.bin");

    EXPECT_EQ(ok.nResult, RESULT_OK);
    EXPECT_NE(failed.nResult, RESULT_OK);
    EXPECT_EQ(missing.nResult, RESULT_FILE_ERROR);
    for (const RECORDED_UPLOAD* p : {&ok, &failed, &missing}) {
        EXPECT_TRUE(p->bRecorded);
        EXPECT_FALSE(p->bRecordFailed) << p->strRecordError;
        EXPECT_FALSE(p->bPending);
    }

    const HISTORY_CONTENTS contents = Read();
    ASSERT_EQ(contents.records.size(), 3u);
    const HISTORY_RECORD& r = contents.records[0];
    EXPECT_EQ(r.strProgram, "quivo-updater");
    EXPECT_EQ(r.strLocalAddr, m_bench.Pc());
    EXPECT_EQ(r.strUnitAddr, m_bench.Unit());
    EXPECT_EQ(r.strMac, "00-80-92-AB-CD-EF");
    EXPECT_EQ(r.strModel, "QZ-M01");
    EXPECT_EQ(r.strVersionBefore, "2.10");
    EXPECT_FALSE(r.bVerified);
    EXPECT_EQ(r.strImagePath, path);
    EXPECT_EQ(r.qwImageSize, image.size());
    EXPECT_EQ(r.strImageMd5, Md5Hex(image));
    EXPECT_EQ(r.nResult, RESULT_OK);
    EXPECT_GT(r.dDurationS, 0.0);
    EXPECT_EQ(contents.records[1].nResult, failed.nResult);
    EXPECT_EQ(contents.records[2].nResult, RESULT_FILE_ERROR);
    EXPECT_EQ(contents.records[2].qwImageSize, 0u);
    EXPECT_TRUE(contents.records[2].strImageMd5.empty());
    // The password the upload was handed is nowhere in the file.
    std::ifstream in(History());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(UNIT_PASSWORD), std::string::npos);
}

// The record holds what the unit was sent, never the file as it is afterwards:
// a file that another program grew during the upload is recorded with the size
// and digest the invitation announced (and the upload ends with the file error).
TEST_F(RecordedUploadTest, TheRecordDescribesWhatWasSentNotTheFileAfterwards)
{
    const std::vector<uint8_t> image = ImageBytes(20000, 17);
    const std::string path = m_dir.Write("QZ_site.bin", image);
    SIM_UPDATE_CONFIG config;
    config.onInvitation = [path] { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(3000, 'x'); };
    ASSERT_EQ(m_bench.Start(config), 0);
    const RECORDED_UPLOAD run = Upload(path);
    m_bench.Stop();
    EXPECT_EQ(run.nResult, RESULT_FILE_ERROR);
    EXPECT_LT(run.qwBytesSent, image.size()) << "the last block was held back";
    const HISTORY_CONTENTS contents = Read();
    ASSERT_EQ(contents.records.size(), 1u);
    EXPECT_EQ(contents.records[0].qwImageSize, image.size());
    EXPECT_EQ(contents.records[0].strImageMd5, Md5Hex(image));
}

// A file too large for the invitation is refused before any digest is made, and
// recorded with its size alone.
TEST_F(RecordedUploadTest, AFileTooLargeIsRecordedWithoutADigest)
{
    const std::string path = m_dir.Write("QZ_huge.bin", {});
    constexpr uint64_t SIZE = 12ULL * 1024 * 1024 * 1024;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(SIZE)), 0);
    ASSERT_EQ(m_bench.Start(SIM_UPDATE_CONFIG{}), 0);
    const RECORDED_UPLOAD run = Upload(path);
    m_bench.Stop();
    EXPECT_EQ(run.nResult, RESULT_FILE_ERROR);
    EXPECT_TRUE(m_bench.Service().Record().datagrams.empty()) << "nothing went to the unit";
    const HISTORY_CONTENTS contents = Read();
    ASSERT_EQ(contents.records.size(), 1u);
    EXPECT_EQ(contents.records[0].qwImageSize, SIZE);
    EXPECT_TRUE(contents.records[0].strImageMd5.empty());
}

TEST_F(RecordedUploadTest, AVerifiedWriteIsRecordedOnceTheVerificationEnds)
{
    const std::string path = m_dir.Write("QZ_site.bin", ImageBytes(3000));
    ASSERT_EQ(m_bench.Start(SIM_UPDATE_CONFIG{}), 0);
    m_options.bVerifyLater = true;
    RECORDED_UPLOAD back = Upload(path);
    RECORDED_UPLOAD away = Upload(path);
    m_bench.Stop();
    EXPECT_TRUE(back.bPending);
    EXPECT_FALSE(back.bRecorded);
    EXPECT_TRUE(Read().records.empty()) << "nothing before the verification has ended";

    FinishUploadRecord(&back, 220);
    FinishUploadRecord(&away, -1);
    FinishUploadRecord(&away, 230);   // once only
    const HISTORY_CONTENTS contents = Read();
    ASSERT_EQ(contents.records.size(), 2u);
    EXPECT_TRUE(contents.records[0].bVerified);
    EXPECT_EQ(contents.records[0].strVersionAfter, "2.20");
    EXPECT_TRUE(contents.records[1].bVerified);
    EXPECT_EQ(contents.records[1].strVersionAfter, "") << "did not answer again";

    // A failed upload has nothing to verify: it is recorded at once.
    m_options.bVerifyLater = true;
    const RECORDED_UPLOAD gone = Upload(m_dir.Path() + "/QZ_gone.bin");
    EXPECT_FALSE(gone.bPending);
    EXPECT_TRUE(gone.bRecorded);
    EXPECT_EQ(Read().records.size(), 3u);
}

// Cancelled by its owner: the window leaves no record; quivo records the
// attempt as interrupted, to be written again.
TEST_F(RecordedUploadTest, ACancelledUploadIsRecordedOnlyAsInterruptedAndOnlyWhenAsked)
{
    struct CANCEL_ROW {
        const char* pszName;
        bool bRecordInterrupted;
    };
    const CANCEL_ROW rows[] = {{"the window", false}, {"quivo", true}};
    const std::string path = m_dir.Write("QZ_site.bin", ImageBytes(3000));
    for (const CANCEL_ROW& row : rows) {
        SCOPED_TRACE(row.pszName);
        // Cancelled once the unit has its invitation (the upload then waits for an answer that never comes).
        std::mutex mutex;
        std::condition_variable cv;
        bool bInvited = false;
        SIM_UPDATE_CONFIG silent;
        silent.eFault = SIM_UPDATE_SILENT;
        silent.onInvitation = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            bInvited = true;
            cv.notify_all();
        };
        ASSERT_EQ(m_bench.Start(silent), 0);
        m_options.bRecordInterrupted = row.bRecordInterrupted;
        CCancelToken token;
        RECORDED_UPLOAD run;
        std::thread worker([&] {
            CCancelScope scope(&token);
            run = Upload(path);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return bInvited; }));
        }
        token.Cancel();
        worker.join();
        m_bench.Stop();
        EXPECT_EQ(run.nResult, WSAEINTR);
        EXPECT_EQ(run.bRecorded, row.bRecordInterrupted);
        EXPECT_FALSE(run.bRecordFailed);
        if (!row.bRecordInterrupted) {
            EXPECT_FALSE(std::filesystem::exists(History()));
            continue;
        }
        const HISTORY_CONTENTS contents = Read();
        ASSERT_EQ(contents.records.size(), 1u);
        EXPECT_TRUE(contents.records[0].bInterrupted);
        EXPECT_EQ(contents.records[0].nResult, WSAEINTR);
        EXPECT_EQ(contents.records[0].strUnitAddr, m_bench.Unit());
    }
}

TEST_F(RecordedUploadTest, AHistoryThatCannotBeWrittenLeavesTheResult)
{
    const std::string path = m_dir.Write("QZ_site.bin", ImageBytes(3000));
    std::ofstream(m_dir.Path() + "/state") << "a file where the folder should be";
    ASSERT_EQ(m_bench.Start(SIM_UPDATE_CONFIG{}), 0);
    const RECORDED_UPLOAD run = Upload(path);
    m_bench.Stop();
    EXPECT_EQ(run.nResult, RESULT_OK);
    EXPECT_FALSE(run.bRecorded);
    EXPECT_TRUE(run.bRecordFailed);
    EXPECT_EQ(run.strHistoryPath, History());
    const std::string warning = HistoryWarningText(run);
    EXPECT_NE(warning.find(History()), std::string::npos) << warning;
    EXPECT_NE(warning.find("cannot create the folder"), std::string::npos) << warning;
}

} // namespace
