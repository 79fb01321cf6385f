// The view that alone draws the station model: the journal in order, the
// rows of the upgrades under way redrawn in place on a terminal, and a screen
// that takes nothing, which stops the view and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/screen/BoardView.h"
#include "app/screen/Colour.h"
#include "app/model/StationModel.h"
#include "app/screen/Verdict.h"
#include "platform/ConsoleLines.h"
#include "platform/posix/PseudoTerminal.h"
#include "support/TerminalScreen.h"

namespace {

using namespace std::chrono_literals;
using CRows = std::vector<std::string>;

// A generous bound on what should take a moment: it catches a hang only.
constexpr auto HANG_BOUND = 20s;

// Polls until fnDone holds or the bound has passed; true when it held.
bool Eventually(const std::function<bool()>& fnDone) {
  const auto tGiveUp = std::chrono::steady_clock::now() + HANG_BOUND;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > tGiveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Everything that comes out of a descriptor (a pseudo-terminal's master, a
// pipe's read end), collected by a thread of its own while it runs.
class CCollector {
 public:
  explicit CCollector(int nFd) : m_nFd(nFd), m_hThread([this] { Collect(); }) {}
  ~CCollector() { Finish(); }
  // Reads what is left and stops.
  void Finish() {
    m_bStop = true;
    if (m_hThread.joinable()) m_hThread.join();
  }
  std::string Bytes() {
    std::lock_guard lock(m_mutex);
    return m_str;
  }

 private:
  void Collect() {
    for (;;) {
      pollfd pfd{m_nFd, POLLIN, 0};
      const int nReady = poll(&pfd, 1, 20);
      char ab[65536];
      const ssize_t n = nReady > 0 ? read(m_nFd, ab, sizeof ab) : 0;
      if (n > 0) {
        std::lock_guard lock(m_mutex);
        m_str.append(ab, static_cast<size_t>(n));
        continue;
      }
      if (m_bStop || (nReady > 0 && n == 0)) return;
    }
  }

  const int m_nFd;
  std::atomic<bool> m_bStop{false};
  std::mutex m_mutex;
  std::string m_str;
  std::thread m_hThread;
};

// A terminal screen that is one file: the view's standard output and
// standard error reach it in the order written, as on a terminal; its size is
// the test's to change.
class BoardViewOnScreen : public testing::Test {
 protected:
  void SetUp() override {
    m_pOut = std::tmpfile();
    ASSERT_NE(m_pOut, nullptr);
    m_pErr = fdopen(dup(fileno(m_pOut)), "w");
    ASSERT_NE(m_pErr, nullptr);
  }
  void TearDown() override {
    if (m_pErr != nullptr) std::fclose(m_pErr);
    if (m_pOut != nullptr) std::fclose(m_pOut);
  }

  CBoardView::CSettings Settings(bool bCountsRow = false) {
    CBoardView::CSettings settings;
    settings.m_pOut = m_pOut;
    settings.m_pErr = m_pErr;
    settings.m_bLive = true;
    settings.m_fnColumns = [this] { return m_nColumns.load(); };
    settings.m_fnLines = [this] { return m_nLines.load(); };
    settings.m_bCountsRow = bCountsRow;
    return settings;
  }
  // The bytes the view has written (it flushes each time).
  std::string Written() {
    std::string str;
    char ab[65536];
    for (ssize_t n; (n = pread(fileno(m_pOut), ab, sizeof ab, static_cast<off_t>(str.size()))) > 0;)
      str.append(ab, static_cast<size_t>(n));
    return str;
  }
  CRows Screen() { return TerminalRows(Written(), static_cast<size_t>(m_nColumns.load())); }
  // Waits until the screen is exactly expected; fails with the screen seen.
  void ExpectScreen(const CRows& expected) {
    CRows screen;
    EXPECT_TRUE(Eventually([&] { return (screen = Screen()) == expected; }))
        << testing::PrintToString(screen) << "\n  expected " << testing::PrintToString(expected);
  }

  FILE* m_pOut = nullptr;
  FILE* m_pErr = nullptr;
  std::atomic<int> m_nColumns{80};
  std::atomic<int> m_nLines{24};
};

TEST_F(BoardViewOnScreen, RowsAreRedrawnInPlaceBelowTheText) {
  CStationModel model;
  CBoardView view(model, Settings());
  ASSERT_TRUE(view.Start());
  EXPECT_TRUE(view.IsLive());
  const int nFirst = model.AddSlot("/dev/hidraw3", "1", "KT-7R-0001");
  const int nSecond = model.AddSlot("/dev/hidraw4", "2", "KT-7R-0002");
  model.Say(STREAM_OUTPUT, "Started: KT-7R-0001\nStarted: KT-7R-0002\n");
  ExpectScreen({"Started: KT-7R-0001", "Started: KT-7R-0002", "KT-7R-0001: opening", "KT-7R-0002: opening", ""});

  // Block after block, with text and lines on standard error between: each
  // row stays one row below the text, never repeated.
  model.StartTransfer(nFirst, SLOT_FIRMWARE, 4096);
  model.StartTransfer(nSecond, SLOT_TIME_STAMP, 17);
  for (uint32_t nDone = 256; nDone <= 4096; nDone += 256) {
    model.SetDone(nFirst, nDone);
    if (nDone == 1024) model.Say(STREAM_ERROR, "brimload: KT-7R-0002: a note");
    if (nDone == 2048) model.Say(STREAM_OUTPUT, "Plugged in: KT-7R-0003 at /dev/hidraw5\n");
    std::this_thread::sleep_for(15ms);
  }
  model.AddResend(nFirst);
  model.SetNote(nSecond, "no answer, try 2 of 5");
  const std::regex first("KT-7R-0001 firmware 100%  4\\.0 KiB of 4\\.0 KiB  .* left  1 resends");
  const std::regex second("KT-7R-0002 time stamp   0%  .*no answer, try 2 of 5");
  CRows screen;
  EXPECT_TRUE(Eventually([&] {
    screen = Screen();
    return screen.size() == 7 && std::regex_match(screen[4], first) && std::regex_match(screen[5], second);
  })) << testing::PrintToString(screen);
  EXPECT_EQ(CRows(screen.begin(), screen.begin() + 4),
            (CRows{"Started: KT-7R-0001", "Started: KT-7R-0002", "brimload: KT-7R-0002: a note",
                   "Plugged in: KT-7R-0003 at /dev/hidraw5"}));
  EXPECT_EQ(screen.back(), "");

  // A finished upgrade's row stays in its place with its end; the stop
  // leaves the board as it was last.
  model.Finish(nFirst, SLOT_UPGRADED, "");
  model.Say(STREAM_OUTPUT, "Upgraded: KT-7R-0001\n");
  EXPECT_TRUE(Eventually([&] {
    screen = Screen();
    return screen.size() == 8 && screen[4] == "Upgraded: KT-7R-0001" && screen[5] == "KT-7R-0001: upgraded - unplug" &&
           std::regex_match(screen[6], second);
  })) << testing::PrintToString(screen);
  view.Stop();
  const CRows stopped = Screen();
  ASSERT_EQ(stopped.size(), 8u) << testing::PrintToString(stopped);
  EXPECT_EQ(CRows(stopped.begin(), stopped.begin() + 6),
            (CRows{"Started: KT-7R-0001", "Started: KT-7R-0002", "brimload: KT-7R-0002: a note",
                   "Plugged in: KT-7R-0003 at /dev/hidraw5", "Upgraded: KT-7R-0001", "KT-7R-0001: upgraded - unplug"}));
  EXPECT_TRUE(std::regex_match(stopped[6], second)) << stopped[6];
  EXPECT_EQ(stopped[7], "") << "the cursor below the board";
}

// A window narrowed while rows of the old width are on it has wrapped each of
// them: they are erased whole and drawn again within the new width.
TEST_F(BoardViewOnScreen, NarrowedWindowIsRepaintedWhole) {
  CStationModel model;
  CBoardView view(model, Settings(true));
  ASSERT_TRUE(view.Start());
  model.Say(STREAM_OUTPUT, "Watching\n");
  const std::string strLong = "the terminal at the end of the second bench, row four";
  model.AddSlot("", "", strLong + " (A)");
  model.AddSlot("", "", strLong + " (B)");
  ExpectScreen(
      {"Watching", strLong + " (A): opening", strLong + " (B): opening", "Upgraded: 0  Failed: 0  Under way: 2", ""});

  // The window narrows: the terminal wraps what it shows at the new width
  // (the screen's rows as lines of 30 columns), and the view goes on from there.
  const std::string strBefore = Written();
  std::string strReflowed;
  for (const std::string& strRow : TerminalRows(strBefore, 80)) strReflowed += strRow + "\n";
  strReflowed.pop_back();
  m_nColumns = 30;
  model.Say(STREAM_OUTPUT, "Narrowed\n");
  const CRows narrowed = {
      "Watching", "Narrowed", strLong.substr(0, 29), strLong.substr(0, 29), "Upgraded: 0  Failed: 0  Under", ""};
  CRows screen;
  EXPECT_TRUE(Eventually([&] {
    return (screen = TerminalRows(strReflowed + Written().substr(strBefore.size()), 30)) == narrowed;
  })) << testing::PrintToString(screen);

  // Widened again, the rows take the room back: the narrow rows, a line each
  // now, are erased and drawn whole.
  m_nColumns = 100;
  const std::string strWide = "\x1b[3A\r\x1b[J" + strLong + " (A): opening\n" + strLong + " (B): opening\n" +
                              "Upgraded: 0  Failed: 0  Under way: 2\n";
  std::string strWritten;
  EXPECT_TRUE(Eventually([&] {
    strWritten = Written();
    return strWritten.size() >= strWide.size() &&
           strWritten.compare(strWritten.size() - strWide.size(), strWide.size(), strWide) == 0;
  })) << testing::PrintToString(strWritten.substr(strWritten.size() > 200 ? strWritten.size() - 200 : 0));
}

// More rows than the window has lines: the rows that fit, a row that tells
// how many more, and the counts; the rows that fit follow as the window
// changes, none left behind.
TEST_F(BoardViewOnScreen, MoreRowsThanLinesEndInAMoreRowAndLeaveNoneBehind) {
  m_nLines = 6;
  CStationModel model;
  CBoardView view(model, Settings(true));
  ASSERT_TRUE(view.Start());
  model.Say(STREAM_OUTPUT, "Station\n");
  std::vector<int> ids;
  for (int i = 0; i < 10; ++i)
    ids.push_back(model.AddSlot("/dev/hidraw" + std::to_string(i), std::to_string(i), "T" + std::to_string(i)));
  ExpectScreen({"Station", "T0: opening", "T1: opening", "T2: opening", "... 7 more",
                "Upgraded: 0  Failed: 0  Under way: 10", ""});

  for (int i = 0; i < 7; ++i) model.Finish(ids[static_cast<size_t>(i)], i % 2 == 0 ? SLOT_UPGRADED : SLOT_FAILED, "");
  ExpectScreen({"Station", "T0: upgraded - unplug", "T1: FAILED - replug to retry", "T2: upgraded - unplug",
                "... 7 more", "Upgraded: 4  Failed: 3  Under way: 3", ""});
  m_nLines = 4;
  model.Finish(ids[7], SLOT_INTERRUPTED, "");
  ExpectScreen({"Station", "T0: upgraded - unplug", "... 9 more", "Upgraded: 4  Failed: 4  Under way: 2", ""});

  // A window of two lines: the footer alone.
  m_nLines = 2;
  model.SetFooter({"Ctrl-C stops taking new terminals"});
  ExpectScreen({"Station", "Ctrl-C stops taking new terminals", ""});
  m_nLines = 24;
  ExpectScreen({"Station", "T0: upgraded - unplug", "T1: FAILED - replug to retry", "T2: upgraded - unplug",
                "T3: FAILED - replug to retry", "T4: upgraded - unplug", "T5: FAILED - replug to retry",
                "T6: upgraded - unplug", "T7: interrupted - upgrade again", "T8: opening", "T9: opening",
                "Ctrl-C stops taking new terminals", "Upgraded: 4  Failed: 4  Under way: 2", ""});
}

// Changes that come faster than the rows are drawn are not lost: once the
// interval has passed, the last rows and counts are drawn though nothing
// changes after.
TEST_F(BoardViewOnScreen, LastCountsOfABurstAreDrawn) {
  CStationModel model;
  CBoardView view(model, Settings(true));
  ASSERT_TRUE(view.Start());
  ExpectScreen({"Upgraded: 0  Failed: 0  Under way: 0", ""});
  for (int i = 0; i < 200; ++i)
    model.Finish(model.AddSlot("/dev/hidraw" + std::to_string(i % 4), std::to_string(i), "T" + std::to_string(i)),
                 i % 4 == 0 ? SLOT_FAILED : SLOT_UPGRADED, "");
  ExpectScreen({"T196: FAILED - replug to retry", "T197: upgraded - unplug", "T198: upgraded - unplug",
                "T199: upgraded - unplug", "Upgraded: 150  Failed: 50  Under way: 0", ""});
}

// The rows in colour only when asked, the words the same either way: the
// codes take no column, so a row is cut at the same place, and erasing the
// rows, also after the window narrows, takes away no line of text above them.
class BoardViewColour : public BoardViewOnScreen, public testing::WithParamInterface<bool> {};

TEST_P(BoardViewColour, OnlyWhenAskedAndTakingNoColumn) {
  const bool bColour = GetParam();
  m_nColumns = 40;
  CStationModel model;
  CBoardView::CSettings settings = Settings();
  settings.m_bColour = bColour;
  CBoardView view(model, std::move(settings));
  ASSERT_TRUE(view.Start());
  model.Say(STREAM_OUTPUT, "Watching\n");
  const int nFailed = model.AddSlot("/dev/hidraw2", "P02", "KT-7R-P02");
  const int nUpgraded = model.AddSlot("/dev/hidraw1", "P01", "KT-7R-P01");
  const int nInterrupted = model.AddSlot("/dev/hidraw3", "P03", "KT-7R-P03 on the second bench");
  model.AddSlot("/dev/hidraw4", "P04", "KT-7R-P04 at the far end of bench three");  // 48 columns opening
  model.Finish(nUpgraded, SLOT_UPGRADED, "");
  // Too long with its brief: the brief goes, what to do stays.
  model.Finish(nFailed, SLOT_FAILED, "the terminal refused the firmware", "refused the firmware");
  model.Finish(nInterrupted, SLOT_INTERRUPTED, "interrupted");
  const std::string strUpgraded = "KT-7R-P01: upgraded - unplug";
  const std::string strFailed = "KT-7R-P02: FAILED - replug to retry";
  const std::string strInterrupted = "KT-7R-P03 on the second bench: interrup";  // 39 columns: cut
  const std::string strOpening = "KT-7R-P04 at the far end of bench three";
  ExpectScreen({"Watching", strUpgraded, strFailed, strInterrupted, strOpening, ""});

  const std::string strBytes = Written();
  const std::vector<std::pair<std::string, const char*>> coloured = {
      {strUpgraded, "\x1b[32m"}, {strFailed, "\x1b[31m"}, {strInterrupted, "\x1b[33m"}};
  for (const auto& [strRow, pszCode] : coloured)
    EXPECT_EQ(strBytes.find(pszCode + strRow + "\x1b[0m\n") != std::string::npos, bColour) << strRow;
  EXPECT_NE(strBytes.find("\n" + strOpening + "\n"), std::string::npos) << "a row under way has no colour";
  EXPECT_EQ(std::regex_search(strBytes, std::regex("\x1b\\[[0-9;]*m")), bColour) << "a colour code";

  // Text said: the rows are erased and drawn again below it, the text above kept.
  model.Say(STREAM_OUTPUT, "Next\n");
  ExpectScreen({"Watching", "Next", strUpgraded, strFailed, strInterrupted, strOpening, ""});

  // The window narrows: the terminal wraps what it shows at the new width,
  // and the view erases exactly the lines its rows now take.
  const std::string strBefore = Written();
  std::string strReflowed;
  for (const std::string& strRow : TerminalRows(strBefore, 40)) strReflowed += strRow + "\n";
  strReflowed.pop_back();
  m_nColumns = 20;
  model.Say(STREAM_OUTPUT, "Narrowed\n");
  const CRows narrowed = {"Watching",
                          "Next",
                          "Narrowed",
                          strUpgraded.substr(0, 19),
                          strFailed.substr(0, 19),
                          strInterrupted.substr(0, 19),
                          strOpening.substr(0, 19),
                          ""};
  CRows screen;
  EXPECT_TRUE(Eventually([&] {
    return (screen = TerminalRows(strReflowed + Written().substr(strBefore.size()), 20)) == narrowed;
  })) << testing::PrintToString(screen);
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, BoardViewColour, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Colour" : "Plain"; });

// A transfer without a block accepted for longer than the view allows says
// how long the terminal has not answered, in yellow, instead of a rate that
// only falls and a time left that only grows; a block accepted ends it. A
// transfer whose every block is through waits for the terminal, silent.
TEST_F(BoardViewOnScreen, SilentTerminalsRowSaysHowLong) {
  m_nColumns = 120;
  CStationModel model;
  CBoardView::CSettings settings = Settings();
  settings.m_bColour = true;
  settings.m_silentAfter = std::chrono::milliseconds(1000);
  CBoardView view(model, std::move(settings));
  ASSERT_TRUE(view.Start());
  const int nId = model.AddSlot("/dev/hidraw1", "P01", "KT-7R-P01");
  model.StartTransfer(nId, SLOT_FIRMWARE, 4096);
  model.SetDone(nId, 1024);
  model.SetNote(nId, "no answer, try 2 of 5");
  // Past a second of silence (how far past, a loaded machine decides).
  const std::regex silent(
      "KT-7R-P01 firmware  25%  1\\.0 KiB of 4\\.0 KiB  not answering for [1-9][0-9]* s  0 resends  "
      "no answer, try 2 of 5");
  CRows screen;
  EXPECT_TRUE(Eventually([&] {
    screen = Screen();
    return screen.size() == 2 && std::regex_match(screen[0], silent);
  })) << testing::PrintToString(screen);
  EXPECT_NE(Written().find("\x1b[33mKT-7R-P01 firmware  25%  1.0 KiB of 4.0 KiB  not answering"), std::string::npos);
  const std::regex answering(
      "KT-7R-P01 firmware  25%  1\\.0 KiB of 4\\.0 KiB  [0-9.]+ KiB/s  [0-9]+:[0-9]{2} left  0 resends.*");
  EXPECT_TRUE(std::regex_search(Written(), answering)) << "before the silence, the rate and the time left";

  const size_t nBefore = Written().size();
  model.SetDone(nId, 2048);
  const std::regex again(
      "KT-7R-P01 firmware  50%  2\\.0 KiB of 4\\.0 KiB  [0-9.]+ KiB/s  [0-9]+:[0-9]{2} left  0 resends");
  EXPECT_TRUE(Eventually([&] { return std::regex_search(Written().substr(nBefore), again); }))
      << "a block accepted: the rate and the time left again";

  model.SetDone(nId, 4096);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  screen = Screen();
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(screen[0].rfind("KT-7R-P01 firmware 100%", 0), 0u) << screen[0];
  EXPECT_EQ(screen[0].find("not answering"), std::string::npos) << screen[0];
}

// The bell, when asked: once for a pass in which an upgrade failed, once when
// the upgrades under way fall to none; never otherwise, and never unasked.
TEST_F(BoardViewOnScreen, BellRingsOnAFailureAndWhenNoneIsLeftUnderWay) {
  for (const bool bBell : {false, true}) {
    SCOPED_TRACE(bBell ? "bell" : "no bell");
    const size_t nFrom = Written().size();
    auto bells = [&] {
      const std::string strBytes = Written().substr(nFrom);
      return std::count(strBytes.begin(), strBytes.end(), '\a');
    };
    CStationModel model;
    CBoardView::CSettings settings = Settings(true);
    settings.m_bBell = bBell;
    CBoardView view(model, std::move(settings));
    ASSERT_TRUE(view.Start());
    const int nFirst = model.AddSlot("/dev/hidraw0", "P00", "KT-7R-P00");
    const int nSecond = model.AddSlot("/dev/hidraw1", "P01", "KT-7R-P01");
    ASSERT_TRUE(Eventually([&] { return Written().find("Under way: 2", nFrom) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // an idle redraw
    EXPECT_EQ(bells(), 0) << "nothing failed or ended";

    model.Finish(nFirst, SLOT_FAILED, "no answer", "not answering");
    ASSERT_TRUE(Eventually([&] { return Written().find("Failed: 1  Under way: 1", nFrom) != std::string::npos; }));
    EXPECT_EQ(bells(), bBell ? 1 : 0) << "a failure";
    model.Finish(nSecond, SLOT_UPGRADED, "");
    ASSERT_TRUE(Eventually(
        [&] { return Written().find("Upgraded: 1  Failed: 1  Under way: 0", nFrom) != std::string::npos; }));
    EXPECT_EQ(bells(), bBell ? 2 : 0) << "none under way";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(bells(), bBell ? 2 : 0) << "an idle redraw rings nothing";

    // A failure that leaves none under way: one change, one bell.
    model.Finish(model.AddSlot("/dev/hidraw0", "P00", "KT-7R-P00"), SLOT_FAILED, "", "unplugged");
    ASSERT_TRUE(Eventually([&] { return Written().find("FAILED: unplugged", nFrom) != std::string::npos; }));
    view.Stop();
    EXPECT_EQ(bells(), bBell ? 3 : 0);
  }
}

// Colour on a terminal unless NO_COLOR is set and not empty.
TEST(BoardView, ColourIsWantedOnATerminalUnlessNoColourSaysOtherwise) {
  const char* pszSaved = std::getenv("NO_COLOR");
  const std::string strSaved = pszSaved != nullptr ? pszSaved : "";
  const std::vector<std::tuple<const char*, bool, bool>> cases = {
      {nullptr, true, true},   {"", true, true},  {"1", true, false},
      {"0", true, false},      {"1", false, false}, {nullptr, false, false},
  };
  for (const auto& [pszValue, bTerminal, bWanted] : cases) {
    if (pszValue == nullptr)
      unsetenv("NO_COLOR");
    else
      setenv("NO_COLOR", pszValue, 1);
    EXPECT_EQ(WantsColour(bTerminal), bWanted) << (pszValue ? pszValue : "(unset)") << " terminal " << bTerminal;
    EXPECT_EQ(CBoardView::StandardSettings(bTerminal).m_bColour, bWanted);
  }
  if (pszSaved != nullptr)
    setenv("NO_COLOR", strSaved.c_str(), 1);
  else
    unsetenv("NO_COLOR");
}

// A line on standard error through the console, from another thread, takes
// a row of its own above the rows, which come back after it.
TEST_F(BoardViewOnScreen, ConsoleLineClearsTheRowsAndTheyComeBack) {
  CConsoleLines console(m_pOut, m_pErr, true);
  CStationModel model;
  CBoardView::CSettings settings = Settings(true);
  settings.m_pConsole = &console;
  CBoardView view(model, std::move(settings));
  ASSERT_TRUE(view.Start());
  const int nId = model.AddSlot("", "", "KT-7R-0001");
  ExpectScreen({"KT-7R-0001: opening", "Upgraded: 0  Failed: 0  Under way: 1", ""});
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) console.WriteLine(("brimload: line " + std::to_string(i)).c_str());
  });
  for (uint32_t nDone = 0; nDone < 2000; ++nDone) {
    if (nDone == 0) model.StartTransfer(nId, SLOT_FIRMWARE, 2000);
    model.SetDone(nId, nDone);
  }
  writer.join();
  model.SetDone(nId, 2000);
  CRows expected;
  for (int i = 0; i < 20; ++i) expected.push_back("brimload: line " + std::to_string(i));
  CRows screen;
  EXPECT_TRUE(Eventually([&] {
    screen = Screen();
    return screen.size() == 23 && CRows(screen.begin(), screen.begin() + 20) == expected &&
           screen[20].rfind("KT-7R-0001 firmware 100%", 0) == 0 && screen[21] == "Upgraded: 0  Failed: 0  Under way: 1";
  })) << testing::PrintToString(screen);
  view.Stop();
  // Gone from the console with the view, its board left: a line now goes
  // below it and leaves it alone.
  console.WriteLine("brimload: after");
  screen = Screen();
  ASSERT_EQ(screen.size(), 24u) << testing::PrintToString(screen);
  EXPECT_EQ(CRows(screen.begin(), screen.begin() + 20), expected);
  EXPECT_EQ(screen[20].rfind("KT-7R-0001 firmware 100%", 0), 0u) << screen[20];
  EXPECT_EQ(screen[21], "Upgraded: 0  Failed: 0  Under way: 1");
  EXPECT_EQ(screen[22], "brimload: after");
  EXPECT_EQ(screen[23], "");
}

// Standard output a file or a pipe: exactly the texts said, in order, and the
// lines on standard error; no rows, no cursor movement.
TEST(BoardView, WithoutLiveRowsTheOutputIsExactlyTheTexts) {
  int anOut[2], anErr[2];
  ASSERT_EQ(pipe(anOut), 0);
  ASSERT_EQ(pipe(anErr), 0);
  FILE* pOut = fdopen(anOut[1], "w");
  FILE* pErr = fdopen(anErr[1], "w");
  ASSERT_TRUE(pOut != nullptr && pErr != nullptr);
  CCollector out(anOut[0]), err(anErr[0]);
  {
    CStationModel model;
    CBoardView::CSettings settings;
    settings.m_pOut = pOut;
    settings.m_pErr = pErr;
    settings.m_bCountsRow = true;
    // Asked for, they still take no part without live rows.
    settings.m_bColour = true;
    settings.m_bBell = true;
    CBoardView view(model, std::move(settings));
    ASSERT_TRUE(view.Start());
    EXPECT_FALSE(view.IsLive());
    model.Say(STREAM_OUTPUT, "USB Port:KT-7R-0001\n");
    model.Say(STREAM_OUTPUT, "....");
    model.Say(STREAM_ERROR, "brimload: KT-7R-0001: first");

    // Many threads at once, slots and texts.
    constexpr int THREADS = 6;
    constexpr int TEXTS = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&model, t] {
        for (int i = 0; i < TEXTS; ++i) {
          const int nId = model.AddSlot("", "", "T");
          model.StartTransfer(nId, SLOT_FIRMWARE, 10);
          model.SetDone(nId, 10);
          model.Say(STREAM_OUTPUT, "out " + std::to_string(t) + " " + std::to_string(i) + "\n");
          model.Say(STREAM_ERROR, "err " + std::to_string(t) + " " + std::to_string(i));
          model.Finish(nId, i % 7 == 0 ? SLOT_FAILED : SLOT_UPGRADED, "");
        }
      });
    for (std::thread& thread : threads) thread.join();
    model.Say(STREAM_OUTPUT, "\nCompleted!!!\n");
    view.Stop();
    std::fclose(pOut);
    std::fclose(pErr);

    out.Finish();
    err.Finish();
    const std::string strOut = out.Bytes();
    const std::string strErr = err.Bytes();
    // Each stream: the first texts as said, then every thread's in its order.
    for (const auto& [strStream, strHead, pszKind] :
         {std::tuple{strOut, std::string("USB Port:KT-7R-0001\n...."), "out"},
          std::tuple{strErr, std::string("brimload: KT-7R-0001: first\n"), "err"}}) {
      ASSERT_EQ(strStream.rfind(strHead, 0), 0u) << pszKind;
      std::map<int, int> next;
      size_t nAt = strHead.size();
      int nLines = 0;
      for (size_t nEnd; (nEnd = strStream.find('\n', nAt)) != std::string::npos; nAt = nEnd + 1) {
        const std::string strLine = strStream.substr(nAt, nEnd - nAt);
        int nThread = -1, nText = -1;
        if (std::sscanf(strLine.c_str(), (std::string(pszKind) + " %d %d").c_str(), &nThread, &nText) != 2) break;
        EXPECT_EQ(strLine, std::string(pszKind) + " " + std::to_string(nThread) + " " + std::to_string(nText));
        EXPECT_EQ(nText, next[nThread]++) << pszKind << " thread " << nThread;
        ++nLines;
      }
      EXPECT_EQ(nLines, THREADS * TEXTS) << pszKind;
      EXPECT_EQ(strStream.substr(nAt), std::string(pszKind) == "out" ? "\nCompleted!!!\n" : "") << pszKind;
    }
  }
  close(anOut[0]);
  close(anErr[0]);
}

// A pseudo-terminal for the view's output, its master read by the test.
class BoardViewOnPseudoTerminal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pty.Create());
    m_nSlaveFd = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(m_nSlaveFd, 0);
    m_pOut = fdopen(m_nSlaveFd, "w");
    m_pErr = fdopen(dup(m_nSlaveFd), "w");
    ASSERT_TRUE(m_pOut != nullptr && m_pErr != nullptr);
  }
  void TearDown() override {
    if (m_pErr != nullptr) std::fclose(m_pErr);
    if (m_pOut != nullptr) std::fclose(m_pOut);
  }
  CBoardView::CSettings Settings() {
    CBoardView::CSettings settings;
    settings.m_pOut = m_pOut;
    settings.m_pErr = m_pErr;
    settings.m_bLive = true;
    settings.m_fnColumns = [] { return 80; };
    settings.m_fnLines = [] { return 24; };
    settings.m_bCountsRow = true;
    return settings;
  }

  CPseudoTerminal m_pty;
  int m_nSlaveFd = -1;
  FILE* m_pOut = nullptr;
  FILE* m_pErr = nullptr;
};

