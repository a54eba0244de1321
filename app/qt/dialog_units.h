#pragma once
// The dialog's font and the conversion of dialog units to pixels, done as the
// Windows dialog manager does it, so that the template lays out alike in both windows.
#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

// The family for the dialog: the template's face, else IPAPGothic, else the
// first family of japaneseFamilies (fonts that can write Japanese); empty when
// none is there.
QString ChooseDialogFontFamily(const QStringList& installed, const QStringList& japaneseFamilies);
// The template's font at 9 points, with the fallbacks above from this machine's fonts.
QFont DialogFont();

struct DIALOG_BASE_UNITS {
    int nBaseX;     // average width of the 52 letters A-Z, a-z
    int nBaseY;     // the font's height
};

DIALOG_BASE_UNITS BaseUnitsOf(const QFont& font);
// x and widths scale by nBaseX / 4, y and heights by nBaseY / 8, rounded.
QRect DluToPixels(const DIALOG_BASE_UNITS& base, int x, int y, int cx, int cy);
