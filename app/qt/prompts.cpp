#include "app/qt/prompts.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QPointer>

namespace {

int ShowBox(QWidget* pOwner, const QString& caption, const QString& text, QMessageBox::StandardButtons buttons)
{
    // The application's own box: its caption, no icon.
    // The system's texts end their lines with "\r\n", which a Qt label would show.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A box told before the window is up (no adapter, the listen-port notice)
    // has no window to sit on: it is centred on the screen.
    if (pOwner != nullptr && !pOwner->isVisible())
        pOwner = nullptr;
    QMessageBox box(QMessageBox::NoIcon, caption, shown, buttons, pOwner);
    box.setTextFormat(Qt::PlainText);
    if (buttons & QMessageBox::Ok)
        box.setDefaultButton(QMessageBox::Ok);
    return box.exec();
}

} // namespace

QString MessageCaption()
{
    if (QCoreApplication::instance() != nullptr) {
        const QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
        if (!name.isEmpty())
            return name;
    }
    return QString::fromUtf8(APP_NAME);
}

QStringList NameFiltersFromTemplate(const QString& filter)
{
    QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& desc = parts[i];
        const QString& pattern = parts[i + 1];
        if (desc.isEmpty() && pattern.isEmpty())
            break;                                  // "||" ends the list
        QString own = QLatin1Char('(') + pattern + QLatin1Char(')');
        if (desc.endsWith(own))
            out << desc;
        else
            out << desc + QLatin1String(" (") + pattern + QLatin1Char(')');
    }
    return out;
}

QStringList MatchPatternsFromTemplate(const QString& filter)
{
    QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty() && parts[i + 1].isEmpty())
            break;
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            // The Windows reading: "*.*" also takes names without an extension.
            if (pattern.trimmed() == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        out << patterns.join(QLatin1Char(';'));
    }
    return out;
}

APP_PROMPTS QtPrompts(QWidget* pOwner)
{
    QPointer<QWidget> owner(pOwner);
    APP_PROMPTS p;
    p.message = [owner](const QString& text) {
        ShowBox(owner, MessageCaption(), text, QMessageBox::Ok);
    };
    p.confirm = [owner](const QString& text) {
        return ShowBox(owner, MessageCaption(), text, QMessageBox::Ok | QMessageBox::Cancel)
            == QMessageBox::Ok;
    };
    p.chooseFile = [owner](const QString& filter, const QString& defaultSuffix, const QString& dir, QString* pPath) {
        QFileDialog dlg(owner);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(QFileDialog::ExistingFile);     // the chosen file must exist
        const QStringList names = NameFiltersFromTemplate(filter);
        const QStringList patterns = MatchPatternsFromTemplate(filter);
        dlg.setNameFilters(names);
        // The dialog reads its patterns from the texts; where Windows'
        // meaning differs ("*.*" is every file), the list gets the meant ones.
        auto matchChosen = [&dlg, names, patterns](const QString& chosen) {
            const qsizetype i = names.indexOf(chosen);
            auto* pModel = dlg.findChild<QFileSystemModel*>();
            if (i >= 0 && i < patterns.size() && pModel != nullptr)
                pModel->setNameFilters(patterns[i].split(QLatin1Char(';'), Qt::SkipEmptyParts));
        };
        QObject::connect(&dlg, &QFileDialog::filterSelected, &dlg, matchChosen);
        matchChosen(dlg.selectedNameFilter());
        dlg.setDefaultSuffix(defaultSuffix);
        if (!dir.isEmpty())
            dlg.setDirectory(dir);
        if (dlg.exec() != QDialog::Accepted)
            return false;
        QStringList files = dlg.selectedFiles();
        if (files.isEmpty())
            return false;
        *pPath = files.front();
        return true;
    };
    p.errorBox = [](const QString& text) {
        ShowBox(nullptr, QString::fromUtf8(DIGEST_ERROR_CAPTION), text, QMessageBox::Ok);
    };
    return p;
}
