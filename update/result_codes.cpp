#include "update/result_codes.h"

#include <string>

namespace {

constexpr const char* RESULT_TEXTS[] = {
    "正常終了",
    "通信エラー",
    "ファームウェアファイルエラー",
    "内部エラー",
    "通信タイムアウト\r\nファイアウォール設定が誤っている可能性があります",
};
constexpr const char* NETWORK_ERROR_PREFIX = "ネットワークエラー:";

} // namespace

std::string ResultMessage(int nResult)
{
    // Compared as unsigned, so negative values fall through to the network error
    // text too; the number itself is shown signed.
    const auto nIndex = static_cast<unsigned int>(nResult);
    if (nIndex < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]))
        return RESULT_TEXTS[nIndex];
    return NETWORK_ERROR_PREFIX + std::to_string(nResult);
}
