/*
 * Turns a JSON catalog into a checked list of firmware images and picks from it the image for one
 * unit. ReadCatalog sends the file through stages that each yield an empty string or a reason: a
 * bounded read, a parse that watches for repeated keys, checks of each entry, a comparison between
 * entries, and last a digest of every image file. The list is built in a local vector and moved
 * into the caller's CATALOG after the final stage, so a fault leaves no images there. ChooseImage
 * returns a pointer into that vector, so the catalog must outlive the choice and stay unchanged
 * meanwhile.
 */
#include "update/catalog.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "discovery/device_lines.h"
#include "discovery/unit_kinds.h"
#include "net/text.h"
#include "platform/file_io.h"
#include "update/digest.h"
#include "update/write_rules.h"

namespace {

using JSON = nlohmann::json;

constexpr size_t SHA256_HEX_DIGITS = 2 * SHA256_SIZE;
// "D.DD": the version as the device list shows it.
constexpr size_t VERSION_TEXT_LENGTH = 4;
// The folders of a catalog's file: '/' between them on every platform. A
// backslash or a colon would mean a folder or a drive on Windows only.
constexpr char FOLDER_SEPARATOR = '/';
constexpr const char* FORBIDDEN_PATH_CHARACTERS = "\\:";
constexpr const char* PARENT_FOLDER = "..";
constexpr const char* THIS_FOLDER = ".";

// A plain range test: it is defined for bytes above 127 even where char is signed, which
// std::isdigit is not without a cast.
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Uppercase digits are refused because CheckImageFile compares this text directly with the
// lowercase text of DigestHexText.
bool IsSha256Hex(const std::string& text)
{
    if (text.size() != SHA256_HEX_DIGITS)
        return false;
    for (char c : text) {
        if (!IsDigit(c) && !(c >= 'a' && c <= 'f'))
            return false;
    }
    return true;
}

// The file's bytes, up to CATALOG_MAX_BYTES; anything but a regular file is
// refused without waiting for it. "" or the reason.
std::string ReadCatalogBytes(const std::string& path, std::string* pBytes)
{
    FILE_INFO info;
    if (!GetFileInfoUtf8(path.c_str(), &info))
        return std::strerror(errno);
    // Tested before the open: opening a named pipe for reading could wait until something writes
    // to it.
    if (!info.bRegular)
        return "not a regular file";
    if (info.qwSize > CATALOG_MAX_BYTES)
        return "larger than " + std::to_string(CATALOG_MAX_BYTES) + " bytes";
    FILE_PTR file = OpenFileUtf8(path.c_str(), "rb");
    if (!file)
        return std::strerror(errno);
    // One byte more than the limit, so that a file that grew after its size was asked still shows:
    // reading 1048577 bytes proves it too large, while 1048576 is allowed.
    std::string bytes(CATALOG_MAX_BYTES + 1, '\0');
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), file.get());
    // A short read means either the end of the file or an error; without this test a partly read
    // catalog would go on to the parser.
    if (std::ferror(file.get()) != 0)
        return "it cannot be read";
    if (n > CATALOG_MAX_BYTES)
        return "larger than " + std::to_string(CATALOG_MAX_BYTES) + " bytes";
    bytes.resize(n);
    *pBytes = std::move(bytes);
    return std::string();
}

