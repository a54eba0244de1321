/*
 * Picks the dialog's font and turns template coordinates into pixels: BaseUnitsOf measures the
 * font, and DluToPixels scales by the result.
 */
#include "app/qt/dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>

#include "resources/dialog_template.h"

namespace {

// a * b / c rounded to the nearest integer, as Windows' MulDiv does it.
int MulDiv(int a, int b, int c)
{
    long long p = static_cast<long long>(a) * b;
    // Half the divisor is added away from zero, so 7 * 6 / 4 = 10.5 gives 11 and -10.5 gives -11.
    // c must be positive.
    long long half = c / 2;
    return static_cast<int>(p >= 0 ? (p + half) / c : (p - half) / c);
}

} // namespace

QString ChooseDialogFontFamily(const QStringList& installed, const QStringList& japaneseFamilies)
{
    for (const char* pszFace : {DIALOG_FONT_FACE, DIALOG_FONT_FALLBACK}) {
        QString face = QString::fromUtf8(pszFace);
        if (installed.contains(face, Qt::CaseInsensitive))
            return face;
    }
    return japaneseFamilies.isEmpty() ? QString() : japaneseFamilies.front();
}

QFont DialogFont()
{
    QFont font;
    // The font database needs a running QGuiApplication.
    QString family = ChooseDialogFontFamily(QFontDatabase::families(), QFontDatabase::families(QFontDatabase::Japanese));
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPointSize(DIALOG_FONT_POINTS);
    return font;
}

DIALOG_BASE_UNITS BaseUnitsOf(const QFont& font)
{
    QFontMetrics fm(font);
    int cx = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DIALOG_BASE_UNITS base;
    // cx / 26 is twice the average letter width; adding 1 before halving rounds it: cx = 338 gives
    // 13, then 7.
    base.nBaseX = (cx / 26 + 1) / 2;
    base.nBaseY = fm.height();
    return base;
}

QRect DluToPixels(const DIALOG_BASE_UNITS& base, int x, int y, int cx, int cy)
{
    return QRect(MulDiv(x, base.nBaseX, 4), MulDiv(y, base.nBaseY, 8), MulDiv(cx, base.nBaseX, 4),
                 MulDiv(cy, base.nBaseY, 8));
}
