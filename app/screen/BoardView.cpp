#include "app/screen/BoardView.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/screen/Colour.h"
#include "app/screen/ProgressLine.h"
#include "platform/Console.h"
#include "platform/ConsoleLines.h"

namespace {

using CClock = std::chrono::steady_clock;

// The rows are redrawn at most this often; the journal waits no longer.
constexpr auto DRAW_INTERVAL = std::chrono::milliseconds(100);
// With nothing changing the rows are still redrawn this often: the rate and
// the time left move on, the window may have been resized.
constexpr auto IDLE_REDRAW = std::chrono::milliseconds(500);
// How long a line on standard error waits for the rows to be erased, and
// how long they are held still for it at most.
constexpr auto GUARD_WAIT = std::chrono::milliseconds(500);
constexpr auto HOLD_LONGEST = std::chrono::seconds(5);

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Between what a row says and what to do about it (ASCII: every console shows it).
constexpr char ROW_DASH[] = " - ";

// The columns a row takes: one per character (a UTF-8 character takes one),
// none for a control sequence (a colour).
size_t ColumnsOf(const std::string& strRow) {
  size_t nColumns = 0;
  for (size_t i = 0; i < strRow.size(); ++i) {
    if (strRow[i] == '\x1b' && i + 1 < strRow.size() && strRow[i + 1] == '[') {
      i += 2;
      while (i < strRow.size() && !(strRow[i] >= '@' && strRow[i] <= '~')) ++i;
      continue;
    }
    if (!IsContinuationByte(strRow[i])) ++nColumns;
  }
  return nColumns;
}

// The row on one line of at most nWidth columns: control characters would
// move the cursor; cut never inside a UTF-8 character.
std::string Fitted(const std::string& strText, size_t nWidth) {
  std::string str;
  size_t nColumns = 0;
  for (char c : strText) {
    if (!IsContinuationByte(c)) {
      if (nColumns == nWidth) break;
      ++nColumns;
    }
    str.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  }
  return str;
}

// A finished upgrade's row: its end and what to do; narrow, the brief goes
// before what to do is cut.
std::string FinishedRow(const CSlot& slot, size_t nWidth) {
  std::string strEnd, strDo;
  std::string strBrief = slot.m_strBrief;
  if (slot.m_eState == SLOT_UPGRADED) {
    strEnd = slot.m_bUnplugged ? "upgraded, unplugged" : "upgraded";
    strDo = slot.m_bUnplugged ? "" : "unplug";
  } else if (slot.m_eState == SLOT_FAILED) {
    strEnd = "FAILED";
    // Unplugged by then, it is not said twice.
    if (slot.m_bUnplugged && strBrief != "unplugged") strBrief += strBrief.empty() ? "unplugged" : ", unplugged";
    strDo = slot.m_bUnplugged ? "plug in to retry" : "replug to retry";
  } else {
    strEnd = slot.m_bUnplugged ? "interrupted, unplugged" : "interrupted";
    strDo = "upgrade again";
    strBrief.clear();  // "interrupted" says it
  }
  auto compose = [&](bool bBrief) {
    std::string str = slot.m_strName + ": " + strEnd;
    if (bBrief && !strBrief.empty()) str += ": " + strBrief;
    if (!strDo.empty()) str += ROW_DASH + strDo;
    return str;
  };
  const std::string strFull = compose(true);
  return Fitted(ColumnsOf(strFull) <= nWidth ? strFull : compose(false), nWidth);
}

EColour ColourOf(const CSlot& slot, bool bSilent) {
  switch (slot.m_eState) {
    case SLOT_UPGRADED: return COLOUR_GREEN;
    case SLOT_FAILED: return COLOUR_RED;
    case SLOT_INTERRUPTED: return COLOUR_YELLOW;
    default: return bSilent ? COLOUR_YELLOW : COLOUR_NONE;
  }
}

std::string SlotRow(const CSlot& slot, CClock::time_point tNow, size_t nWidth, const CBoardView::CSettings& settings) {
  std::string strRow;
  bool bSilent = false;
  if (CStationModel::IsFinished(slot.m_eState)) {
    strRow = FinishedRow(slot, nWidth);
  } else if (slot.m_eState == SLOT_OPENING) {
    strRow = Fitted(slot.m_strName + ": opening", nWidth);
  } else {
    CProgressLine::CMoment moment;
    moment.strLabel = slot.m_strName;
    moment.strName = slot.m_eState == SLOT_FIRMWARE ? "firmware" : "time stamp";
    moment.nDone = slot.m_nDone;
    moment.nTotal = slot.m_nTotal;
    moment.dSeconds = std::chrono::duration<double>(tNow - slot.m_tPhaseStart).count();
    moment.nResends = slot.m_nResends;
    moment.strNote = slot.m_strNote;
    const auto silence = tNow - slot.m_tProgress;
    bSilent = slot.m_nDone < slot.m_nTotal && silence > settings.m_silentAfter;
    if (bSilent)
      moment.nSilentSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(silence).count());
    strRow = Fitted(CProgressLine::Format(moment, nWidth), nWidth);
  }
  return settings.m_bColour ? Coloured(strRow, ColourOf(slot, bSilent)) : strRow;
}

}  // namespace

