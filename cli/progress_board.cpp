/*
 * Keeps one row per unit and shows the rows either as a block that is redrawn in place or as plain
 * lines appended to the stream. The constructor settles the mode and the label width once. After
 * that Progress and Status may come from several threads: each takes the mutex, changes its row
 * and then redraws the block or prints a line. Redraws for progress alone are limited in rate, so
 * the newest percentage may exist only in the row until a later redraw. Finish has to be called
 * after the last update to bring it to the screen.
 */
#include "cli/progress_board.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cli/cli_support.h"
#include "net/socket.h"
#include "platform/terminal.h"

namespace {

constexpr const char* CURSOR_UP = "\x1b[%zuA";
// Erasing does not move the cursor, so the carriage return is needed to start the new text at the
// first column.
constexpr const char* CLEAR_LINE = "\r\x1b[2K";

bool IsTerminal(FILE* pOut)
{
    if (!IsTerminalStream(pOut))
        return false;
    // An unset TERM still counts as a terminal; only the value "dumb" rules out control codes.
    const char* pszTerm = std::getenv("TERM");
    return pszTerm == nullptr || std::strcmp(pszTerm, "dumb") != 0;
}

// The text cut to at most nColumns columns at a character boundary; a line that
// wrapped would throw the in-place redraw off by a row.
std::string CutToWidth(const std::string& text, size_t nColumns)
{
    // Zero columns means the width is unknown, and the text is then left whole.
    if (nColumns == 0 || DisplayWidth(text) <= nColumns)
        return text;
    std::string out;
    size_t nWidth = 0;
    for (size_t i = 0; i < text.size();) {
        size_t nLen = 1;
        // UTF-8 continuation bytes have the form 10xxxxxx and stay with their lead byte: for C3
        // A9, A9 & C0 is 80, so both bytes form one character.
        while (i + nLen < text.size() && (static_cast<unsigned char>(text[i + nLen]) & 0xC0) == 0x80)
            ++nLen;
        const std::string ch = text.substr(i, nLen);
        const size_t nCh = DisplayWidth(ch);
        // A character two columns wide is left out when one column remains, so the result can be
        // narrower than the limit.
        if (nWidth + nCh > nColumns)
            break;
        out += ch;
        nWidth += nCh;
        i += nLen;
    }
    return out;
}

} // namespace

CProgressBoard::CProgressBoard(FILE* pOut, std::vector<std::string> labels, PROGRESS_MODE eMode) : m_pOut(pOut)
{
    for (std::string& label : labels) {
        // Measured before the label is moved into its row.
        m_nLabelWidth = std::max(m_nLabelWidth, DisplayWidth(label));
        ROW row;
        row.strLabel = std::move(label);
        m_rows.push_back(std::move(row));
    }
    if (eMode == PROGRESS_AUTO) {
        // A board taller than the terminal cannot be redrawn in place: the cursor
        // cannot move above the top of the screen.
        const bool bTerminal = IsTerminal(pOut);
        unsigned nRows = 0;
        unsigned nColumns = 0;
        if (bTerminal)
            TerminalSize(pOut, &nRows, &nColumns);
        // Strictly fewer rows than the terminal has, because the cursor rests on the line below
        // the board: 24 rows hold a board of at most 23. Zero rows means the size is unknown, and
        // the board is assumed to fit.
        m_bLive = bTerminal && (nRows == 0 || m_rows.size() < nRows);
        // The last column stays free: 80 columns give 79.
        m_nColumns = nColumns > 1 ? nColumns - 1u : 0;
    } else {
        m_bLive = eMode == PROGRESS_LIVE;
    }
}

// Both forms have the same width, so statuses stay aligned: 2 for " [", 2 for "] " and 4 for the
// percentage make the 8 beside PROGRESS_WIDTH.
std::string CProgressBoard::BarText(const ROW& row) const
{
    // A unit that has not sent anything yet (or never will) shows no bar.
    if (row.nPercent < 0)
        return PadRight(row.strLabel, m_nLabelWidth) + std::string(PROGRESS_WIDTH + 8, ' ');
    const int nPercent = std::clamp(row.nPercent, 0, 100);
    // Rounds down, so the bar is full only at 100: 99 * 40 / 100 gives 39.
    const int nFilled = nPercent * PROGRESS_WIDTH / 100;
    std::string bar(static_cast<size_t>(nFilled), '#');
    bar.append(static_cast<size_t>(PROGRESS_WIDTH - nFilled), '.');
    char szPercent[8];
    std::snprintf(szPercent, sizeof(szPercent), "%3d%%", nPercent);
    return PadRight(row.strLabel, m_nLabelWidth) + " [" + bar + "] " + szPercent;
}

void CProgressBoard::Progress(size_t nRow, int nPercent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nRow >= m_rows.size())
        return;
    ROW& row = m_rows[nRow];
    if (nPercent == row.nPercent)
        return;
    // The first report always counts as a step. After that 12 to 19 prints nothing, 19 to 20
    // prints a line, and a jump over several steps prints one.
    const bool bNewStep = row.nPercent < 0 || nPercent / PROGRESS_STEP != row.nPercent / PROGRESS_STEP;
    row.nPercent = nPercent;
    if (m_bLive) {
        Redraw(false);
    } else if (bNewStep) {
        std::fprintf(m_pOut, "%s\n", BarText(row).c_str());
        std::fflush(m_pOut);
    }
}

void CProgressBoard::Status(size_t nRow, const std::string& text, bool bAnnounce)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nRow >= m_rows.size())
        return;
    ROW& row = m_rows[nRow];
    // A line break inside the status would add a screen row that the cursor movement does not
    // count.
    row.strStatus = OneLine(text);
    if (m_bLive) {
        // Forced, because no later update may come to show this status.
        Redraw(true);
    } else if (bAnnounce) {
        std::fprintf(m_pOut, "%s: %s\n", row.strLabel.c_str(), row.strStatus.c_str());
        std::fflush(m_pOut);
    }
}

void CProgressBoard::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bLive)
        Redraw(true);
}

void CProgressBoard::Redraw(bool bForce)
{
    const uint64_t qwNow = TickCountMs();
    if (!bForce && m_bDrawn && qwNow - m_qwLastDraw < PROGRESS_REDRAW_MS)
        return;
    m_qwLastDraw = qwNow;
    std::string out;
    // The first draw has nothing above it to overwrite. Later ones climb one line per row, as each
    // row ended with a line break.
    if (m_bDrawn) {
        char sz[32];
        std::snprintf(sz, sizeof(sz), CURSOR_UP, m_rows.size());
        out += sz;
    }
    for (const ROW& row : m_rows) {
        std::string line = BarText(row);
        if (!row.strStatus.empty())
            line += "  " + row.strStatus;
        out += CLEAR_LINE;
        out += CutToWidth(line, m_nColumns);
        out += '\n';
    }
    m_bDrawn = true;
    std::fputs(out.c_str(), m_pOut);
    std::fflush(m_pOut);
}
