// The history file's records: the UTC times they carry and the filters take,
// one line per record that reads back as written, appends from many threads,
// and lines that are not ours skipped without losing the others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "update/history.h"

namespace {

// A folder of the test's own, under the system's temporary folder.
class CScratch {
public:
    // The clock ticks and the hash of the thread id keep apart the folders of tests that run at
    // the same time.
    CScratch()
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        m_path = std::filesystem::temp_directory_path() /
                 ("quivo-history-" + std::to_string(now) + "-" +
                  std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        std::filesystem::create_directories(m_path);
    }
    // The error_code overload reports a failed removal without throwing, which matters because an
    // exception leaving a destructor ends the program. Readers declared after the folder are
    // destroyed before it, so their files are closed by then.
    ~CScratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // Takes and returns UTF-8. Going through char8_t keeps the system's narrow code page out of
    // the conversion. Only the name is built: neither the file nor its parent folders are created.
    std::string File(const std::string& relative) const
    {
        const std::u8string s = (m_path / std::filesystem::path(std::u8string(
                                              reinterpret_cast<const char8_t*>(relative.data()), relative.size())))
                                    .u8string();
        return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    }

private:
    std::filesystem::path m_path;
};

// Binary mode leaves line ends untouched, so the length of the result can be compared with a size
// in bytes. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())),
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A complete record of an upload that failed with a nonzero result. The verification and
// interruption fields keep their defaults, and tests set them when they need them.
HISTORY_RECORD Sample(const std::string& unit, const std::string& time = "2026-12-17T06:30:00Z")
{
    HISTORY_RECORD r;
    r.strTime = time;
    r.strProgram = HISTORY_PROGRAM_WINDOW;
    r.strLocalAddr = "192.168.10.5";
    r.strUnitAddr = unit;
    r.strMac = "00-80-92-AB-CD-EF";
    r.strModel = "QZ-M01";
    r.strVersionBefore = "2.10";
    r.strImagePath = "/srv/firmware/QZ_site.bin";
    r.qwImageSize = 3 * 1024 * 1024 + 5;
    r.strImageMd5 = "0123456789abcdef0123456789abcdef";
    r.nResult = 10060;
    // Four decimals, one more than a line keeps, so that the rounding can be seen.
    r.dDurationS = 12.3456;
    return r;
}

struct TIME_ROW {
    const char* pszText;
    bool bValid;
    // Compared only when bValid is set; the zeros in the invalid rows carry no meaning.
    int64_t llSeconds;
};

TEST(History, UtcTimesAndDates)
{
    // A date alone means midnight, and the trailing Z is optional. 2026-12-17 is 1797465600, and
    // 06:30 adds 23400 to make 1797489000. 2000 is a leap year because 400 divides it, 2100 is
    // not. Offsets, a blank in place of T, missing seconds and single digits are refused.
    const TIME_ROW rows[] = {
        {"1970-01-01", true, 0},
        {"1970-01-01T00:00:01", true, 1},
        {"2026-12-17T06:30:00Z", true, 1797489000},
        {"2026-12-17", true, 1797465600},
        {"2000-02-29", true, 951782400},
        {"2024-12-31T23:59:59", true, 1735689599},
        {"2100-02-29", false, 0},     // not a leap year
        {"2026-02-29", false, 0},
        {"2026-04-31", false, 0},
        {"2026-13-01", false, 0},
        {"2026-00-10", false, 0},
        {"2026-01-00", false, 0},
        {"2026-01-01T24:00:00", false, 0},
        {"2026-01-01T23:60:00", false, 0},
        {"2026-01-01T23:59:60", false, 0},
        {"2026-01-01T23:59", false, 0},
        {"2026-1-1", false, 0},
        {"2026-01-01 10:00:00", false, 0},
        {"2026-01-01T10:00:00+09:00", false, 0},
        {"2026-01-01ZZ", false, 0},
        {"+026-01-01", false, 0},
        {"", false, 0},
    };
    for (const TIME_ROW& row : rows) {
        // Starts at -1 so that the first row, whose right answer is 0, cannot pass with a value
        // that was never written.
        int64_t llSeconds = -1;
        EXPECT_EQ(ParseUtcTime(row.pszText, &llSeconds), row.bValid) << row.pszText;
        if (row.bValid) {
            EXPECT_EQ(llSeconds, row.llSeconds) << row.pszText;
        }
    }
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797489000));
    EXPECT_EQ(UtcTimeText(when), "2026-12-17T06:30:00Z");
    int64_t llBack = 0;
    // The current time has no fixed answer, so it is only checked that the parser takes what the
    // formatter gives.
    EXPECT_TRUE(ParseUtcTime(UtcTimeText(std::chrono::system_clock::now()), &llBack));
}

