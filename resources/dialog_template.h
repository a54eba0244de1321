#pragma once
// The main dialog's template: caption, font, size and the controls in tab
// order, positions and sizes in dialog units, the same for both windows (the
// Windows resource script lays out the same template).

// The ids live in resource.h, which the Windows resource script reads as well.
#include "resources/resource.h"

constexpr const char* DIALOG_CAPTION = "KELBRAN QZ QUIVO ファームウェアアップデータ";
constexpr const char* DIALOG_FONT_FACE = "ＭＳ Ｐゴシック";
constexpr const char* DIALOG_FONT_FALLBACK = "IPAPGothic";
constexpr int DIALOG_FONT_POINTS = 9;
constexpr int DIALOG_WIDTH_DLU = 359;
constexpr int DIALOG_HEIGHT_DLU = 240;

enum CONTROL_KIND : int {
    CTL_LABEL,
    CTL_COMBO,
    CTL_SEPARATOR,
    CTL_BUTTON,
    CTL_LIST,
    CTL_LOG,
    CTL_PROGRESS,
};

struct DIALOG_CONTROL {
    int nId;
    const char* pszObjectName;   // the widget's object name, for tests and style sheets
    CONTROL_KIND eKind;
    const char* pszText;
    int x, y, cx, cy;            // dialog units
};

// Template order, which is also the tab order.
constexpr DIALOG_CONTROL DIALOG_CONTROLS[] = {
    {IDC_STATIC, "adapterLabel", CTL_LABEL, "ネットワークデバイス選択(&N)", 5, 10, 270, 8},
    {IDC_ADAPTER, "IDC_ADAPTER", CTL_COMBO, "", 5, 20, 345, 330},
    {IDC_STATIC, "separator", CTL_SEPARATOR, "", 5, 45, 345, 1},
    {IDC_SEARCH, "IDC_SEARCH", CTL_BUTTON, "検索(&S)", 5, 55, 50, 14},
    {IDC_DEVICE_LIST, "IDC_DEVICE_LIST", CTL_LIST, "", 5, 75, 245, 135},
    {IDC_LOG, "IDC_LOG", CTL_LOG, "", 260, 75, 90, 95},
    {IDC_WRITE, "IDC_WRITE", CTL_BUTTON, "書き込み(&W)", 260, 175, 90, 34},
    {IDC_PROGRESS, "IDC_PROGRESS", CTL_PROGRESS, "Progress1", 5, 221, 345, 14},
    {IDC_STATUS, "IDC_STATUS", CTL_LABEL, "Static", 5, 221, 270, 8},
};
