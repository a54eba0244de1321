// The catalog of a site's images: every fault that must stop a run before
// anything is sent, the versions as the units show them, and the image each
// kind of unit gets (or why it gets none) against one catalog.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "update/catalog.h"

namespace {

// A catalog's folder with images of several kinds.
class CatalogFolder {
public:
    // Lays out the good images and the special cases the fault rows need: a folder whose name ends
    // in ".bin", two files of the same name in a and b, a ".txt" file and an image without a byte.
    // The folders come first, because files are written into them.
    CatalogFolder()
    {
        std::filesystem::create_directories(m_dir.Path() + "/qz");
        std::filesystem::create_directories(m_dir.Path() + "/a");
        std::filesystem::create_directories(m_dir.Path() + "/b");
        std::filesystem::create_directories(m_dir.Path() + "/folder.bin");
        uint32_t seed = 1;
        for (const char* pszName : {"QZ_2.10.bin", "QZ_2.20.bin", "QZ_2.20_fix.bin", "qz/QZ_2.30.bin", "JX_1.20.bin",
                                    "VR_N_1.06.bin", "QUIVO_D_1.10.bin", "QUIVO_C13_1.00.bin", "a/QZ_2.20.bin",
                                    "b/QZ_2.20.bin", "QZ_2.20.txt"}) {
            // The seed gives each file its own size and content, 1507 bytes for the first and 1514
            // for the second, so their digests differ. The bytes are kept under the relative name
            // for Sha.
            m_bytes[pszName] = ImageBytes(1500 + seed * 7, seed);
            m_dir.Write(pszName, m_bytes[pszName]);
            ++seed;
        }
        m_dir.Write("empty.bin", {});
    }

    // Hashes the bytes kept in memory, not the file on disk. A name the constructor's loop did not
    // write gives the SHA-256 of no bytes, since operator[] adds an empty entry for it.
    std::string Sha(const std::string& name) { return Sha256Hex(m_bytes[name]); }
    std::string Path() const { return m_dir.Path() + "/site.json"; }