TEST(History, ALineReadsBackAsWritten)
{
    HISTORY_RECORD r = Sample("127.0.0.11");
    const std::string line = HistoryLine(r);
    // The line comes without its line end, which whoever writes the file has to add. One inside
    // would split the record in two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // rfind with position 0 looks at the start alone, so this is a prefix test and also fixes the
    // order of the first two keys.
    EXPECT_EQ(line.rfind("{\"time\":\"2026-12-17T06:30:00Z\",\"program\":\"quivo-updater\",", 0), 0u) << line;
    EXPECT_NE(line.find("\"duration_s\":12.346"), std::string::npos) << line;
    EXPECT_EQ(line.find("version_after"), std::string::npos) << "no verification, no version after";

    HISTORY_RECORD back;
    ASSERT_TRUE(ParseHistoryLine(line, &back));
    // The written lines are compared, not the records: 12.3456 is stored as 12.346, so the
    // duration read back differs from the one in r, while writing it again gives the same text.
    EXPECT_EQ(HistoryLine(back), line);
    EXPECT_FALSE(back.bVerified);
    EXPECT_EQ(back.qwImageSize, r.qwImageSize);
    EXPECT_EQ(back.nResult, 10060);

    // Verified: the version after, or null for a unit that did not answer again.
    for (const char* pszAfter : {"2.20", ""}) {
        r.bVerified = true;
        r.strVersionAfter = pszAfter;
        const std::string verified = HistoryLine(r);
        // An empty version after a verification is written as null.
        EXPECT_NE(verified.find(*pszAfter ? "\"version_after\":\"2.20\"" : "\"version_after\":null"),
                  std::string::npos)
            << verified;
        ASSERT_TRUE(ParseHistoryLine(verified, &back));
        EXPECT_TRUE(back.bVerified);
        // Null reads back as an empty text with bVerified set, which keeps "did not answer" apart
        // from "was not verified", where the key is absent.
        EXPECT_EQ(back.strVersionAfter, pszAfter);
    }

    // Interrupted: said only when it is so, and read back.
    r.bVerified = false;
    r.bInterrupted = true;
    const std::string interrupted = HistoryLine(r);
    EXPECT_NE(interrupted.find(",\"interrupted\":true}"), std::string::npos) << interrupted;
    ASSERT_TRUE(ParseHistoryLine(interrupted, &back));
    EXPECT_TRUE(back.bInterrupted);
    EXPECT_EQ(HistoryLine(back), interrupted);
    // r is used again below, so the flag is taken back.
    r.bInterrupted = false;

    // A unit's model text that is not UTF-8 still gives a line that parses;
    // line ends and controls inside texts stay escaped.
    r.strModel = std::string("QZ\xFF\xFE-M01\n\x1b", 10);
    // Backslashes, quotes and multi-byte characters are valid text and have to come back
    // unchanged, unlike the broken bytes in the model.
    r.strImagePath = "C:\\ファーム\\QZ_\"site\".bin";
    const std::string odd = HistoryLine(r);
    EXPECT_EQ(odd.find('\n'), std::string::npos) << odd;
    ASSERT_TRUE(ParseHistoryLine(odd, &back)) << odd;
    // Each invalid byte is replaced by U+FFFD, three bytes in UTF-8, so the model grows from 10
    // bytes to 14. The line end and the escape character survive, because the line holds them
    // escaped.
    EXPECT_EQ(back.strModel, "QZ\xEF\xBF\xBD\xEF\xBF\xBD-M01\n\x1b");
    EXPECT_EQ(back.strImagePath, r.strImagePath);
}