// The rows go by port whatever the order the upgrades started in; a finished
// one keeps its place with its end and what to do, an unplugged one says so,
// and a terminal plugged in again takes its port's row. At the stop the board
// stays, and what is written after (the verdict) comes below it.
TEST_F(BoardViewOnPseudoTerminal, RowsKeepTheirPortsOrderAndFinalStates) {
  CCollector collector(m_pty.MasterFd());
  CStationModel model;
  CBoardView view(model, Settings());
  ASSERT_TRUE(view.Start());
  auto expectScreen = [&](const CRows& expected) {
    CRows screen;
    EXPECT_TRUE(Eventually([&] { return (screen = TerminalRows(collector.Bytes(), 80)) == expected; }))
        << testing::PrintToString(screen) << "\n  expected " << testing::PrintToString(expected);
  };
  const int n10 = model.AddSlot("/dev/hidraw10", "P10", "KT-7R-P10");
  const int n2 = model.AddSlot("/dev/hidraw2", "P02", "KT-7R-P02");
  const int n3 = model.AddSlot("/dev/hidraw3", "P03", "KT-7R-P03");
  model.Say(STREAM_OUTPUT, "Watching\n");
  expectScreen({"Watching", "KT-7R-P02: opening", "KT-7R-P03: opening", "KT-7R-P10: opening",
                "Upgraded: 0  Failed: 0  Under way: 3", ""});

  model.Finish(n3, SLOT_UPGRADED, "");
  model.Finish(n2, SLOT_FAILED, "the terminal refused the firmware", "refused the firmware");
  expectScreen({"Watching", "KT-7R-P02: FAILED: refused the firmware - replug to retry", "KT-7R-P03: upgraded - unplug",
                "KT-7R-P10: opening", "Upgraded: 1  Failed: 1  Under way: 1", ""});
  model.MarkUnplugged("/dev/hidraw3");
  model.MarkUnplugged("/dev/hidraw2");
  expectScreen({"Watching", "KT-7R-P02: FAILED: refused the firmware, unplugged - plug in to retry",
                "KT-7R-P03: upgraded, unplugged", "KT-7R-P10: opening", "Upgraded: 1  Failed: 1  Under way: 1", ""});

  // Plugged in again: its port's row starts over in its place.
  const int nAgain = model.AddSlot("/dev/hidraw2", "P02", "KT-7R-P02");
  model.Say(STREAM_ERROR, "brimload: KT-7R-P02: plugged in again");
  expectScreen({"Watching", "brimload: KT-7R-P02: plugged in again", "KT-7R-P02: opening",
                "KT-7R-P03: upgraded, unplugged", "KT-7R-P10: opening", "Upgraded: 1  Failed: 0  Under way: 2", ""});
  model.Finish(nAgain, SLOT_UPGRADED, "");
  model.Finish(n10, SLOT_INTERRUPTED, "interrupted");
  view.Stop();
  const std::string strVerdict = VerdictLine(model.TerminalOutcomes()) + "\n";
  std::fputs(strVerdict.c_str(), m_pErr);
  std::fflush(m_pErr);
  expectScreen({"Watching", "brimload: KT-7R-P02: plugged in again", "KT-7R-P02: upgraded - unplug",
                "KT-7R-P03: upgraded, unplugged", "KT-7R-P10: interrupted - upgrade again",
                "Upgraded: 2  Failed: 1  Under way: 0", "3 terminals: 2 upgraded, 1 FAILED: KT-7R-P10 (interrupted)",
                ""});
}

