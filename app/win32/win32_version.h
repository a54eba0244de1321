#pragma once
// The program file's own version, from its version resource.
#include <cstdint>
#include <string>

// Reads the file version (major, minor, build, revision) of the program file at
// path (empty: this program's own). False when the file has no version resource
// or the resource has no translation table; awVersion is then left as it was.
bool ReadFileVersion(const std::wstring& path, uint16_t awVersion[4]);