    // Writes the catalog and reads it.
    int Read(const std::string& json, CATALOG* pCatalog, std::string* pError)
    {
        // The catalog lies in the same folder as the images, because its entries are named
        // relative to it, and it replaces one written before. Binary mode keeps the text byte for
        // byte.
        FILE* f = std::fopen(Path().c_str(), "wb");
        if (f == nullptr)
            return -1;
        std::fwrite(json.data(), 1, json.size(), f);
        std::fclose(f);
        return ReadCatalog(Path(), pCatalog, pError);
    }

private:
    CTempDir m_dir;
    std::map<std::string, std::vector<uint8_t>> m_bytes;
};

// The texts go in with no escaping, so the caller has to escape a backslash for JSON: the four in
// the source of the Backslash row are two in the JSON and one in the name that is read.
std::string Entry(const std::string& file, const std::string& version, const std::string& sha = "")
{
    std::string text = "{\"file\": \"" + file + "\", \"version\": \"" + version + "\"";
    if (!sha.empty())
        text += ", \"sha256\": \"" + sha + "\"";
    return text + "}";
}

// Entries are pasted in unchecked, so a row can also pass one that is no object or lacks a key.
std::string Images(const std::vector<std::string>& entries)
{
    std::string text = "{\"images\": [";
    for (size_t i = 0; i < entries.size(); ++i)
        text += (i ? ", " : "") + entries[i];
    return text + "]}";
}

TEST(Catalog, ReadsEveryEntryWithTheSha256OfItsFile)
{
    CatalogFolder folder;
    CATALOG catalog;
    std::string error;
    // Three ways to name a file: plainly with its SHA-256, with "./" and a doubled slash, and
    // plainly without a SHA-256.
    ASSERT_EQ(folder.Read(Images({Entry("QZ_2.20.bin", "2.20", folder.Sha("QZ_2.20.bin")),
                                  Entry("./qz//QZ_2.30.bin", "2.30"), Entry("JX_1.20.bin", "1.20")}),
                          &catalog, &error),
              CATALOG_OK)
        << error;
    ASSERT_EQ(catalog.images.size(), 3u);
    EXPECT_EQ(catalog.images[0].strFile, "QZ_2.20.bin");
    EXPECT_EQ(catalog.images[0].nVersion, 220);
    EXPECT_EQ(catalog.images[0].strSha256, folder.Sha("QZ_2.20.bin"));
    // A file in a folder of the catalog's: named without the "." and the empty part.
    EXPECT_EQ(catalog.images[1].strFile, "qz/QZ_2.30.bin");
    EXPECT_EQ(catalog.images[1].strName, "QZ_2.30.bin");
    EXPECT_EQ(catalog.images[1].strPath, std::filesystem::path(folder.Path()).parent_path().string() +
                                             "/qz/QZ_2.30.bin");
    // Without a SHA-256 in the catalog, the one of the file as it was read.
    EXPECT_EQ(catalog.images[1].strSha256, folder.Sha("qz/QZ_2.30.bin"));
    EXPECT_EQ(catalog.images[2].nVersion, 120);
}

struct FAULT_ROW {
    const char* pszName;
    std::string strJson;       // "SHA:name" is replaced by that file's SHA-256
    std::string strError;      // a part of the message
};

void PrintTo(const FAULT_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class CatalogFaultTest : public ::testing::TestWithParam<FAULT_ROW> {};

TEST_P(CatalogFaultTest, StopsWithTheEntryNamed)
{
    const FAULT_ROW& row = GetParam();
    CatalogFolder folder;
    std::string json = row.strJson;
    // The table is built before the files exist, so a row writes "SHA:" and a file name where the
    // digest belongs. The name runs up to the closing quote: for "SHA:QZ_2.10.bin" nEnd is at +
    // 15, and the 11 characters after the marker are the name. The digits put in contain no
    // "SHA:", so searching again from the front comes to an end.
    for (size_t at = json.find("SHA:"); at != std::string::npos; at = json.find("SHA:")) {
        const size_t nEnd = json.find('"', at);
        json.replace(at, nEnd - at, folder.Sha(json.substr(at + 4, nEnd - at - 4)));
    }
    CATALOG catalog;
    std::string error;
    EXPECT_EQ(folder.Read(json, &catalog, &error), CATALOG_FAULT) << json;
    EXPECT_NE(error.find(row.strError), std::string::npos) << error;
    // One fault empties the whole catalog, good entries included: in MissingFile the first entry
    // is in order and is still dropped.
    EXPECT_TRUE(catalog.images.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
}

// Well formed, but the digest of no file in the folder, so the comparison fails and not the check
// of the format. FAULT_ROWS uses it while being built, so it has to stay above.
const std::string OTHER_SHA(64, 'a');

const FAULT_ROW FAULT_ROWS[] = {
    {"NotJson", "{\"images\": [", "not JSON"},
    {"NotAnObject", "[]", "not a JSON object"},
    {"NoImages", "{}", "no \"images\" list"},
    {"ImagesNotAList", "{\"images\": {}}", "no \"images\" list"},
    {"UnknownTopKey", "{\"images\": [], \"comment\": \"site A\"}", "unknown key \"comment\""},
    {"UnknownEntryKey", Images({"{\"file\": \"QZ_2.20.bin\", \"version\": \"2.20\", \"md5\": \"x\"}"}),
     "images[0] (QZ_2.20.bin): unknown key \"md5\""},
    {"KeyTwice", Images({"{\"file\": \"QZ_2.20.bin\", \"file\": \"JX_1.20.bin\", \"version\": \"2.20\"}"}),
     "the key \"file\" appears twice"},
    {"EntryNotAnObject", Images({"\"QZ_2.20.bin\""}), "images[0] is not an object"},
    {"NoFile", Images({"{\"version\": \"2.20\"}"}), "images[0]: no \"file\""},
    {"FileNotText", Images({"{\"file\": 7, \"version\": \"2.20\"}"}), "\"file\" is not the name of a file"},
    {"MissingFile", Images({Entry("JX_1.20.bin", "1.20"), Entry("QZ_9.99.bin", "9.99")}),
     "images[1] (QZ_9.99.bin): the file"},
    {"FolderNamedBin", Images({Entry("folder.bin", "1.00")}), "images[0] (folder.bin): "},
    {"EmptyFile", Images({Entry("empty.bin", "1.00")}), "is empty"},
    {"NoVersion", Images({"{\"file\": \"QZ_2.20.bin\"}"}), "images[0] (QZ_2.20.bin): no \"version\""},
    {"VersionOneDecimal", Images({Entry("QZ_2.20.bin", "2.2")}), "the version \"2.2\" is not \"D.DD\""},
    {"VersionNumber", Images({"{\"file\": \"QZ_2.20.bin\", \"version\": 2.2}"}), "is not \"D.DD\""},
    {"VersionTwoDigits", Images({Entry("QZ_2.20.bin", "12.20")}), "is not \"D.DD\""},
    {"Sha256Mismatch", Images({Entry("QZ_2.20.bin", "2.20", "SHA:QZ_2.10.bin")}),
     "images[0] (QZ_2.20.bin): the sha256 does not match the file"},
    {"Sha256OfAnotherFile", Images({Entry("QZ_2.10.bin", "2.10", OTHER_SHA)}), "does not match the file"},
    {"Sha256UpperCase", Images({"{\"file\": \"QZ_2.20.bin\", \"version\": \"2.20\", \"sha256\": \"" +
                                std::string(64, 'A') + "\"}"}),
     "is not 64 lowercase hex digits"},
    {"Sha256Short", Images({Entry("QZ_2.20.bin", "2.20", std::string(63, 'a'))}), "is not 64 lowercase hex digits"},
    {"SameFileTwice", Images({Entry("QZ_2.20.bin", "2.20"), Entry("./QZ_2.20.bin", "2.20")}),
     "images[0] (QZ_2.20.bin) and images[1] (QZ_2.20.bin): the same file twice"},
    {"SameFileTwoVersions", Images({Entry("QZ_2.20.bin", "2.20"), Entry("QZ_2.20.bin", "2.10")}),
     "the same file twice"},
    {"SameNameAndVersion", Images({Entry("a/QZ_2.20.bin", "2.20"), Entry("b/QZ_2.20.bin", "2.20")}),
     "two images of the same name and version"},
    {"OneVersionTwiceForAPrefix", Images({Entry("QZ_2.20.bin", "2.20"), Entry("QZ_2.20_fix.bin", "2.20")}),
     "two images of version 2.20 for the units whose files begin with QZ"},
    {"ParentFolder", Images({Entry("../QZ_2.20.bin", "2.20")}), "not inside the catalog's folder"},
    {"ParentInside", Images({Entry("qz/../../QZ_2.20.bin", "2.20")}), "not inside the catalog's folder"},
    {"AbsolutePath", Images({Entry("/etc/QZ_2.20.bin", "2.20")}), "not inside the catalog's folder"},
    {"Backslash", Images({Entry("qz\\\\QZ_2.30.bin", "2.30")}), "not inside the catalog's folder"},
    {"DriveLetter", Images({Entry("C:QZ_2.20.bin", "2.20")}), "not inside the catalog's folder"},
    {"AFolder", Images({Entry("qz/", "2.30")}), "not inside the catalog's folder"},
    {"NotBin", Images({Entry("QZ_2.20.txt", "2.20")}), "images[0] (QZ_2.20.txt): not a .bin file"},
};

// The row's name becomes part of the test's name, so the names in the table have to be unique.
INSTANTIATE_TEST_SUITE_P(Table, CatalogFaultTest, ::testing::ValuesIn(FAULT_ROWS),
                         [](const auto& p) { return std::string(p.param.pszName); });

TEST(Catalog, ACatalogThatIsNoRegularSmallFileIsRefusedUnread)
{
    CTempDir dir;
    CATALOG catalog;
    std::string error;
    EXPECT_EQ(ReadCatalog(dir.Path() + "/none.json", &catalog, &error), CATALOG_FAULT);
    EXPECT_NE(error.find("the catalog cannot be read"), std::string::npos) << error;
    EXPECT_EQ(ReadCatalog(dir.Path(), &catalog, &error), CATALOG_FAULT);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // One byte over the limit and nothing but blanks: parsing it would bring a complaint about the
    // JSON, so the message about the size shows that the limit is checked first.
    const std::string big = dir.Write("big.json", std::vector<uint8_t>(CATALOG_MAX_BYTES + 1, ' '));
    EXPECT_EQ(ReadCatalog(big, &catalog, &error), CATALOG_FAULT);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

struct VERSION_ROW {
    const char* pszText;
    int32_t nVersion;          // -1: not a version
};

TEST(Catalog, VersionsAsTheUnitsShowThem)
{
    // One digit, a point and two digits, with nothing before or after, read as hundredths: "2.20"
    // is 220. "22.0" has the right length but its point in the wrong place.
    const VERSION_ROW rows[] = {{"2.20", 220}, {"0.05", 5}, {"9.99", 999}, {"1.00", 100}, {"2.2", -1},
                                {"22.0", -1},  {"2,20", -1}, {" 2.20", -1}, {"2.200", -1}, {"a.bc", -1},
                                {"", -1},      {"2.2x", -1}};
    for (const VERSION_ROW& row : rows) {
        int32_t nVersion = -1;
        EXPECT_EQ(ParseVersionText(row.pszText, &nVersion), row.nVersion >= 0) << row.pszText;
        if (row.nVersion >= 0) {
            EXPECT_EQ(nVersion, row.nVersion) << row.pszText;
        }
    }
    // The version stands between an underscore and ".bin" at the end, and has to pass the same
    // rule. "QZ2.20.bin" lacks the underscore, ".BIN" differs in case, and "_1.00.bin" shows that
    // nothing is needed before the underscore.
    const VERSION_ROW names[] = {{"QZ_2.20.bin", 220},  {"VR_N_1.06.bin", 106}, {"QUIVO_D_1.10.bin", 110},
                                 {"QZ2.20.bin", -1},    {"QZ_2.20.BIN", -1},   {"QZ_v2.20.bin", -1},
                                 {"QZ_2.2.bin", -1},    {"_1.00.bin", 100},    {".bin", -1},
                                 {"QZ_2.20.bin.txt", -1}};
    for (const VERSION_ROW& row : names) {
        int32_t nVersion = -1;
        EXPECT_EQ(VersionOfImageName(row.pszText, &nVersion), row.nVersion >= 0) << row.pszText;
        if (row.nVersion >= 0) {
            EXPECT_EQ(nVersion, row.nVersion) << row.pszText;
        }
    }
}

// A unit as the search leaves it in the table.
DEVICE_INFO Unit(int32_t nType, int32_t nModel, int32_t nMode, int32_t nVersion)
{
    DEVICE_INFO dev{};
    dev.nType = nType;
    dev.nModel = nModel;
    dev.nMode = nMode;
    dev.nVersion = nVersion;
    return dev;
}

struct CHOICE_ROW {
    const char* pszName;
    DEVICE_INFO dev;
    bool bAllowOlder;
    // A refused unit still has an image in pszFile; in this table only IMAGE_NONE goes with
    // nullptr.
    int eStatus;
    const char* pszFile;       // the image chosen, or nullptr
};

void PrintTo(const CHOICE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class ChooseImageTest : public ::testing::TestWithParam<CHOICE_ROW> {};

// One catalog for every row: two QZ versions (and a newer one in a folder), JX,
// VR_N, QUIVO_D; nothing for Wi-Fi units or for type D model 13 (QUIVO_C13).
TEST_P(ChooseImageTest, TakesTheHighestVersionThatFitsAndComparesIt)
{
    const CHOICE_ROW& row = GetParam();
    CatalogFolder folder;
    CATALOG catalog;
    std::string error;
    // The highest QZ version stands between the two lower ones, so taking the first or the last
    // entry that fits would give the wrong image.
    ASSERT_EQ(folder.Read(Images({Entry("QZ_2.10.bin", "2.10"), Entry("qz/QZ_2.30.bin", "2.30"),
                                  Entry("QZ_2.20.bin", "2.20"), Entry("JX_1.20.bin", "1.20"),
                                  Entry("VR_N_1.06.bin", "1.06"), Entry("QUIVO_D_1.10.bin", "1.10")}),
                          &catalog, &error),
              CATALOG_OK)
        << error;
    const IMAGE_CHOICE choice = ChooseImage(catalog, row.dev, row.bAllowOlder);
    EXPECT_EQ(choice.eStatus, row.eStatus);
    if (row.pszFile == nullptr) {
        EXPECT_EQ(choice.pImage, nullptr);
    } else {
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(choice.pImage, nullptr);
        EXPECT_EQ(choice.pImage->strFile, row.pszFile);
    }
    // A refusal has to bring its reason in words; the other outcomes are not held to that here.
    if (row.eStatus == IMAGE_REFUSED) {
        EXPECT_FALSE(choice.strText.empty());
    }
}

// Against the catalog's 2.30 a QZ unit at 210 is written, one at 230 is up to date, and one at 240
// is left alone unless bAllowOlder is set, when 2.30 is written over it. The unit's state counts
// only once there is something to write: normal mode refuses the unit at 210, but at 230 the
// result stays up to date. Type D model 13 gets nothing although QUIVO_D_1.10.bin is listed,
// because that image does not fit it.
const CHOICE_ROW CHOICE_ROWS[] = {
    {"QzOlderGetsTheHighest", Unit(DEVTYPE_S, 1, MODE_UPDATE, 210), false, IMAGE_TO_WRITE, "qz/QZ_2.30.bin"},
    {"QzAtTheHighestIsUpToDate", Unit(DEVTYPE_S, 2, MODE_UPDATE, 230), false, IMAGE_UP_TO_DATE, "qz/QZ_2.30.bin"},
    {"QzNewerIsLeftAlone", Unit(DEVTYPE_S, 1, MODE_UPDATE, 240), false, IMAGE_NEWER, "qz/QZ_2.30.bin"},
    {"QzNewerWithAllowOlder", Unit(DEVTYPE_S, 1, MODE_UPDATE, 240), true, IMAGE_TO_WRITE, "qz/QZ_2.30.bin"},
    {"QzInNormalModeIsRefused", Unit(DEVTYPE_S, 1, MODE_NORMAL, 210), false, IMAGE_REFUSED, "qz/QZ_2.30.bin"},
    {"QzWithPasswordIsRefused", Unit(DEVTYPE_S, 1, MODE_UPDATE | MODE_PASSWORD, 210), false, IMAGE_REFUSED,
     "qz/QZ_2.30.bin"},
    // Nothing to write, so the state that forbids a write does not come into it.
    {"QzInNormalModeUpToDate", Unit(DEVTYPE_S, 1, MODE_NORMAL, 230), false, IMAGE_UP_TO_DATE, "qz/QZ_2.30.bin"},
    {"QzNewerInNormalModeWithAllowOlderIsRefused", Unit(DEVTYPE_S, 1, MODE_NORMAL, 240), true, IMAGE_REFUSED,
     "qz/QZ_2.30.bin"},
    {"JxOlder", Unit(DEVTYPE_T, -1, -1, 110), false, IMAGE_TO_WRITE, "JX_1.20.bin"},
    {"JxUpToDate", Unit(DEVTYPE_T, -1, -1, 120), false, IMAGE_UP_TO_DATE, "JX_1.20.bin"},
    {"TypeNOlder", Unit(DEVTYPE_N, 24, -1, 104), false, IMAGE_TO_WRITE, "VR_N_1.06.bin"},
    {"TypeNInTmodeIsRefused", Unit(DEVTYPE_N, 24, 15, 104), false, IMAGE_REFUSED, "VR_N_1.06.bin"},
    {"TypeDOlder", Unit(DEVTYPE_D, 34, 3, 105), false, IMAGE_TO_WRITE, "QUIVO_D_1.10.bin"},
    {"TypeDNewer", Unit(DEVTYPE_D, 34, 3, 120), false, IMAGE_NEWER, "QUIVO_D_1.10.bin"},
    {"TypeDSwitchAtFIsRefused", Unit(DEVTYPE_D, 34, 15, 105), false, IMAGE_REFUSED, "QUIVO_D_1.10.bin"},
    {"TypeDModel13HasItsOwnPrefix", Unit(DEVTYPE_D, 13, 3, 105), false, IMAGE_NONE, nullptr},
    {"WifiHasNoImage", Unit(DEVTYPE_WIFI, -1, -1, 130), false, IMAGE_NONE, nullptr},
    // Without a kind there is no file-name rule: no image fits.
    {"UnknownKindHasNoImage", Unit(DEVTYPE_INVALID, 29, 4, 100), false, IMAGE_NONE, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, ChooseImageTest, ::testing::ValuesIn(CHOICE_ROWS),
                         [](const auto& p) { return std::string(p.param.pszName); });

} // namespace
