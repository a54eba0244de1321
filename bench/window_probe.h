#pragma once
// Watches a Qt program from inside without touching its code: an event filter
// on the application, installed when QApplication is constructed, notes when the
// named window has first been painted. The steering comes from the environment:
//   QUIVO_BENCH_WINDOW   startup (close the window once it is shown), or a
//                        scenario of the program that includes this
//   QUIVO_BENCH_REPORT   file that receives "key=value" lines
//   QUIVO_BENCH_T0_NS    CLOCK_MONOTONIC of the launcher just before it started us
#include <QDialog>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

inline std::string BenchEnv(const char* pszName)
{
    const char* psz = std::getenv(pszName);
    return psz != nullptr ? psz : "";
}

inline void BenchReport(const std::string& key, const std::string& value)
{
    const std::string path = BenchEnv("QUIVO_BENCH_REPORT");
    if (path.empty())
        return;
    FILE* p = std::fopen(path.c_str(), "a");
    if (p == nullptr)
        return;
    std::fprintf(p, "%s=%s\n", key.c_str(), value.c_str());
    std::fclose(p);
}

inline double BenchMsSinceLaunch()
{
    const std::string t0 = BenchEnv("QUIVO_BENCH_T0_NS");
    if (t0.empty())
        return -1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const unsigned long long qwNow =
        static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
    return static_cast<double>(qwNow - std::strtoull(t0.c_str(), nullptr, 10)) / 1e6;
}

class CShownProbe : public QObject {
public:
    // onShown runs from the event loop once the window's first paint is done.
    CShownProbe(const QString& windowName, std::function<void(QWidget*)> onShown, QObject* pParent)
        : QObject(pParent), m_windowName(windowName), m_onShown(std::move(onShown))
    {
    }

    bool Shown() const { return m_pWindow != nullptr; }

protected:
    bool eventFilter(QObject* pObj, QEvent* pEvent) override
    {
        if (m_pWindow == nullptr && pEvent->type() == QEvent::Paint && pObj->isWidgetType() &&
            pObj->objectName() == m_windowName) {
            m_pWindow = static_cast<QWidget*>(pObj);
            QTimer::singleShot(0, this, [this] {
                const double dMs = BenchMsSinceLaunch();
                if (dMs >= 0)
                    BenchReport("shown_ms", std::to_string(dMs));
                m_onShown(m_pWindow);
            });
        }
        return false;
    }

private:
    QString m_windowName;
    std::function<void(QWidget*)> m_onShown;
    QWidget* m_pWindow = nullptr;
};

// Closes a dialog (or any window) the way its close box would.
inline void BenchCloseWindow(QWidget* pWindow)
{
    if (auto* pDialog = qobject_cast<QDialog*>(pWindow))
        pDialog->reject();
    else
        pWindow->close();
}
