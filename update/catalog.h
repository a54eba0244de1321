#pragma once
// A catalog of the firmware images a site runs: a JSON file that names each
// image (relative to the catalog's folder), the version it carries as the units
// show it, and optionally its SHA-256:
//   {"images": [{"file": "QZ_2.20.bin", "version": "2.20", "sha256": "..."}]}
// The whole catalog is checked, and every image digested, before anything is
// sent: a site is never written from a catalog that is not what its author
// checked. Each unit then gets the image that its file-name rule (the window's
// name check) lets through, the highest version among several.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/device_table.h"

// A catalog is a small file; anything larger is refused without reading it all.
constexpr size_t CATALOG_MAX_BYTES = 1024 * 1024;
// The keys a catalog may hold; any other is an error.
constexpr const char* CATALOG_KEY_IMAGES = "images";
constexpr const char* CATALOG_KEY_FILE = "file";
constexpr const char* CATALOG_KEY_VERSION = "version";
constexpr const char* CATALOG_KEY_SHA256 = "sha256";
// The file names of images: the file dialog's filter, and what quivo catalog lists.
constexpr const char* IMAGE_NAME_SUFFIX = ".bin";

struct CATALOG_IMAGE {
    std::string strFile;        // as the catalog names it, relative to the catalog's folder
    std::string strName;        // the file name alone: what the unit's file-name rule judges
    std::string strPath;        // the catalog's folder joined with strFile
    int32_t nVersion = -1;      // the version it carries, times 100 (as the units report it)
    std::string strSha256;      // of the file when the catalog was read: 64 lowercase hex digits
    uint64_t qwSize = 0;
};

struct CATALOG {
    std::string strPath;
    std::vector<CATALOG_IMAGE> images;   // in the catalog's order
};

enum CATALOG_RESULT : int {
    CATALOG_OK = 0,
    CATALOG_FAULT,              // the catalog does not check out: *pstrError says where and why
};

// Reads the catalog at path (UTF-8) and checks it: JSON of exactly the keys
// above (a key twice in one object counts as unknown), every entry with a file
// inside the catalog's folder that ends in .bin, a version "D.DD", a SHA-256 (when
// given) of 64 lowercase hex digits that matches the file, no file named twice,
// no two images of one name and version, and no two images of one version for
// the same firmware prefix (a unit could not tell which to take). Every image is
// digested, so that the upload can check that it sends these very bytes.
// CATALOG_OK, or CATALOG_FAULT with *pstrError naming the entry
// ("images[2] (QZ_2.20.bin): ..."), one line, safe for a terminal.
int ReadCatalog(const std::string& path, CATALOG* pCatalog, std::string* pstrError);

// A version as the device list shows it, "2.20", as the units report it (220).
// False for anything but one digit, a dot and two digits.
bool ParseVersionText(const std::string& text, int32_t* pnVersion);
// The version that an image's file name carries at its end: "QZ_2.20.bin" is
// 220. False when the name does not end in "_D.DD.bin".
bool VersionOfImageName(const std::string& name, int32_t* pnVersion);
// True for a file name that ends in ".bin".
bool IsImageName(const std::string& name);

enum IMAGE_CHOICE_STATUS : int {
    IMAGE_TO_WRITE = 0,         // pImage is to be written into the unit
    IMAGE_UP_TO_DATE,           // the unit runs pImage's version already
    IMAGE_NEWER,                // the unit runs a newer version than pImage's
    IMAGE_NONE,                 // no image of the catalog fits the unit (pImage null)
    IMAGE_REFUSED,              // pImage would be written, but the unit's state forbids it: strText
};

struct IMAGE_CHOICE {
    int eStatus = IMAGE_NONE;
    const CATALOG_IMAGE* pImage = nullptr;   // points into the catalog
    std::string strPrefix;      // the unit's firmware prefix; empty for a kind that is not known
    std::string strText;        // the refusal's message, for IMAGE_REFUSED
};

// The image for the unit as the search found it. Whether a unit is to be written
// is settled by the versions first: a unit that runs the image's version is up
// to date whatever its state. One that would be written goes through the
// window's write rules (JudgeWrite), and a refusal stands. A unit of a kind that
// is not known has no file-name rule: no image fits it. bAllowOlder: a unit
// that runs a newer version is written too.
IMAGE_CHOICE ChooseImage(const CATALOG& catalog, const DEVICE_INFO& dev, bool bAllowOlder);
