// quivo catalog DIR: a catalog of the firmware images in a folder, as JSON on
// standard output, for the user to check and keep beside the images. Each .bin
// file gets its SHA-256 and, when its name ends in _D.DD.bin, that version.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "net/text.h"
#include "platform/file_io.h"
#include "update/catalog.h"
#include "update/digest.h"

namespace {

namespace fs = std::filesystem;

std::string Utf8Of(const fs::path& path)
{
    // u8string() yields char8_t text, which does not convert to std::string, so the bytes are
    // copied over one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path PathOf(const std::string& utf8)
{
    // A path built from char8_t text is read as UTF-8 whatever the platform's narrow encoding is.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A name the catalog can hold as it is: JSON texts are UTF-8.
bool IsUtf8(std::string_view text)
{
    // At the top of each round i stands on the first byte of a character.
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t nMore = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The top bits of the first byte tell how many bytes follow, and its low bits start the
        // code point. For C3 A9, C3 gives nMore = 1 and cp = 3, then A9 makes it (3 << 6) | 0x29 =
        // 0xE9.
        if ((c >> 5) == 0x6) {
            nMore = 1;
            cp = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            nMore = 2;
            cp = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            nMore = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte with no lead (10xxxxxx) or a byte from F8 up ends here.
            return false;
        }
        for (size_t k = 1; k <= nMore; ++k) {
            if (i + k >= text.size())
                return false;
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b >> 6) != 0x2)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
        const char32_t aMin[] = {0, 0x80, 0x800, 0x10000};
        // aMin is indexed by the number of following bytes: C0 80 decodes to 0, below aMin[1] =
        // 0x80, and is refused.
        if (cp < aMin[nMore] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += nMore + 1;
    }
    return true;
}

void Warn(const std::string& name, const std::string& text)
{
    std::fprintf(stderr, "quivo: warning: %s: %s\n", EscapeControls(name).c_str(), text.c_str());
}

} // namespace

// Only an unreadable folder fails the command, and then nothing is printed on standard output. A
// file that cannot be used costs a warning, and the result is still EXIT_OK.
int RunCatalog(const std::string& folder)
{
    std::error_code ec;
    fs::directory_iterator it(PathOf(folder), ec);
    if (ec) {
        std::fprintf(stderr, "quivo: catalog: the folder %s cannot be read: %s\n", EscapeControls(folder).c_str(),
                     ec.message().c_str());
        return EXIT_USAGE;
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        // A folder named x.bin is no image, a link to one is.
        std::error_code ecType;
        if (IsImageName(name) && it->is_regular_file(ecType))
            names.push_back(name);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // complete; only ec tells the difference.
    if (ec) {
        std::fprintf(stderr, "quivo: catalog: the folder %s cannot be read: %s\n", EscapeControls(folder).c_str(),
                     ec.message().c_str());
        return EXIT_USAGE;
    }
    // Directory order is unspecified; sorting by bytes makes the listing repeatable, with "B.bin"
    // before "a.bin".
    std::sort(names.begin(), names.end());

    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const std::string& name : names) {
        // dump() throws on invalid UTF-8 by default, so one such name would cost the whole
        // catalog.
        if (!IsUtf8(name)) {
            Warn(name, "left out: the name is not UTF-8, which a catalog cannot hold");
            continue;
        }
        uint8_t abSha256[SHA256_SIZE];
        FILE_INFO info;
        const std::string path = prefix + name;
        if (!GetFileInfoUtf8(path.c_str(), &info) || !Sha256File(path.c_str(), abSha256)) {
            Warn(name, "left out: the file cannot be read");
            continue;
        }
        if (info.qwSize == 0) {
            Warn(name, "left out: the file is empty");
            continue;
        }
        nlohmann::ordered_json image = nlohmann::ordered_json::object();
        image[CATALOG_KEY_FILE] = name;
        // Without a version in its name the image is still listed, just without that key.
        int32_t nVersion = -1;
        if (VersionOfImageName(name, &nVersion))
            image[CATALOG_KEY_VERSION] = VersionText(nVersion);
        else
            Warn(name, "no version in the name (..._D.DD.bin): add \"version\" before the catalog is used");
        image[CATALOG_KEY_SHA256] = DigestHexText(abSha256, SHA256_SIZE);
        images.push_back(std::move(image));
    }
    // ordered_json keeps keys in the order they were added, so each entry reads file, version,
    // digest.
    nlohmann::ordered_json catalog = nlohmann::ordered_json::object();
    catalog[CATALOG_KEY_IMAGES] = std::move(images);
    PrintOut(catalog.dump(2) + "\n");
    FlushOut();
    return EXIT_OK;
}