// The catalog's file as a path below its folder: the folders between '/', "."
// and empty parts dropped. False for a path that is absolute, that climbs out
// of the folder, or that names no file.
bool RelativeImagePath(const std::string& file, std::string* pClean)
{
    // The empty test comes first because front() needs at least one character.
    if (file.empty() || file.front() == FOLDER_SEPARATOR ||
        file.find_first_of(FORBIDDEN_PATH_CHARACTERS) != std::string::npos)
        return false;
    std::string clean;
    size_t nStart = 0;
    // "./a//b.bin" splits into ".", "a", "" and "b.bin" and comes out as "a/b.bin". The last part
    // has no separator behind it, so nEnd becomes the size and nStart then passes it, which ends
    // the loop.
    while (nStart <= file.size()) {
        size_t nEnd = file.find(FOLDER_SEPARATOR, nStart);
        if (nEnd == std::string::npos)
            nEnd = file.size();
        const std::string part = file.substr(nStart, nEnd - nStart);
        // Refused wherever it stands, even in "a/../b.bin", which would stay inside the folder.
        if (part == PARENT_FOLDER)
            return false;
        if (!part.empty() && part != THIS_FOLDER) {
            if (!clean.empty())
                clean += FOLDER_SEPARATOR;
            clean += part;
        }
        nStart = nEnd + 1;
    }
    // "./." leaves nothing to name, and "a/" names a folder although its clean form "a" would look
    // like a file.
    if (clean.empty() || file.back() == FOLDER_SEPARATOR)
        return false;
    *pClean = clean;
    return true;
}

// The folder of the catalog's path, with its separator ("" for the current one).
std::string FolderOf(const std::string& path)
{
    // Relies on FileNameOfPath returning the tail of the path: "sites/cat.json" is 14 characters,
    // the name 8, and the first 6, "sites/", remain.
    return path.substr(0, path.size() - FileNameOfPath(path).size());
}

// The text comes from the catalog and may hold line breaks; it is escaped because ReadCatalog's
// messages must stay on one line.
std::string Quoted(const std::string& text)
{
    return "\"" + EscapeControls(text) + "\"";
}

// How a message names entry k: "images[k]", with its file when it has one.
std::string EntryName(size_t k, const std::string& file)
{
    std::string text = std::string(CATALOG_KEY_IMAGES) + "[" + std::to_string(k) + "]";
    if (!file.empty())
        text += " (" + EscapeControls(file) + ")";
    return text;
}

// The JSON's objects must not name a key twice: the parser would keep the last
// one silently, and the author may have meant the first.
class CDuplicateKeys {
public:
    bool Found() const { return m_bFound; }
    const std::string& Key() const { return m_key; }

    // Called by the parser while it reads. Each object gets its own set of keys, so "file" may
    // stand in every entry of the list, and a repeat counts only within the same braces.
    bool OnEvent(JSON::parse_event_t event, const JSON& parsed)
    {
        switch (event) {
        case JSON::parse_event_t::object_start:
            m_objects.emplace_back();
            break;
        case JSON::parse_event_t::object_end:
            if (!m_objects.empty())
                m_objects.pop_back();
            break;
        case JSON::parse_event_t::key:
            // insert() reports false in .second when the set holds the key already. The m_bFound
            // test keeps the first repeat for the message and ignores later ones.
            if (!m_objects.empty() && parsed.is_string() && !m_objects.back().insert(parsed.get<std::string>()).second &&
                !m_bFound) {
                m_bFound = true;
                m_key = parsed.get<std::string>();
            }
            break;
        default:
            break;
        }
        // True keeps the value in the parsed document; false would make the parser drop it.
        return true;
    }

private:
    // A stack with one set for each object still open, the innermost last.
    std::vector<std::set<std::string>> m_objects;
    bool m_bFound = false;
    std::string m_key;
};

