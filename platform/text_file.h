#pragma once
// Small text files that the user names (lists of units), read whole and within
// bounds: a device, a FIFO, a directory or a huge file is refused at once
// instead of being read for ever.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t TEXT_FILE_MAX_BYTES = 1024 * 1024;
constexpr size_t TEXT_FILE_MAX_LINES = 4096;
constexpr size_t TEXT_FILE_MAX_LINE_CHARS = 255;

enum TEXT_FILE_RESULT : int {
    TEXT_FILE_OK = 0,
    TEXT_FILE_CANNOT_OPEN,
    TEXT_FILE_NOT_REGULAR,      // a directory, a FIFO, a device, a socket
    TEXT_FILE_READ_FAILED,
    TEXT_FILE_TOO_BIG,          // more than TEXT_FILE_MAX_BYTES
    TEXT_FILE_TOO_MANY_LINES,   // more than TEXT_FILE_MAX_LINES
    TEXT_FILE_LINE_TOO_LONG,    // more than TEXT_FILE_MAX_LINE_CHARS characters
    TEXT_FILE_CONTROL_BYTE,     // NUL, another C0 control, DEL, a CR that does not end the line
};

struct TEXT_FILE_ERROR {
    int nResult = TEXT_FILE_OK;
    size_t nLine = 0;           // the line it is on, from 1; 0 when it concerns the whole file
    std::string strText;        // what is wrong, in words, without the path or the line
};

// Splits a file's bytes into lines (LF or CR LF; the last line may lack its end;
// a UTF-8 byte order mark at the start is dropped) and checks them: at most
// TEXT_FILE_MAX_LINES lines of at most TEXT_FILE_MAX_LINE_CHARS characters, no
// control byte but TAB. TEXT_FILE_OK, or the first problem (pLines then empty).
int SplitTextLines(std::string_view bytes, std::vector<std::string>* pLines, TEXT_FILE_ERROR* pError);

// Reads the file at path (UTF-8) whole and splits it as above. Anything but a
// regular file is refused without waiting for it (a FIFO without a writer, a
// terminal), and a file over TEXT_FILE_MAX_BYTES without reading it all.
int ReadTextFileLines(const std::string& path, std::vector<std::string>* pLines, TEXT_FILE_ERROR* pError);

// The error as a message line: "PATH:LINE: text" or "PATH: text".
std::string TextFileErrorText(const std::string& path, const TEXT_FILE_ERROR& error);
