#pragma once
// Rows of the write rules' case tables: a device table entry of a kind, model
// and mode, and the refusal texts the user reads.
#include <cstdint>
#include <cstring>

#include "discovery/device_table.h"

inline const char* const REFUSE_TMODE = "TMODE状態でのファームウェア更新はできません。\nTMODEを解除してください。";
inline const char* const REFUSE_PASSWORD =
    "設定パスワード有効状態ではファームウェア更新はできません。\n設定ツールでパスワードを削除してください。";
inline const char* const REFUSE_NORMAL =
    "通常動作状態でファームウェア更新はできません。\nファームウェアアップデートモードに切り替えてください。";
inline const char* const REFUSE_SWITCH_F =
    "ロータリSWがFの状態でファームウェア更新はできません。\nF以外にして再起動してください。";

// An entry as the search leaves it, at 127.0.0.11.
inline DEVICE_INFO UnitRow(int32_t nType, int32_t nModel, int32_t nMode)
{
    DEVICE_INFO d{};
    std::strcpy(d.szAddr, "127.0.0.11");
    d.nType = nType;
    d.nModel = nModel;
    d.nMode = nMode;
    return d;
}