// One entry's own fields; "" or what is wrong with it.
std::string CheckEntry(const JSON& entry, size_t k, const std::string& folder, CATALOG_IMAGE* pImage)
{
    if (!entry.is_object())
        return EntryName(k, "") + " is not an object with \"file\" and \"version\"";
    // The file is looked up before anything is judged so that later messages can name it. One that
    // is missing or not a string becomes "" here and gets its own message below.
    const auto fileIt = entry.find(CATALOG_KEY_FILE);
    const std::string file = fileIt != entry.end() && fileIt->is_string() ? fileIt->get<std::string>() : "";
    const std::string name = EntryName(k, file);
    // Runs before the tests for missing keys, so a misspelt "File" is reported as an unknown key
    // and not as a missing "file".
    for (const auto& item : entry.items()) {
        if (item.key() != CATALOG_KEY_FILE && item.key() != CATALOG_KEY_VERSION && item.key() != CATALOG_KEY_SHA256)
            return name + ": unknown key " + Quoted(item.key()) + " (an image has \"file\", \"version\" and \"sha256\")";
    }
    if (fileIt == entry.end())
        return name + ": no \"file\"";
    if (!fileIt->is_string() || file.empty())
        return name + ": \"file\" is not the name of a file";
    std::string clean;
    if (!RelativeImagePath(file, &clean))
        return name + ": the file is not inside the catalog's folder (give it relative to the folder, with / between "
                      "folders)";
    // The cleaned path is stored, not the catalog's spelling: CheckDuplicates can then see that
    // "./a.bin" and "a.bin" are one file.
    pImage->strFile = clean;
    pImage->strName = FileNameOfPath(clean);
    if (!IsImageName(pImage->strName))
        return name + ": not a " + IMAGE_NAME_SUFFIX + " file";
    // The folder is empty or ends with its separator, so plain joining is enough.
    pImage->strPath = folder + clean;

    const auto versionIt = entry.find(CATALOG_KEY_VERSION);
    if (versionIt == entry.end())
        return name + ": no \"version\" (the version the image carries, \"D.DD\" as the units show it)";
    // The version must be a JSON string. A number 2.20 has lost its last zero by now, and dump()
    // shows it in the message as 2.2.
    if (!versionIt->is_string() || !ParseVersionText(versionIt->get<std::string>(), &pImage->nVersion))
        return name + ": the version " + (versionIt->is_string() ? Quoted(versionIt->get<std::string>()) :
                                                                    versionIt->dump()) +
               " is not \"D.DD\" as the units show it (\"2.20\")";

    // Optional: without it strSha256 stays empty, which tells CheckImageFile that there is nothing
    // to compare.
    const auto shaIt = entry.find(CATALOG_KEY_SHA256);
    if (shaIt != entry.end()) {
        if (!shaIt->is_string() || !IsSha256Hex(shaIt->get<std::string>()))
            return name + ": the sha256 " + (shaIt->is_string() ? Quoted(shaIt->get<std::string>()) : shaIt->dump()) +
                   " is not 64 lowercase hex digits";
        pImage->strSha256 = shaIt->get<std::string>();
    }
    return std::string();
}

// Entries that could not both stand: the same file twice, one name and version
// twice, or one version twice for the same firmware prefix. "" or the fault.
std::string CheckDuplicates(const std::vector<CATALOG_IMAGE>& images)
{
    // The inner loop starts behind a, so each pair is looked at once and the message names the
    // earlier entry first.
    for (size_t a = 0; a < images.size(); ++a) {
        for (size_t b = a + 1; b < images.size(); ++b) {
            const CATALOG_IMAGE& x = images[a];
            const CATALOG_IMAGE& y = images[b];
            const std::string both = EntryName(a, x.strFile) + " and " + EntryName(b, y.strFile);
            if (x.strFile == y.strFile)
                return both + ": the same file twice";
            // Catches copies in different folders, such as "a/QZ_2.20.bin" and "b/QZ_2.20.bin",
            // which the path test lets through.
            if (x.strName == y.strName && x.nVersion == y.nVersion)
                return both + ": two images of the same name and version";
        }
    }
    const char* apszPrefixes[64];
    const size_t nPrefixes = AllFirmwarePrefixes(apszPrefixes, std::size(apszPrefixes));
    // Versions are compared within one prefix at a time, since images for different kinds of unit
    // may share a version. A name that matches several prefixes is tested under each of them.
    for (size_t p = 0; p < nPrefixes; ++p) {
        std::map<int32_t, size_t> byVersion;
        for (size_t k = 0; k < images.size(); ++k) {
            if (!FirmwareNameMatches(images[k].strName, apszPrefixes[p]))
                continue;
            // emplace leaves an existing element alone, so on a clash it->second is still the
            // earlier index: entries 0 and 2 both at 220 are reported as images[0] and images[2].
            const auto [it, bNew] = byVersion.emplace(images[k].nVersion, k);
            if (!bNew)
                return EntryName(it->second, images[it->second].strFile) + " and " +
                       EntryName(k, images[k].strFile) + ": two images of version " +
                       FirmwareVersionText(images[k].nVersion) + " for the units whose files begin with " +
                       apszPrefixes[p] + "; a unit could not tell which to take";
        }
    }
    return std::string();
}