TEST(History, LinesThatAreNoRecords)
{
    const std::string good = HistoryLine(Sample("127.0.0.11"));
    const std::string withoutUnit = R"({"time":"2026-12-17T06:30:00Z","result":0})";
    // The first rows are not complete JSON objects; the others are objects that break a rule for
    // one key. The time must parse, the result must be an integer that fits (99999999999 exceeds
    // 32 bits), a size cannot be negative, and neither a number for a text nor 1 for true is
    // converted.
    const char* const bad[] = {
        "",
        "[]",
        "null",
        "{\"time\":\"2026-12-17T06:30:00Z\"",
        R"({"unit":"127.0.0.11","result":0})",
        R"({"time":"yesterday","unit":"127.0.0.11","result":0})",
        R"({"time":"2026-12-17T06:30:00Z","unit":"127.0.0.11"})",
        R"({"time":"2026-12-17T06:30:00Z","unit":"127.0.0.11","result":"0"})",
        R"({"time":"2026-12-17T06:30:00Z","unit":"127.0.0.11","result":0.5})",
        R"({"time":"2026-12-17T06:30:00Z","unit":"127.0.0.11","result":99999999999})",
        R"({"time":"2026-12-17T06:30:00Z","unit":"127.0.0.11","result":0,"size":-1})",
        R"({"time":"2026-12-17T06:30:00Z","unit":"127.0.0.11","result":0,"version_after":2.2})",
        R"({"time":"2026-12-17T06:30:00Z","unit":7,"result":0})",
        R"({"time":"2026-12-17T06:30:00Z","unit":"127.0.0.11","result":10004,"interrupted":1})",
    };
    HISTORY_RECORD r;
    for (const char* pszLine : bad)
        EXPECT_FALSE(ParseHistoryLine(pszLine, &r)) << pszLine;
    EXPECT_FALSE(ParseHistoryLine(withoutUnit, &r));
    // Keys it does not know are no reason to drop a record.
    std::string extra = good;
    // Position 1 is just behind the opening brace, and the comma at the end of the inserted text
    // keeps the object valid.
    extra.insert(1, "\"note\":\"by hand\",");
    EXPECT_TRUE(ParseHistoryLine(extra, &r)) << extra;
}

TEST(History, AppendsCreateTheFoldersAndKeepEveryLineWhole)
{
    CScratch dir;
    // Neither of the two folders exists yet, so the first appends also compete to create them.
    const std::string path = dir.File("state/quivo-updater/history.jsonl");
    constexpr int THREADS = 16;
    constexpr int EACH = 20;
    std::vector<std::thread> threads;
    // Every thread counts in a slot of its own, so no lock is needed. The main thread reads the
    // slots after the joins.
    std::vector<int> failures(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        // t is copied because the loop changes it while the threads run. The captured references
        // stay valid, since the threads are joined before the function ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                HISTORY_RECORD r = Sample("10.0." + std::to_string(t) + "." + std::to_string(i));
                // Long enough that a line could be split if the appends were not one at a time.
                r.strImagePath = "/srv/" + std::string(8000, static_cast<char>('a' + t));
                // Local to the thread: a shared string would be written by several threads at
                // once.
                std::string error;
                if (!AppendHistory(path, r, &error))
                    ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));

    HISTORY_CONTENTS all;
    std::string error;
    ASSERT_EQ(ReadHistory(path, HISTORY_FILTER{}, &all, &error), HISTORY_READ_OK) << error;
    EXPECT_TRUE(all.badLines.empty());
    // 16 threads with 20 appends each make 320 records; a lost or merged line would lower the
    // count.
    ASSERT_EQ(all.records.size(), static_cast<size_t>(THREADS * EACH));
    for (const HISTORY_RECORD& r : all.records) {
        // Skipping "10.0." leaves, for example, "3.17", and stoi stops at the dot and gives thread
        // 3. That thread filled its paths with 'd', so a path with bytes from another thread would
        // not match.
        const int t = std::stoi(r.strUnitAddr.substr(5));
        EXPECT_EQ(r.strImagePath, "/srv/" + std::string(8000, static_cast<char>('a' + t)));
    }
}