std::string CBoardView::CountsRow(const CTerminalCounts& counts) {
  return "Upgraded: " + std::to_string(counts.m_nUpgraded) +
         "  Failed: " + std::to_string(counts.m_nFailed + counts.m_nInterrupted) +
         "  Under way: " + std::to_string(counts.m_nUnderWay);
}

// The drawing thread's side, and the console's line guard. The thread alone
// writes; the other side only sets requests under m_mutex and waits for them
// a bounded time.
class CBoardView::CDrawing : public CLineGuard {
 public:
  CDrawing(CStationModel& model, CSettings settings) : m_model(model), m_settings(std::move(settings)) {}

  // Before the thread starts: from then on a line waits for the rows to go.
  void SetRunning(bool bRunning);
  void Run();
  void Clear() override;
  void Restore() override;
  void RequestStop();
  // True when the thread has ended within wait.
  bool WaitEnded(std::chrono::milliseconds wait);

 private:
  struct CRequests {
    bool m_bStop = false;
    bool m_bHold = false;
  };
  // What a pass draws: the model's state, the requests and the terminal's
  // size, read together. A request made after the snapshot bumps the version
  // past it, so that the next wait returns at once.
  struct CPass {
    CStationSnapshot m_snapshot;
    CRequests m_requests;
    int m_nColumns = 0;
    int m_nLines = 0;
  };
  CPass TakePass(uint64_t nJournalFrom);
  // Until the rate limit's time has passed, or a request comes.
  void Pause(CClock::time_point tUntil);
  void Hold(int nColumns);

  std::vector<std::string> RowsFor(const CStationSnapshot& snapshot, size_t nWidth, int nLines) const;
  void EraseRows(std::string& strOut, int nColumns);
  void WriteOut(const std::string& strOut);
  void WriteJournal(const std::vector<CJournalEntry>& journal, int nColumns);
  // Draws the rows in place of those drawn, after a bell when bBell.
  void DrawRows(const std::vector<std::string>& rows, int nColumns, bool bBell);
  // True when the bell is due: an upgrade failed, or the upgrades under way
  // fell to none, since the last pass.
  bool Rings(const CStationSnapshot& snapshot);

  CStationModel& m_model;
  const CSettings m_settings;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  CRequests m_requests;     // under m_mutex
  bool m_bRunning = false;  // under m_mutex: the thread runs and can take a hold
  bool m_bHeld = false;     // under m_mutex: the rows are erased and held still
  bool m_bEnded = false;    // under m_mutex

  // The drawing thread's own.
  std::vector<std::string> m_drawn;  // the rows on the screen below the text
  int m_nDrawnColumns = 0;
  // The failed attempts, and the times the upgrades under way fell to none,
  // that the bell has told.
  int m_nFailedRung = 0;
  uint64_t m_nUnderWayEndedRung = 0;
};

void CBoardView::CDrawing::SetRunning(bool bRunning) {
  std::lock_guard lock(m_mutex);
  m_bRunning = bRunning;
}

void CBoardView::CDrawing::Run() {
  uint64_t nJournal = 0;
  for (;;) {
    const CPass pass = TakePass(nJournal);
    if (pass.m_requests.m_bHold) {
      Hold(pass.m_nColumns);
      continue;
    }
    const bool bLast = pass.m_requests.m_bStop || pass.m_snapshot.m_bClosed;
    WriteJournal(pass.m_snapshot.m_journal, pass.m_nColumns);
    nJournal = pass.m_snapshot.m_nJournalEnd;
    m_model.DropJournal(nJournal);
    const CClock::time_point tDrawn = CClock::now();
    if (m_settings.m_bLive) {
      DrawRows(RowsFor(pass.m_snapshot, CProgressLine::WidthFor(pass.m_nColumns), pass.m_nLines), pass.m_nColumns,
               Rings(pass.m_snapshot));
      // The last board stays on the screen, the cursor below it.
      if (bLast) m_drawn.clear();
    }
    if (bLast) break;
    Pause(tDrawn + DRAW_INTERVAL);
    m_model.WaitForChange(pass.m_snapshot.m_nVersion,
                          std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_REDRAW));
  }
  std::lock_guard lock(m_mutex);
  m_bRunning = false;
  m_bEnded = true;
  m_cv.notify_all();
}