// Digests the entry's file and holds it against the SHA-256 given. "" or the fault.
std::string CheckImageFile(CATALOG_IMAGE* pImage, size_t k)
{
    const std::string name = EntryName(k, pImage->strFile);
    FILE_INFO info;
    // Type and size are settled before Sha256File opens the path; that function itself tests
    // neither.
    if (!GetFileInfoUtf8(pImage->strPath.c_str(), &info))
        return name + ": the file " + EscapeControls(pImage->strPath) + " cannot be read: " + std::strerror(errno);
    if (!info.bRegular)
        return name + ": " + EscapeControls(pImage->strPath) + " is not a regular file";
    if (info.qwSize == 0)
        return name + ": the file " + EscapeControls(pImage->strPath) + " is empty";
    uint8_t abSha256[SHA256_SIZE];
    if (!Sha256File(pImage->strPath.c_str(), abSha256))
        return name + ": the file " + EscapeControls(pImage->strPath) + " cannot be read";
    const std::string actual = DigestHexText(abSha256, SHA256_SIZE);
    // An empty strSha256 means that the catalog gave none, and the file's own digest is then taken
    // as it is.
    if (!pImage->strSha256.empty() && pImage->strSha256 != actual)
        return name + ": the sha256 does not match the file (the file's is " + actual + ")";
    // Filled in either case, so every image of an accepted catalog carries the digest of its file.
    pImage->strSha256 = actual;
    pImage->qwSize = info.qwSize;
    return std::string();
}

} // namespace