TEST(History, AnAppendAfterACutLineStartsALineOfItsOwn)
{
    CScratch dir;
    const std::string path = dir.File("history.jsonl");
    {
        // The inner block closes the stream, so its bytes are in the file before the append looks
        // at it.
        std::ofstream f(std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())),
                        std::ios::binary);
        f << HistoryLine(Sample("127.0.0.11")) << "\n" << "{\"time\":\"2026-12-17T0";   // a writer died here
    }
    std::string error;
    // The file does not end with a line end here, so the append has to add one first. Otherwise
    // the new record would join the cut piece and both would be lost as one bad line.
    ASSERT_TRUE(AppendHistory(path, Sample("127.0.0.12", "2026-12-18T00:00:00Z"), &error)) << error;

    HISTORY_CONTENTS contents;
    ASSERT_EQ(ReadHistory(path, HISTORY_FILTER{}, &contents, &error), HISTORY_READ_OK) << error;
    ASSERT_EQ(contents.records.size(), 2u) << ReadAll(path);
    EXPECT_EQ(contents.records[1].strUnitAddr, "127.0.0.12");
    // Bad lines are numbered from 1 and counted among all lines, not among the bad ones.
    EXPECT_EQ(contents.badLines, std::vector<size_t>{2});
    EXPECT_EQ(ReadAll(path).back(), '\n');

    HISTORY_FILTER filter;
    filter.strUnit = "127.0.0.12";
    // contents still holds the two records of the read before, so a count of one also shows that a
    // read replaces what it finds there.
    ASSERT_EQ(ReadHistory(path, filter, &contents, &error), HISTORY_READ_OK);
    EXPECT_EQ(contents.records.size(), 1u);
    // Starts from a fresh filter; otherwise the unit chosen above would still apply and hide what
    // the time does.
    filter = HISTORY_FILTER{};
    filter.bSince = true;
    // One second after the first record's time, so that record falls out and the one of the next
    // day remains.
    ASSERT_TRUE(ParseUtcTime("2026-12-17T06:30:01", &filter.llSince));
    ASSERT_EQ(ReadHistory(path, filter, &contents, &error), HISTORY_READ_OK);
    ASSERT_EQ(contents.records.size(), 1u);
    EXPECT_EQ(contents.records[0].strTime, "2026-12-18T00:00:00Z");
}

TEST(History, WhatCannotBeWrittenOrReadSaysWhy)
{
    CScratch dir;
    std::string error;
    // A file where the folder should be.
    std::ofstream(std::filesystem::path(dir.File("blocked"))) << "x";
    EXPECT_FALSE(AppendHistory(dir.File("blocked/quivo-updater/history.jsonl"), Sample("127.0.0.11"), &error));
    EXPECT_NE(error.find("cannot create the folder"), std::string::npos) << error;
    // A folder where the file should be.
    std::filesystem::create_directories(std::filesystem::path(dir.File("folder/history.jsonl")));
    // Emptied so that the text found after the next call must come from that call.
    error.clear();
    EXPECT_FALSE(AppendHistory(dir.File("folder/history.jsonl"), Sample("127.0.0.11"), &error));
    EXPECT_FALSE(error.empty());
    HISTORY_CONTENTS contents;
    // Something that exists but cannot be read is a failure, while a missing file below is a
    // successful read without records.
    EXPECT_EQ(ReadHistory(dir.File("folder/history.jsonl"), HISTORY_FILTER{}, &contents, &error),
              HISTORY_READ_FAILED);
    // Nothing written yet is an empty history.
    EXPECT_EQ(ReadHistory(dir.File("none/history.jsonl"), HISTORY_FILTER{}, &contents, &error), HISTORY_READ_OK);
    EXPECT_TRUE(contents.records.empty());
    // No state folder at all.
    EXPECT_FALSE(AppendHistory("", Sample("127.0.0.11"), &error));
    EXPECT_NE(error.find("no folder"), std::string::npos) << error;
}

