#pragma once
// Result codes of a write. Any other value is the socket library's error number.
#include <string>

enum : int {
    RESULT_OK = 0,
    RESULT_COMM_ERROR = 1,
    RESULT_FILE_ERROR = 2,
    RESULT_INTERNAL_ERROR = 3,
    RESULT_TIMEOUT = 4,
};

// The message the user sees for a result ("正常終了", ..., "ネットワークエラー:%d").
std::string ResultMessage(int nResult);
