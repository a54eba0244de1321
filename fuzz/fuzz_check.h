#pragma once
// A property that must hold for every input: a failure prints what broke and
// aborts, which libFuzzer records as a finding with the input that caused it.
// (assert() would vanish in an optimised build.)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

// True when a fixed text field is terminated inside its capacity.
inline bool Terminated(const char* psz, size_t nCap)
{
    return std::memchr(psz, '\0', nCap) != nullptr;
}

// True when the bytes are well-formed UTF-8 (no overlong or surrogate checks:
// only the structure that cutting a text could break).
inline bool Utf8Structured(const char* p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        size_t nTail = 0;
        if (c < 0x80)
            nTail = 0;
        else if ((c & 0xE0) == 0xC0)
            nTail = 1;
        else if ((c & 0xF0) == 0xE0)
            nTail = 2;
        else if ((c & 0xF8) == 0xF0)
            nTail = 3;
        else
            return false;
        for (size_t k = 1; k <= nTail; ++k) {
            if (i + k >= n || (static_cast<unsigned char>(p[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += 1 + nTail;
    }
    return true;
}