// The reader keeps to the bytes it is given: two reads with the size the first
// one saw list the same records while another program appends, and a read
// ends where its caller stops it.
TEST(History, ReadsKeepToTheSizeTheyAreGivenWhileOthersAppend)
{
    CScratch dir;
    const std::string path = dir.File("history.jsonl");
    std::string error;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(AppendHistory(path, Sample("127.0.0." + std::to_string(11 + i)), &error)) << error;

    CHistoryReader reader;
    // Opening notes the file's size at that moment; later appends do not change SizeAtOpen.
    ASSERT_EQ(reader.Open(path, &error), HISTORY_READ_OK) << error;
    EXPECT_EQ(reader.SizeAtOpen(), ReadAll(path).size());
    // Reads through the one open reader and returns the units in file order. The callback returns
    // false once qwStopAfter records have arrived, so 1 stops after the first record and
    // UINT64_MAX does not stop. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value.
    const auto read = [&reader](uint64_t qwLimit, HISTORY_READ_SUMMARY* pSummary, uint64_t qwStopAfter) {
        std::vector<std::string> units;
        std::string readError;
        EXPECT_EQ(reader.Read(
                      HISTORY_FILTER{}, qwLimit,
                      [&](const HISTORY_RECORD& r) {
                          units.push_back(r.strUnitAddr);
                          return units.size() < qwStopAfter;
                      },
                      pSummary, &readError),
                  HISTORY_READ_OK)
            << readError;
        return units;
    };
    const std::vector<std::string> three = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};

    // Others append between the opening and the reads: not part of them.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(AppendHistory(path, Sample("127.0.0." + std::to_string(21 + i)), &error)) << error;
    HISTORY_READ_SUMMARY first;
    EXPECT_EQ(read(reader.SizeAtOpen(), &first, UINT64_MAX), three);
    // The summary gives the bytes covered, which is what the second read passes as its limit to
    // see the same records.
    EXPECT_EQ(first.qwBytes, reader.SizeAtOpen());
    EXPECT_EQ(first.qwRecords, 3u);
    ASSERT_TRUE(AppendHistory(path, Sample("127.0.0.23"), &error)) << error;
    HISTORY_READ_SUMMARY second;
    // The file holds six records by now, but the limit ends the read after the same three.
    EXPECT_EQ(read(first.qwBytes, &second, UINT64_MAX), three);
    EXPECT_EQ(second.qwBytes, first.qwBytes);

    HISTORY_READ_SUMMARY stopped;
    EXPECT_EQ(read(UINT64_MAX, &stopped, 1), std::vector<std::string>{"127.0.0.11"});
    HISTORY_READ_SUMMARY all;
    // 3 + 2 + 1 records: the reader was not opened again, so the limit alone decides whether later
    // appends are seen.
    EXPECT_EQ(read(UINT64_MAX, &all, UINT64_MAX).size(), 6u) << "a read without a limit sees everything";
}

// However many lines hold no record, only the first few are kept by number.
TEST(History, BadLinesAreCountedAndOnlyTheFirstKept)
{
    CScratch dir;
    const std::string path = dir.File("history.jsonl");
    {
        std::ofstream f(std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())),
                        std::ios::binary);
        for (int i = 0; i < 1000; ++i)
            f << "junk " << i << "\n";
        f << HistoryLine(Sample("127.0.0.11")) << "\n";
    }
    CHistoryReader reader;
    std::string error;
    ASSERT_EQ(reader.Open(path, &error), HISTORY_READ_OK) << error;
    HISTORY_READ_SUMMARY summary;
    ASSERT_EQ(reader.Read(HISTORY_FILTER{}, UINT64_MAX, [](const HISTORY_RECORD&) { return true; }, &summary, &error),
              HISTORY_READ_OK);
    // The count covers all bad lines, while the list of numbers stops at HISTORY_BAD_LINES_KEPT.
    EXPECT_EQ(summary.qwBadLines, 1000u);
    EXPECT_EQ(summary.qwRecords, 1u);
    // Asserted before the loop, which then expects the kept numbers to be 1, 2, 3 and so on. The
    // constant has to stay at or below 1000 for this to hold.
    ASSERT_EQ(summary.firstBadLines.size(), HISTORY_BAD_LINES_KEPT);
    for (size_t i = 0; i < summary.firstBadLines.size(); ++i)
        EXPECT_EQ(summary.firstBadLines[i], i + 1);
}

} // namespace