bool ParseVersionText(const std::string& text, int32_t* pnVersion)
{
    // The length test comes first so that the four indexes are valid. "2.20" gives 2 * 100 + 2 *
    // 10 + 0 = 220; results run from 0 to 999, and *pnVersion is left alone on failure.
    if (text.size() != VERSION_TEXT_LENGTH || !IsDigit(text[0]) || text[1] != '.' || !IsDigit(text[2]) ||
        !IsDigit(text[3]))
        return false;
    *pnVersion = (text[0] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    return true;
}

bool IsImageName(const std::string& name)
{
    const size_t nSuffix = std::strlen(IMAGE_NAME_SUFFIX);
    // The size test keeps the subtraction from wrapping below zero. The comparison is
    // case-sensitive: "X.BIN" does not pass.
    return name.size() >= nSuffix && name.compare(name.size() - nSuffix, nSuffix, IMAGE_NAME_SUFFIX) == 0;
}

bool VersionOfImageName(const std::string& name, int32_t* pnVersion)
{
    // "..._D.DD.bin"
    const size_t nSuffix = std::strlen(IMAGE_NAME_SUFFIX);
    // The extra 1 is for the underscore: the shortest name that passes has 9 characters,
    // "_2.20.bin", so nVersionAt - 1 below cannot go under zero.
    if (!IsImageName(name) || name.size() < nSuffix + VERSION_TEXT_LENGTH + 1)
        return false;
    // "QZ_2.20.bin" has 11 characters: 11 - 4 - 4 = 3, so the underscore is expected at index 2
    // and the version is read from index 3.
    const size_t nVersionAt = name.size() - nSuffix - VERSION_TEXT_LENGTH;
    if (name[nVersionAt - 1] != '_')
        return false;
    return ParseVersionText(name.substr(nVersionAt, VERSION_TEXT_LENGTH), pnVersion);
}

int ReadCatalog(const std::string& path, CATALOG* pCatalog, std::string* pstrError)
{
    *pCatalog = CATALOG{};
    // Set before the first check, so the path is there after a fault too.
    pCatalog->strPath = path;
    const auto fault = [pstrError](const std::string& text) {
        *pstrError = text;
        return CATALOG_FAULT;
    };
    std::string bytes;
    if (const std::string why = ReadCatalogBytes(path, &bytes); !why.empty())
        return fault("the catalog cannot be read: " + why);

    CDuplicateKeys duplicates;
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // tested next.
    const JSON doc = JSON::parse(
        bytes, [&duplicates](int, JSON::parse_event_t event, JSON& parsed) { return duplicates.OnEvent(event, parsed); },
        false);
    if (doc.is_discarded())
        return fault("not JSON");
    // The repeat has to come from the callback, as the finished document holds one value per key
    // and no longer shows it.
    if (duplicates.Found())
        return fault("the key " + Quoted(duplicates.Key()) + " appears twice in one object");
    // A list or a bare number is valid JSON too, so the type needs a test of its own.
    if (!doc.is_object())
        return fault("not a JSON object with \"images\"");
    for (const auto& item : doc.items()) {
        if (item.key() != CATALOG_KEY_IMAGES)
            return fault("unknown key " + Quoted(item.key()) + " (a catalog has \"images\" only)");
    }
    const auto imagesIt = doc.find(CATALOG_KEY_IMAGES);
    if (imagesIt == doc.end() || !imagesIt->is_array())
        return fault("no \"images\" list");

    const std::string folder = FolderOf(path);
    // Sized at once so that slot k belongs to images[k] in the messages. An empty list is accepted
    // and gives a catalog without images.
    std::vector<CATALOG_IMAGE> images(imagesIt->size());
    for (size_t k = 0; k < images.size(); ++k) {
        if (const std::string why = CheckEntry((*imagesIt)[k], k, folder, &images[k]); !why.empty())
            return fault(why);
    }
    if (const std::string why = CheckDuplicates(images); !why.empty())
        return fault(why);
    // Reading the files is the costly part and comes last, so a fault in the catalog's text is
    // reported before any image is digested.
    for (size_t k = 0; k < images.size(); ++k) {
        if (const std::string why = CheckImageFile(&images[k], k); !why.empty())
            return fault(why);
    }
    pCatalog->images = std::move(images);
    return CATALOG_OK;
}

IMAGE_CHOICE ChooseImage(const CATALOG& catalog, const DEVICE_INFO& dev, bool bAllowOlder)
{
    // Starts as IMAGE_NONE with a null pImage, which is what both early returns below hand back.
    IMAGE_CHOICE choice;
    choice.strPrefix = FirmwareRuleFor(dev).strPrefix;
    // Without a prefix every name would pass: a unit of a kind that is not known gets nothing.
    if (choice.strPrefix.empty())
        return choice;
    for (const CATALOG_IMAGE& image : catalog.images) {
        if (!FirmwareNameMatches(image.strName, choice.strPrefix))
            continue;
        // Strictly greater: of equal versions the first in the catalog's order stays.
        if (choice.pImage == nullptr || image.nVersion > choice.pImage->nVersion)
            choice.pImage = &image;
    }
    if (choice.pImage == nullptr)
        return choice;
    // Comes before JudgeWrite, so a unit already at this version is up to date and not refused for
    // its state.
    if (dev.nVersion == choice.pImage->nVersion) {
        choice.eStatus = IMAGE_UP_TO_DATE;
        return choice;
    }
    // A unit at 230 with a best image of 220 ends here, unless bAllowOlder sends it on to the
    // write rules. pImage stays set, so the caller can still name the image.
    if (dev.nVersion > choice.pImage->nVersion && !bAllowOlder) {
        choice.eStatus = IMAGE_NEWER;
        return choice;
    }
    // Reached just by units that would really be written; the refusal's text is passed on
    // unchanged.
    const WRITE_VERDICT verdict = JudgeWrite(dev, false, &choice.pImage->strName);
    if (verdict.eCode != VERDICT_ACCEPTED) {
        choice.eStatus = IMAGE_REFUSED;
        choice.strText = verdict.strText;
        return choice;
    }
    choice.eStatus = IMAGE_TO_WRITE;
    return choice;
}
