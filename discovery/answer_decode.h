#pragma once
// Decoding the command port's answers apart from reading them: pure functions
// over the bytes that the byte-by-byte reads stored, so that the decoding can
// be tested and fuzzed without a connection.
#include <cstddef>
#include <cstdint>

#include "discovery/device_table.h"

constexpr size_t LINE_ANSWER_SIZE = 256;     // VER and RSSI answers
constexpr size_t DUMP_ANSWER_SIZE = 4096;

// Each decoder reads its bytes as the zero-filled answer buffer holds them:
// as one text that ends at the first zero byte, of at most the buffer's size
// (bytes beyond it are never stored by the reads, and are ignored here).

// The version answer: two lines ended by CR. 1 when both CRs are there (the
// entry's nVersion and nTextVersion are updated from the keys they carry),
// 0 when one is missing (the entry is not touched).
int ParseVersionAnswer(const char* p, size_t n, DEVICE_INFO* pEntry);

// True when the dump read ends after these n stored bytes: the end mark counts
// only from the fifth byte on.
bool DumpAnswerEnds(const char* p, size_t n);

// The dump: sets the entry's nModel and nMode from "MODEL" and "ID". 1 when
// both values were read, 0 when both became 0 (the query succeeds either way).
int ParseDumpAnswer(const char* p, size_t n, DEVICE_INFO* pEntry);

// The signal answer: one line ended by CR. 1 when the CR is there, 0 when not;
// *pnSignal is written only when the line carries the key.
int ParseRssiAnswer(const char* p, size_t n, int32_t* pnSignal);