CBoardView::CDrawing::CPass CBoardView::CDrawing::TakePass(uint64_t nJournalFrom) {
  CPass pass;
  std::lock_guard lock(m_mutex);
  pass.m_snapshot = m_model.Snapshot(nJournalFrom, m_settings.m_bLive);
  pass.m_requests = m_requests;
  if (m_settings.m_bLive) {
    pass.m_nColumns = m_settings.m_fnColumns ? m_settings.m_fnColumns() : 0;
    pass.m_nLines = m_settings.m_fnLines ? m_settings.m_fnLines() : 0;
  }
  return pass;
}

void CBoardView::CDrawing::Pause(CClock::time_point tUntil) {
  std::unique_lock lock(m_mutex);
  m_cv.wait_until(lock, tUntil, [this] { return m_requests.m_bStop || m_requests.m_bHold; });
}

void CBoardView::CDrawing::Hold(int nColumns) {
  std::string strOut;
  EraseRows(strOut, nColumns);
  WriteOut(strOut);
  std::unique_lock lock(m_mutex);
  m_bHeld = true;
  m_cv.notify_all();
  // A writer of the line that never lets go does not stop the screen for good.
  m_cv.wait_for(lock, HOLD_LONGEST, [this] { return !m_requests.m_bHold; });
  m_requests.m_bHold = false;
  m_bHeld = false;
}

void CBoardView::CDrawing::Clear() {
  std::unique_lock lock(m_mutex);
  if (!m_bRunning) return;
  m_requests.m_bHold = true;
  m_cv.notify_all();
  m_model.Wake();
  // The thread may be blocked writing: then the line goes out all the same.
  m_cv.wait_for(lock, GUARD_WAIT, [this] { return m_bHeld || !m_bRunning; });
}

void CBoardView::CDrawing::Restore() {
  std::lock_guard lock(m_mutex);
  m_requests.m_bHold = false;
  m_cv.notify_all();
}

void CBoardView::CDrawing::RequestStop() {
  std::lock_guard lock(m_mutex);
  m_requests.m_bStop = true;
  m_cv.notify_all();
  m_model.Wake();
}

bool CBoardView::CDrawing::WaitEnded(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, wait, [this] { return m_bEnded; });
}

std::vector<std::string> CBoardView::CDrawing::RowsFor(const CStationSnapshot& snapshot, size_t nWidth,
                                                       int nLines) const {
  const CClock::time_point tNow = CClock::now();
  std::vector<std::string> slotRows;
  for (const CSlot& slot : snapshot.m_slots) slotRows.push_back(SlotRow(slot, tNow, nWidth, m_settings));
  std::vector<std::string> footer;
  for (const std::string& strRow : snapshot.m_footer) footer.push_back(Fitted(strRow, nWidth));
  if (m_settings.m_bCountsRow) footer.push_back(Fitted(CountsRow(snapshot.m_terminals), nWidth));

  // The cursor's line below the rows must stay in the window too, or rows
  // scrolled off the top could not be reached to erase them.
  const size_t nRoom = nLines > 0 ? static_cast<size_t>(nLines - 1) : slotRows.size() + footer.size();
  if (footer.size() > nRoom) footer.resize(nRoom);
  if (slotRows.size() + footer.size() > nRoom) {
    const size_t nShown = nRoom - footer.size();
    if (nShown == 0) {
      slotRows.clear();
    } else {
      const size_t nMore = slotRows.size() - (nShown - 1);
      slotRows.resize(nShown - 1);
      slotRows.push_back(Fitted("... " + std::to_string(nMore) + " more", nWidth));
    }
  }
  slotRows.insert(slotRows.end(), footer.begin(), footer.end());
  return slotRows;
}

void CBoardView::CDrawing::EraseRows(std::string& strOut, int nColumns) {
  if (m_drawn.empty()) return;
  // A window narrowed since that reflows its lines has wrapped each row onto
  // as many lines as it now takes.
  size_t nUp = 0;
  for (const std::string& strRow : m_drawn) {
    const size_t nRowColumns = ColumnsOf(strRow);
    nUp += nColumns > 0 && nRowColumns > static_cast<size_t>(nColumns)
               ? (nRowColumns + static_cast<size_t>(nColumns) - 1) / static_cast<size_t>(nColumns)
               : 1;
  }
  // Up to the first row, then everything below the cursor away.
  strOut += "\x1b[" + std::to_string(nUp) + "A\r\x1b[J";
  m_drawn.clear();
}

