#pragma once
// Progress of one or more uploads on standard error: on a terminal one line per
// unit, redrawn in place; elsewhere (a log, a pipe) plain lines without control
// codes, one per step of 10 % and one per event.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

constexpr int PROGRESS_WIDTH = 40;
constexpr int PROGRESS_STEP = 10;            // without a terminal, one line per step of this many percent
constexpr int PROGRESS_REDRAW_MS = 50;       // a terminal is redrawn at most this often for progress alone

enum PROGRESS_MODE : int {
    PROGRESS_AUTO = 0,        // live when the stream is a terminal and every row fits on it
    PROGRESS_LIVE,
    PROGRESS_PLAIN,
};

class CProgressBoard {
public:
    CProgressBoard(FILE* pOut, std::vector<std::string> labels, PROGRESS_MODE eMode = PROGRESS_AUTO);
    CProgressBoard(const CProgressBoard&) = delete;
    CProgressBoard& operator=(const CProgressBoard&) = delete;

    // Called from any thread.
    void Progress(size_t nRow, int nPercent);
    // The row's state ("waiting", "writing", ...). With bAnnounce, a plain board
    // also prints it as a line of its own.
    void Status(size_t nRow, const std::string& text, bool bAnnounce);
    // The last redraw; the cursor ends below the board.
    void Finish();

    bool Live() const { return m_bLive; }

private:
    struct ROW {
        std::string strLabel;
        int nPercent = -1;
        std::string strStatus;
    };
    std::string BarText(const ROW& row) const;
    void Redraw(bool bForce);     // with m_mutex held

    FILE* m_pOut;
    bool m_bLive;
    size_t m_nColumns = 0;        // of the terminal; 0 when it does not say
    size_t m_nLabelWidth = 0;
    std::vector<ROW> m_rows;
    std::mutex m_mutex;
    bool m_bDrawn = false;
    uint64_t m_qwLastDraw = 0;
};