// Upgrade threads as a station has them: each upgrade a slot from opening to
// its end, with text and lines said on the way, a millisecond apart (faster
// than any terminal), until told to stop.
class CUpgradeThreads {
 public:
  CUpgradeThreads(CStationModel& model, int nThreads) {
    for (int t = 0; t < nThreads; ++t)
      m_threads.emplace_back([this, &model, t] {
        for (int i = 0; !m_bStop; ++i) {
          const int nId = model.AddSlot("/dev/hidraw" + std::to_string(t), std::to_string(i), "T" + std::to_string(t));
          model.StartTransfer(nId, SLOT_TIME_STAMP, 17);
          model.SetDone(nId, 17);
          model.StartTransfer(nId, SLOT_FIRMWARE, 8192);
          for (uint32_t nDone = 1024; nDone <= 8192; nDone += 1024) {
            if (nDone == 4096) model.SetNote(nId, "no answer, try 2 of 5");
            if (nDone == 5120) model.AddResend(nId);
            model.SetDone(nId, nDone);
          }
          model.Say(STREAM_OUTPUT, "thread " + std::to_string(t) + " upgrade " + std::to_string(i) + "\n");
          if (i % 8 == 0)
            model.Say(STREAM_ERROR, "brimload: thread " + std::to_string(t) + " note " + std::to_string(i));
          model.Finish(nId, i % 5 == 0 ? SLOT_FAILED : SLOT_UPGRADED, i % 5 == 0 ? "refused" : "");
          ++m_nUpdates;
          std::this_thread::sleep_for(1ms);
        }
      });
  }
  ~CUpgradeThreads() { Join(); }
  void Join() {
    m_bStop = true;
    for (std::thread& thread : m_threads)
      if (thread.joinable()) thread.join();
  }
  int Upgrades() const { return m_nUpdates.load(); }

