/*
 * Converts UTF-8 text to UTF-16 with Windows line ends and tries one way out after another. The
 * standard handle comes first, then the console of the parent process, attached just for the one
 * write. A message box is the last resort, reached when both writes have failed.
 */
#include "app/win32/win32_console.h"

#include <windows.h>

#include <algorithm>

#include "app/win32/win32_text.h"

namespace {

// Lone "\n" gains a "\r" and existing pairs stay as they are: "a\nb\r\n" becomes "a\r\nb\r\n".
std::wstring WithCrLf(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            out += L'\r';
        out += text[i];
    }
    return out;
}

bool WriteAll(HANDLE h, const std::wstring& text)
{
    DWORD dwMode = 0;
    // GetConsoleMode succeeds only on a console handle, which tells a console from a redirect.
    if (GetConsoleMode(h, &dwMode)) {
        // A console takes UTF-16 as it stands, whatever its code page.
        DWORD dwDone = 0;
        size_t nAt = 0;
        while (nAt < text.size()) {
            const DWORD dwChunk = static_cast<DWORD>(std::min<size_t>(text.size() - nAt, 8192));
            // A call may write less than asked, so the loop advances by dwDone; zero progress
            // counts as failure, or it would never end.
            if (!WriteConsoleW(h, text.data() + nAt, dwChunk, &dwDone, nullptr) || dwDone == 0)
                return false;
            nAt += dwDone;
        }
        return true;
    }
    // A file or a pipe gets UTF-8.
    const std::string bytes = WideToUtf8(text);
    size_t nAt = 0;
    while (nAt < bytes.size()) {
        DWORD dwDone = 0;
        const DWORD dwChunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - nAt, 1 << 20));
        if (!WriteFile(h, bytes.data() + nAt, dwChunk, &dwDone, nullptr) || dwDone == 0)
            return false;
        nAt += dwDone;
    }
    return true;
}

bool Usable(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

} // namespace

bool WriteProgramText(const std::string& text, bool bError)
{
    const std::wstring wide = WithCrLf(Utf8ToWide(text));
    HANDLE h = GetStdHandle(bError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    // A write that fails partway also falls through, and the console then gets the whole text from
    // its start.
    if (Usable(h) && WriteAll(h, wide))
        return true;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return false;
    HANDLE hOut = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    bool bDone = false;
    if (hOut != INVALID_HANDLE_VALUE) {
        // The parent's prompt is already printed: start on a line of our own.
        bDone = WriteAll(hOut, L"\r\n" + wide);
        CloseHandle(hOut);
    }
    // Detaching lets a later call attach again, since a process can hold only one console.
    FreeConsole();
    return bDone;
}

void ShowProgramText(const std::string& text, bool bError)
{
    if (WriteProgramText(text, bError))
        return;
    MessageBoxW(nullptr, Utf8ToWide(text).c_str(), ProgramFileTitle().c_str(),
                MB_OK | (bError ? MB_ICONERROR : MB_ICONINFORMATION));
}
