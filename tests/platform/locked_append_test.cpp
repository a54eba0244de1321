// Appends wait for the file's lock, whoever holds it: another program that
// appends to the same history holds it the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foreign_lock.h"
#include "platform/locked_append.h"

namespace {

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(LockedAppend, WaitsForTheLockThenAppendsWholeLines)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("quivo-append-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::filesystem::path path = dir / "sub" / "history.jsonl";
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream(path, std::ios::binary) << "first\n";
    }
    CForeignLock lock(path);
    ASSERT_TRUE(lock.Held());

    std::atomic<bool> bDone{false};
    bool bOk = false;
    std::string error;
    const std::u8string u8 = path.u8string();
    std::thread writer([&] {
        bOk = AppendLockedUtf8(std::string(u8.begin(), u8.end()), "second\n", &error);
        bDone = true;
    });
    // While the lock is held the append must not have happened; a wait that
    // is too short can only miss a fault, never invent one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(bDone.load()) << "the append did not wait for the lock";
    EXPECT_EQ(ReadAll(path), "first\n");
    lock.Release();
    writer.join();
    EXPECT_TRUE(bOk) << error;
    EXPECT_EQ(ReadAll(path), "first\nsecond\n");

    // A lock that is never let go: the append gives up instead of hanging,
    // and leaves the file as it was.
    CForeignLock stuck(path);
    ASSERT_TRUE(stuck.Held());
    error.clear();
    EXPECT_FALSE(AppendLockedUtf8(std::string(u8.begin(), u8.end()), "third\n", &error, 200));
    EXPECT_NE(error.find("cannot lock"), std::string::npos) << error;
    stuck.Release();
    EXPECT_EQ(ReadAll(path), "first\nsecond\n");

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The folder the append must never make (the user's home): missing, the
// append fails and makes nothing; there, the folders below it are made; a file
// elsewhere gets its folders whatever the kept one is.
TEST(LockedAppend, NeverMakesTheKeptFolderNorOneAboveIt)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("quivo-kept-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir / "home");
    struct KEPT_ROW {
        const char* pszName;
        std::filesystem::path kept;
        std::filesystem::path file;
        bool bWritten;
        std::filesystem::path notMade;      // empty: none to check
    };
    const KEPT_ROW rows[] = {
        {"the kept folder is missing", dir / "gone" / "home", dir / "gone" / "home" / "state" / "history.jsonl", false,
         dir / "gone"},
        {"the file right in a missing kept folder", dir / "gone2", dir / "gone2" / "history.jsonl", false,
         dir / "gone2"},
        {"the kept folder is there", dir / "home", dir / "home" / "a" / "b" / "history.jsonl", true, {}},
        {"a file elsewhere", dir / "gone3", dir / "elsewhere" / "c" / "history.jsonl", true, dir / "gone3"},
        {"a kept folder written with a separator at its end", (dir / "gone4").string() + "/",
         dir / "gone4" / "history.jsonl", false, dir / "gone4"},
    };
    for (const KEPT_ROW& row : rows) {
        SCOPED_TRACE(row.pszName);
        const std::u8string file = row.file.u8string();
        const std::u8string kept = row.kept.u8string();
        std::string error;
        EXPECT_EQ(AppendLockedUtf8(std::string(file.begin(), file.end()), "line\n", &error, APPEND_LOCK_WAIT_MS,
                                   std::string(kept.begin(), kept.end())),
                  row.bWritten)
            << error;
        EXPECT_EQ(std::filesystem::exists(row.file), row.bWritten);
        if (!row.bWritten) {
            EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
        }
        if (!row.notMade.empty()) {
            EXPECT_FALSE(std::filesystem::exists(row.notMade)) << row.notMade;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