 private:
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nUpdates{0};
  std::vector<std::thread> m_threads;
};

// Every line of the final screen is a whole line said, each thread's in its
// order, up to the board left below them: a row for each of the nPorts
// threads' ports and the counts row. Returns the upgrades' lines.
int ExpectOnlyWholeTextLines(const CRows& screen, size_t nPorts) {
  std::map<int, int> nextUpgrade;
  const std::regex upgrade("thread (\\d+) upgrade (\\d+)");
  const std::regex note("brimload: thread \\d+ note \\d+");
  const std::regex row(
      "T\\d+(: opening|: upgraded - unplug|: FAILED: refused - replug to retry| time stamp .*| firmware .*)");
  const std::regex counts("Upgraded: \\d+  Failed: \\d+  Under way: \\d+");
  EXPECT_EQ(screen.back(), "");
  // The board: the counts row, and above it a row per thread's port.
  size_t nBoard = screen.size() - 1;
  EXPECT_TRUE(nBoard > 0 && std::regex_match(screen[nBoard - 1], counts)) << "the board stays";
  if (nBoard > 0) --nBoard;
  while (nBoard > 0 && std::regex_match(screen[nBoard - 1], row)) --nBoard;
  EXPECT_EQ(screen.size() - 2 - nBoard, nPorts) << testing::PrintToString(screen);
  int nUpgrades = 0;
  for (size_t i = 0; i < nBoard; ++i) {
    std::smatch match;
    if (std::regex_match(screen[i], match, upgrade)) {
      const int nThread = std::stoi(match[1]);
      const int nUpgrade = std::stoi(match[2]);
      EXPECT_EQ(nUpgrade, nextUpgrade[nThread]++) << "thread " << nThread;
      ++nUpgrades;
    } else {
      EXPECT_TRUE(std::regex_match(screen[i], note)) << "row " << i << ": " << screen[i];
    }
  }
  return nUpgrades;
}

