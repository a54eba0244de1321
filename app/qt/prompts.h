#pragma once
// Everything the window asks the user goes through one small object: the real
// one shows Qt's dialogs, tests give scripted answers and record each text.
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// The program's name; the message boxes' caption when the program file's name is not known.
constexpr const char* APP_NAME = "quivo-updater";
// The caption of the digest's error box.
constexpr const char* DIGEST_ERROR_CAPTION = "Error";

struct APP_PROMPTS {
    // A message box with an OK button.
    std::function<void(const QString& text)> message;
    // OK and Cancel; true when the answer is OK.
    std::function<bool(const QString& text)> confirm;
    // The open-file dialog. The filter comes as "description|pattern|...||"; a
    // typed name without an extension gets the default suffix; dir is the folder
    // to open in (empty: the dialog's own choice). True with the chosen file's full path.
    std::function<bool(const QString& filter, const QString& defaultSuffix, const QString& dir, QString* pPath)>
        chooseFile;
    // The digest's error box, captioned "Error".
    std::function<void(const QString& text)> errorBox;
};

// The patterns the file dialog matches for each filter of the template, in
// order and ';'-separated: "*.*" stands for every file, with or without an extension.
QStringList MatchPatternsFromTemplate(const QString& filter);

// The real prompts: Qt's message boxes and file dialog, owned by pOwner.
APP_PROMPTS QtPrompts(QWidget* pOwner);

// The caption of the message boxes: the program file's name without its
// extension, APP_NAME when it cannot be told.
QString MessageCaption();

// "description|pattern|...||" as the name filters of Qt's file dialog, one per
// pair: the description as it stands when it already ends with the pattern in
// parentheses, else the description with the pattern added in parentheses.
QStringList NameFiltersFromTemplate(const QString& filter);
