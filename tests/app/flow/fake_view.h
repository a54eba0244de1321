#pragma once
// A window for CDialogFlow without any toolkit: it records what the flow shows,
// answers its boxes from a script, and serves the calls of the worker threads
// on the test's own thread, which plays the UI thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/flow/dialog_flow.h"
#include "app/flow/dialog_view.h"
#include "resources/dialog_template.h"

enum BOX_KIND : int {
    BOX_MESSAGE,
    BOX_CONFIRM,
    BOX_FILE,
    BOX_ERROR,
};

struct BOX {
    BOX_KIND eKind;
    std::string text;       // the message, the question, or the file dialog's filter
    std::string ext;        // file dialog: the default extension
    std::string dir;        // file dialog: the folder it opens in
};

class CFakeView : public IDialogView {
public:
    // The flow whose timer ticks are delivered while the test waits.
    CDialogFlow* pFlow = nullptr;

    std::map<int, bool> enabled;
    std::map<int, bool> shown;
    std::string status;
    int nProgress = 0;
    std::vector<int> progressValues;          // every non-zero position, in order
    std::vector<std::string> adapterLines;
    int nAdapter = -1;
    std::vector<std::string> devices;
    std::vector<std::string> tooltips;
    int nDevice = -1;
    std::string log;
    std::vector<BOX> boxes;
    bool bTimerOn = false;
    int nFocus = DLG_NO_FOCUS;
    // Calls that arrived on another thread than the UI thread (each one a fault).
    int nOffThread = 0;
    // Runs while a box is "open", before it is answered.
    std::function<void(const BOX&)> onBox;

    std::deque<bool> confirms;               // answers of Confirm; none left: Cancel
    std::deque<std::string> files;           // answers of ChooseFile; none left or empty: Cancel

    int Count(BOX_KIND eKind) const
    {
        int n = 0;
        for (const BOX& b : boxes)
            n += b.eKind == eKind ? 1 : 0;
        return n;
    }

    // Serves queued calls and the timer on this thread until pred holds. False on time-out.
    bool Pump(const std::function<bool()>& pred, int nTimeoutMs = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        auto nextTick = std::chrono::steady_clock::now();
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            RunQueued();
            if (bTimerOn && pFlow != nullptr && std::chrono::steady_clock::now() >= nextTick) {
                nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nTimerMs);
                pFlow->OnTimer();
            }
            WaitForWork(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Runs what is queued now (e.g. the worker's end) and returns.
    void Drain() { RunQueued(); }

    // IDialogView
    void EnableControl(int nId, bool bEnable) override { Ui(); enabled[nId] = bEnable; }
    void ShowControl(int nId, bool bShow) override { Ui(); shown[nId] = bShow; }
    void SetStatusText(const std::string& text) override { Ui(); status = text; }
    void SetProgress(int nPercent) override
    {
        Ui();
        nProgress = nPercent;
        if (nPercent != 0)
            progressValues.push_back(nPercent);
    }
    void SetAdapterLines(const std::vector<std::string>& lines, int nSelected) override
    {
        Ui();
        adapterLines = lines;
        nAdapter = nSelected;
    }
    int SelectedAdapter() const override { return nAdapter; }
    void ClearDevices() override
    {
        Ui();
        devices.clear();
        tooltips.clear();
        nDevice = -1;
    }
    void AddDevice(const std::string& line) override
    {
        Ui();
        devices.push_back(line);
        tooltips.push_back(line);
    }
    void RemoveDevice(int nIndex) override
    {
        Ui();
        devices.erase(devices.begin() + nIndex);
        tooltips.erase(tooltips.begin() + nIndex);
        nDevice = -1;
    }
    int SelectedDevice() const override { return nDevice; }
    void ClearDeviceSelection() override { Ui(); nDevice = -1; }
    void ClearLog() override { Ui(); log.clear(); }
    void AppendLog(const std::string& text) override { Ui(); log += text; }
    void Message(const std::string& text) override { Show({BOX_MESSAGE, text, {}, {}}); }
    bool Confirm(const std::string& text) override
    {
        Show({BOX_CONFIRM, text, {}, {}});
        if (confirms.empty())
            return false;
        const bool bOk = confirms.front();
        confirms.pop_front();
        return bOk;
    }
    bool ChooseFile(const std::string& filterTemplate, const std::string& defaultExt, const std::string& initialDir,
                    std::string* pPath) override
    {
        Show({BOX_FILE, filterTemplate, defaultExt, initialDir});
        if (files.empty())
            return false;
        const std::string path = files.front();
        files.pop_front();
        if (path.empty())
            return false;
        *pPath = path;
        return true;
    }
    void ErrorBox(const std::string& text) override { Show({BOX_ERROR, text, {}, {}}); }
    void StartTimer(int nPeriodMs) override
    {
        Ui();
        bTimerOn = true;
        m_nTimerMs = nPeriodMs;
    }
    void StopTimer() override { Ui(); bTimerOn = false; }

    void CallOnUi(const std::function<void()>& f) override
    {
        auto pDone = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back([this, &f, pDone] {
                f();
                std::lock_guard<std::mutex> inner(m_mutex);
                *pDone = true;
                m_cv.notify_all();
            });
            m_cv.notify_all();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return *pDone; });
    }
    void PostToUi(std::function<void()> f) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(f));
        m_cv.notify_all();
    }
    void ServeQueuedCallsUntil(const std::function<bool()>& done) override
    {
        Ui();
        while (!done()) {
            RunQueued();
            WaitForWork(std::chrono::milliseconds(5));
        }
    }
    void SetFocus(int nId) override { Ui(); nFocus = nId; }

private:
    // Counts a call from a thread other than the one that made the view.
    void Ui()
    {
        if (std::this_thread::get_id() != m_ui)
            ++nOffThread;
    }
    void Show(const BOX& box)
    {
        Ui();
        boxes.push_back(box);
        if (onBox)
            onBox(boxes.back());
    }
    void RunQueued()
    {
        for (;;) {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                    return;
                f = std::move(m_queue.front());
                m_queue.pop_front();
            }
            f();
        }
    }
    void WaitForWork(std::chrono::milliseconds d)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, d, [&] { return !m_queue.empty(); });
    }

    const std::thread::id m_ui = std::this_thread::get_id();
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    int m_nTimerMs = RESULT_TIMER_PERIOD_MS;
};