// Many threads update the model while the view draws it and while a stop
// ends it (run under ThreadSanitizer too).
TEST_F(BoardViewOnPseudoTerminal, ManyThreadsUpdateWhileTheViewDrawsAndStops) {
  CCollector screen(m_pty.MasterFd());
  CStationModel model;
  CBoardView view(model, Settings());
  ASSERT_TRUE(view.Start());
  CUpgradeThreads upgrades(model, 6);
  // Rows drawn again and again while the upgrades go on.
  EXPECT_TRUE(Eventually([&] {
    const std::string strBytes = screen.Bytes();
    size_t nErased = 0;
    for (size_t nAt = 0; (nAt = strBytes.find("\r\x1b[J", nAt)) != std::string::npos; ++nAt) ++nErased;
    return nErased >= 5 && upgrades.Upgrades() > 300;
  }));
  EXPECT_TRUE(view.StopWithin(std::chrono::duration_cast<std::chrono::milliseconds>(HANG_BOUND)))
      << "the screen takes everything";
  // The upgrades go on without a view.
  const int nAtStop = upgrades.Upgrades();
  EXPECT_TRUE(Eventually([&] { return upgrades.Upgrades() > nAtStop + 100; }));
  upgrades.Join();
  std::this_thread::sleep_for(50ms);
  screen.Finish();
  const std::string strBytes = screen.Bytes();
  ExpectOnlyWholeTextLines(TerminalRows(strBytes, 80), 6);
}

