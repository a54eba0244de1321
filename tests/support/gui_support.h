#pragma once
// Helpers of the GUI tests: scripted prompts, fixture adapter tables, and the
// real dialog opened on the offscreen platform.
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/main_dialog.h"
#include "app/flow/window_state.h"
#include "net/adapters.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"
#include "support/sim_segment.h"

class QPushButton;
class QComboBox;
class QListWidget;
class QLabel;
class QProgressBar;
class QPlainTextEdit;

enum PROMPT_KIND : int {
    PROMPT_MESSAGE,
    PROMPT_CONFIRM,
    PROMPT_FILE,
    PROMPT_ERROR_BOX,
};

struct PROMPT {
    PROMPT_KIND eKind;
    QString text;        // the message, the question, or the file dialog's filter
    QString suffix;      // file dialog: the default extension
    QString dir;         // file dialog: the folder it opens in
};

// Answers the dialog's questions from a script and records everything shown.
class CScriptedPrompts {
public:
    APP_PROMPTS Prompts();
    void AnswerConfirm(bool bOk) { m_confirms.push_back(bOk); }
    // An empty path cancels the file dialog.
    void AnswerFile(const QString& path) { m_files.push_back(path); }

    std::vector<PROMPT> shown;
    // Runs while a prompt is "open", before it is answered.
    std::function<void(const PROMPT&)> onShown;
    int nUnscripted = 0;   // questions asked without a scripted answer (answered with cancel)

    QStringList Texts(PROMPT_KIND eKind) const;
    int Count(PROMPT_KIND eKind) const;

private:
    std::deque<bool> m_confirms;
    std::deque<QString> m_files;
};

// The real dialog on fixture tables, shown and active.
class CDialogHarness {
public:
    CDialogHarness(const SYSTEM_TABLES& tables, DIALOG_OPTIONS options = DIALOG_OPTIONS());
    ~CDialogHarness();

    // OnInitDialog, then shown and activated; false when it ended in initialisation.
    bool Open();

    CQUIVOWiFiFirmwareWriterDlg& Dlg() { return *m_pDlg; }
    CScriptedPrompts& Prompts() { return m_prompts; }

    QComboBox* Adapter() const;
    QPushButton* Search() const;
    QListWidget* List() const;
    QPushButton* Write() const;
    QProgressBar* Progress() const;
    QLabel* Status() const;
    QPlainTextEdit* Log() const;
    QStringList Lines() const;
    // The device line of the unit at addr, -1 when none.
    int LineOf(const std::string& addr) const;

    // Sends a key to whatever has the focus.
    void Key(int nKey);
    // Clicks a line of the device list with the mouse.
    void ClickLine(int nLine);
    // Clicks Search and waits for the search job's end. False on time-out.
    bool SearchAndWait(int nTimeoutMs = 30000);

    // Counted from Open(): worker ends, reported writes (with their results) and state switches.
    int Ends() const { return m_nEnds; }
    bool WaitForEnds(int nCount, int nTimeoutMs = 30000);
    const std::vector<int>& Reports() const { return m_reports; }
    bool WaitForReports(int nCount, int nTimeoutMs = 30000);
    const std::vector<int>& States() const { return m_states; }
    // Every position the progress bar was set to.
    const std::vector<int>& ProgressValues() const { return m_progress; }

private:
    SYSTEM_TABLES m_tables;
    CScriptedPrompts m_prompts;
    std::unique_ptr<CQUIVOWiFiFirmwareWriterDlg> m_pDlg;
    int m_nEnds = 0;
    std::vector<int> m_reports;
    std::vector<int> m_states;
    std::vector<int> m_progress;
};

inline int LineOf(const CDialogHarness& h, const std::string& addr)
{
    return h.LineOf(addr);
}

// Waits, serving the event loop, until pred holds. False on time-out.
bool WaitUntil(const std::function<bool()>& pred, int nTimeoutMs);

// Simulated units on a loopback block of this process, the PC at the block's .2.
class CSimUnits : public CSimSegment {
public:
    // Options that reach these units.
    DIALOG_OPTIONS Options() const;
};

// A file in a temporary folder of this test, removed with the object.
class CTempFile {
public:
    CTempFile(const std::string& name, size_t nSize);
    ~CTempFile();
    const QString& Path() const { return m_path; }
    std::vector<uint8_t> Bytes() const { return m_bytes; }

private:
    QString m_dir;
    QString m_path;
    std::vector<uint8_t> m_bytes;
};