void CBoardView::CDrawing::WriteOut(const std::string& strOut) {
  if (strOut.empty()) return;
  std::fwrite(strOut.data(), 1, strOut.size(), m_settings.m_pOut);
  std::fflush(m_settings.m_pOut);
}

void CBoardView::CDrawing::WriteJournal(const std::vector<CJournalEntry>& journal, int nColumns) {
  std::string strOut;
  for (const CJournalEntry& entry : journal) {
    EraseRows(strOut, nColumns);
    if (entry.m_eStream == STREAM_OUTPUT) {
      strOut += entry.m_strText;
      // On a live screen the rows begin on a line of their own.
      if (m_settings.m_bLive && !strOut.empty() && strOut.back() != '\n') strOut += '\n';
      continue;
    }
    // Standard output first, so that both reach a shared terminal in order.
    WriteOut(strOut);
    strOut.clear();
    WritePersonLine(m_settings.m_pErr, entry.m_strText.c_str(), entry.m_ePriority);
  }
  WriteOut(strOut);
}

bool CBoardView::CDrawing::Rings(const CStationSnapshot& snapshot) {
  const bool bRings = snapshot.m_counts.m_nFailed > m_nFailedRung || snapshot.m_nUnderWayEnded > m_nUnderWayEndedRung;
  m_nFailedRung = snapshot.m_counts.m_nFailed;
  m_nUnderWayEndedRung = snapshot.m_nUnderWayEnded;
  return bRings && m_settings.m_bBell;
}

void CBoardView::CDrawing::DrawRows(const std::vector<std::string>& rows, int nColumns, bool bBell) {
  std::string strOut = bBell ? "\a" : "";
  if (rows != m_drawn || nColumns != m_nDrawnColumns) {
    EraseRows(strOut, nColumns);
    for (const std::string& strRow : rows) strOut.append(strRow).append("\n");
    m_drawn = rows;
    m_nDrawnColumns = nColumns;
  }
  WriteOut(strOut);
}

bool CBoardView::WantsLiveRows() {
  const char* pszDots = std::getenv("BRIMLOAD_DOTS");
  if (pszDots != nullptr && std::strcmp(pszDots, "1") == 0) return false;
  return IsStandardOutputTerminal() && EnableCursorControl();
}

CBoardView::CSettings CBoardView::StandardSettings(bool bLive) {
  CSettings settings;
  settings.m_pOut = stdout;
  settings.m_pErr = stderr;
  settings.m_bLive = bLive;
  settings.m_bColour = WantsColour(bLive);
  settings.m_fnColumns = StandardOutputColumns;
  settings.m_fnLines = StandardOutputLines;
  settings.m_pConsole = &CConsoleLines::Standard();
  return settings;
}

CBoardView::CBoardView(CStationModel& model, CSettings settings)
    : m_bLive(settings.m_bLive),
      m_pConsole(settings.m_pConsole),
      m_pDrawing(std::make_unique<CDrawing>(model, std::move(settings))) {}

CBoardView::~CBoardView() { Stop(); }

bool CBoardView::Start() {
  if (m_hThread.joinable()) return true;
  m_pDrawing->SetRunning(true);
  try {
    m_hThread = std::thread([pDrawing = m_pDrawing.get()] { pDrawing->Run(); });
  } catch (const std::system_error&) {
    m_pDrawing->SetRunning(false);
    return false;
  }
  if (m_bLive && m_pConsole != nullptr) {
    m_pConsole->SetLineGuard(m_pDrawing.get());
    m_bGuarding = true;
  }
  return true;
}

void CBoardView::Stop() {
  if (m_hThread.joinable()) {
    m_pDrawing->RequestStop();
    m_hThread.join();
  }
  LeaveConsole();
}

bool CBoardView::StopWithin(std::chrono::milliseconds wait) {
  if (m_hThread.joinable()) {
    m_pDrawing->RequestStop();
    if (!m_pDrawing->WaitEnded(wait)) return false;
    m_hThread.join();
  }
  LeaveConsole();
  return true;
}

void CBoardView::LeaveConsole() {
  if (!m_bGuarding) return;
  m_pConsole->SetLineGuard(nullptr);
  m_bGuarding = false;
}