// A screen that takes nothing (output suspended, nobody reading): the view is
// blocked writing, the updates go on all the same, and a bounded stop returns
// in its time. Once the screen takes output again, everything said comes out.
TEST_F(BoardViewOnPseudoTerminal, PausedScreenStopsNeitherTheUpdatesNorABoundedStop) {
  ASSERT_EQ(tcflow(m_nSlaveFd, TCOOFF), 0);
  CStationModel model;
  CBoardView view(model, Settings());
  ASSERT_TRUE(view.Start());
  // More than a pseudo-terminal holds, should suspending it not be enough.
  std::string strFiller;
  for (int i = 0; i < 4096; ++i) strFiller += "brimload: thread 0 note " + std::to_string(100000 + i) + "\n";
  model.Say(STREAM_OUTPUT, strFiller);

  int nUpgrades = 0;
  {
    CUpgradeThreads upgrades(model, 4);
    EXPECT_TRUE(Eventually([&] { return upgrades.Upgrades() > 2000; })) << "the updates were held up";
    upgrades.Join();
    nUpgrades = upgrades.Upgrades();
  }
  pollfd pfd{m_pty.MasterFd(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the screen took output";

  const auto tStop = std::chrono::steady_clock::now();
  EXPECT_FALSE(view.StopWithin(300ms)) << "the view is blocked on the screen";
  EXPECT_LT(std::chrono::steady_clock::now() - tStop, 5s);

  // The screen takes output again: the stop finishes with all that was said.
  CCollector screen(m_pty.MasterFd());
  ASSERT_EQ(tcflow(m_nSlaveFd, TCOON), 0);
  view.Stop();
  std::this_thread::sleep_for(50ms);
  screen.Finish();
  const std::string strBytes = screen.Bytes();
  EXPECT_NE(strBytes.find(strFiller), std::string::npos) << "the filler came out whole";
  EXPECT_EQ(ExpectOnlyWholeTextLines(TerminalRows(strBytes, 80), 4), nUpgrades);
}

}  // namespace
