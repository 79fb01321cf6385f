// The transfer's progress as a person sees it on a terminal: one line redrawn
// in place, while a pipe or BRIMLOAD_DOTS=1 keeps the plain dots.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/screen/ProgressLine.h"
#include "platform/ConsoleLines.h"
#include "platform/posix/PseudoTerminal.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"
#include "support/TerminalScreen.h"

namespace {

TEST(ProgressLine, FormatsPercentageBytesRateTimeLeftAndResends) {
  struct CRow {
    uint32_t nDone, nTotal;
    double dSeconds;
    uint32_t nResends;
    const char* pszExpected;
  };
  const CRow rows[] = {
      {0, 4096, 0.0, 0, "Sending fw.bin   0%  0.0 KiB of 4.0 KiB  0.0 KiB/s  --:-- left  0 resends"},
      {2048, 4096, 2.0, 1, "Sending fw.bin  50%  2.0 KiB of 4.0 KiB  1.0 KiB/s  0:02 left  1 resends"},
      {3 << 20, 4 << 20, 30.0, 0, "Sending fw.bin  75%  3.00 MiB of 4.00 MiB  102.4 KiB/s  0:10 left  0 resends"},
      {4096, 4096, 1.0, 2, "Sending fw.bin 100%  4.0 KiB of 4.0 KiB  4.0 KiB/s  0:00 left  2 resends"},
  };
  for (const CRow& row : rows) {
    const CProgressLine::CMoment moment{"Sending", "fw.bin", row.nDone, row.nTotal, row.dSeconds, row.nResends, ""};
    EXPECT_EQ(CProgressLine::Format(moment, 0), row.pszExpected);
  }
}

// On a narrower terminal the line still takes one row: the name is shortened
// from the left, then the rate, the bytes, the resends and the time left go,
// in that order, while the terminal's silence stays said.
TEST(ProgressLine, FitsTheTerminalsWidth) {
  struct CRow {
    size_t nWidth;
    bool bSilent;
    const char* pszExpected;
  };
  const CRow rows[] = {
      {0, true,
       "Sending releases/2024/kt7r/kernel.bin  50%  48.0 KiB of 96.0 KiB  12.0 KiB/s  0:04 left  3 resends  "
       "no answer, try 2 of 5"},
      {121, true,
       "Sending releases/2024/kt7r/kernel.bin  50%  48.0 KiB of 96.0 KiB  12.0 KiB/s  0:04 left  3 resends  "
       "no answer, try 2 of 5"},
      {119, true,
       "Sending ...ses/2024/kt7r/kernel.bin  50%  48.0 KiB of 96.0 KiB  12.0 KiB/s  0:04 left  3 resends  "
       "no answer, try 2 of 5"},
      {99, true, "Sending .../kt7r/kernel.bin  50%  48.0 KiB of 96.0 KiB  0:04 left  3 resends  no answer, try 2 of 5"},
      {79, false, "Sending ...024/kt7r/kernel.bin  50%  48.0 KiB of 96.0 KiB  0:04 left  3 resends"},
      {59, true, "Sending ...ernel.bin  50%  0:04 left  no answer, try 2 of 5"},
      {40, false, "Sending ...7r/kernel.bin  50%  0:04 left"},
      {30, true, "Sending ...t7r/kernel.bin  50%"},
      {20, false, "Sending ....bin  50%"},
      {10, false, "50%"},
  };
  for (const CRow& row : rows) {
    const CProgressLine::CMoment moment{"Sending", "releases/2024/kt7r/kernel.bin", 48 * 1024, 96 * 1024, 4.0, 3,
                                        row.bSilent ? "no answer, try 2 of 5" : ""};
    const std::string strLine = CProgressLine::Format(moment, row.nWidth);
    EXPECT_EQ(strLine, row.pszExpected) << "width " << row.nWidth;
    if (row.nWidth > 0) {
      EXPECT_LE(strLine.size(), row.nWidth);
    }
  }
}

// A terminal silent for a while: its rate would only fall and its time left
// only grow; the line says how long it has not answered instead, which goes
// after the bytes and the resends on a narrow terminal, before the note.
TEST(ProgressLine, SilentTerminalShowsHowLongInsteadOfRateAndTimeLeft) {
  CProgressLine::CMoment moment{"KT-7R-0001", "firmware", 48 * 1024, 96 * 1024, 9.0, 3, "no answer, try 2 of 5"};
  moment.nSilentSeconds = 5;
  const std::pair<size_t, const char*> rows[] = {
      {0, "KT-7R-0001 firmware  50%  48.0 KiB of 96.0 KiB  not answering for 5 s  3 resends  no answer, try 2 of 5"},
      {81, "KT-7R-0001 firmware  50%  not answering for 5 s  3 resends  no answer, try 2 of 5"},
      {79, "KT-7R-0001 firmware  50%  not answering for 5 s  no answer, try 2 of 5"},
      {69, "KT-7R-0001 firmware  50%  no answer, try 2 of 5"},
  };
  for (const auto& [nWidth, pszExpected] : rows)
    EXPECT_EQ(CProgressLine::Format(moment, nWidth), pszExpected) << nWidth;
  moment.nSilentSeconds = 0;
  EXPECT_NE(CProgressLine::Format(moment, 0).find("not answering for 0 s"), std::string::npos);
  moment.nSilentSeconds = -1;
  EXPECT_EQ(CProgressLine::Format(moment, 0),
            "KT-7R-0001 firmware  50%  48.0 KiB of 96.0 KiB  5.3 KiB/s  0:09 left  3 resends  no answer, try 2 of 5");
}

// A name is never cut inside a UTF-8 character, and a control character in it
// never moves the cursor.
TEST(ProgressLine, ShortenedNamesStayWholeCharactersOnOneRow) {
  const CProgressLine::CMoment moment{"Sending", "d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9\n2024.bin", 0, 100, 0, 0, ""};
  EXPECT_EQ(CProgressLine::Format(moment, 0).rfind("Sending d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9?2024.bin   0%", 0), 0u);
  // 13 bytes for the name: the ellipsis and 10 bytes, whose first would be the
  // second byte of the last "\xC3\xA9".
  EXPECT_EQ(CProgressLine::Format(moment, 49), "Sending ...?2024.bin   0%  --:-- left  0 resends");
  EXPECT_EQ(CProgressLine::WidthFor(100), 99u);
  EXPECT_EQ(CProgressLine::WidthFor(0), 79u) << "a terminal that tells no width is taken for 80 columns";
}

// A console whose status line and lines reach one file in the order written,
// as both reach a terminal.
class ConsoleOnOneTerminal : public testing::Test {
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

  // The bytes written so far.
  std::string Written() {
    std::fflush(m_pOut);
    std::fflush(m_pErr);
    std::string str;
    char ab[4096];
    for (ssize_t n; (n = pread(fileno(m_pOut), ab, sizeof ab, static_cast<off_t>(str.size()))) > 0;)
      str.append(ab, static_cast<size_t>(n));
    return str;
  }
  std::vector<std::string> Rows() { return TerminalRows(Written(), 80); }

  FILE* m_pOut = nullptr;
  FILE* m_pErr = nullptr;
};

TEST_F(ConsoleOnOneTerminal, LineWrittenWhileDrawnTakesARowOfItsOwnAndTheLineComesBack) {
  CConsoleLines console(m_pOut, m_pErr, true);
  console.DrawStatusLine("Sending fw.bin  40%  0:03 left", 79);
  console.WriteLine("brimload: a line during the transfer");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"brimload: a line during the transfer", "Sending fw.bin  40%  0:03 left"}));
  // Redrawn in place, shorter: nothing of the longer line stays.
  console.DrawStatusLine("Sending fw.bin  60%", 79);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"brimload: a line during the transfer", "Sending fw.bin  60%"}));
}

TEST_F(ConsoleOnOneTerminal, LineAfterTheTransferEndsTheLineWhichStays) {
  CConsoleLines console(m_pOut, m_pErr, true);
  console.DrawStatusLine("Time stamp   0%  no answer", 79);
  console.SettleStatusLine();
  console.WriteLine("brimload: note");
  // The next transfer's line starts on the row after the note.
  console.DrawStatusLine("Sending fw.bin 100%", 79);
  console.SettleStatusLine();
  console.WriteLine("brimload: summary");
  console.WriteLine("brimload: more");
  console.ReleaseStatusLine();
  std::fputs("\nSuccess !!!\n", m_pOut);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Time stamp   0%  no answer", "brimload: note", "Sending fw.bin 100%",
                                              "brimload: summary", "brimload: more", "", "Success !!!", ""}));
}

// Standard error elsewhere (a file, a pipe): its lines are the plain lines,
// and the status line is never ended or cleared for them.
TEST_F(ConsoleOnOneTerminal, LinesElsewhereLeaveTheStatusLineAlone) {
  FILE* pElsewhere = std::tmpfile();
  ASSERT_NE(pElsewhere, nullptr);
  CConsoleLines console(m_pOut, pElsewhere, false);
  console.DrawStatusLine("Sending fw.bin  40%", 79);
  console.WriteLine("brimload: a line");
  console.SettleStatusLine();
  console.WriteLine("brimload: another");
  console.WriteClosingLine("brimload: the last");
  EXPECT_EQ(Written(), "\rSending fw.bin  40%");
  std::rewind(pElsewhere);
  char sz[256] = {};
  EXPECT_EQ(std::string(sz, std::fread(sz, 1, sizeof sz - 1, pElsewhere)),
            "brimload: a line\nbrimload: another\n\nbrimload: the last\n");
  std::fclose(pElsewhere);
}

// A line that holds line ends (a file name's, an argument's) stays one line:
// they are shown as \n and \r.
TEST(ConsoleLines, ALineForAPersonIsOneLineWhateverItHolds) {
  FILE* pErr = std::tmpfile();
  ASSERT_NE(pErr, nullptr);
  WritePersonLine(pErr, "brimload: cannot read a\nb\r.bin: No such file or directory", LINE_FAILURE);
  WritePersonLine(pErr, "\n", LINE_NOTICE);
  WritePersonLine(pErr, "brimload: plain", LINE_NOTICE);
  std::rewind(pErr);
  char sz[256] = {};
  EXPECT_EQ(std::string(sz, std::fread(sz, 1, sizeof sz - 1, pErr)),
            "brimload: cannot read a\\nb\\r.bin: No such file or directory\n\\n\nbrimload: plain\n");
  std::fclose(pErr);
}

// The last line (an interrupt) leaves the status line above it, and nothing
// is drawn after it.
TEST_F(ConsoleOnOneTerminal, ClosingLineIsTheLast) {
  CConsoleLines console(m_pOut, m_pErr, true);
  console.DrawStatusLine("Sending fw.bin  40%", 79);
  console.WriteClosingLine("brimload: interrupted");
  console.DrawStatusLine("Sending fw.bin  50%", 79);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Sending fw.bin  40%", "brimload: interrupted", ""}));
}

// An interrupt's line while the transfer's thread is blocked drawing on a
// standard output that takes nothing (a stopped terminal): it is written on
// standard error all the same, after a bounded wait.
TEST(ConsoleLines, ClosingLineDoesNotWaitForAWriterBlockedOnStandardOutput) {
  int anPipe[2];
  ASSERT_EQ(pipe(anPipe), 0);
  FILE* pOut = fdopen(anPipe[1], "w");
  FILE* pErr = std::tmpfile();
  ASSERT_TRUE(pOut != nullptr && pErr != nullptr);
  CConsoleLines console(pOut, pErr, true);
  // More than the pipe holds: the drawing thread blocks with its turn held.
  const std::string strHuge(1 << 20, '#');
  std::thread drawer([&] { console.DrawStatusLine(strHuge, strHuge.size()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  console.WriteClosingLine("brimload: interrupted");
  std::rewind(pErr);
  char sz[64] = {};
  EXPECT_EQ(std::string(sz, std::fread(sz, 1, sizeof sz - 1, pErr)), "\nbrimload: interrupted\n");
  // Drained, the drawing ends; nothing more is drawn after the closing line.
  std::thread drain([&] {
    char ab[65536];
    while (read(anPipe[0], ab, sizeof ab) > 0) {
    }
  });
  drawer.join();
  console.DrawStatusLine("after", 79);
  std::fclose(pOut);
  drain.join();
  close(anPipe[0]);
  std::fclose(pErr);
}

// Lines from another thread while the transfer redraws: each takes a row of
// its own, whole, and the status line stays the last row.
TEST_F(ConsoleOnOneTerminal, LinesFromAnotherThreadNeverMixWithTheLine) {
  CConsoleLines console(m_pOut, m_pErr, true);
  constexpr int LINES = 200;
  std::thread writer([&console] {
    for (int i = 0; i < LINES; ++i) console.WriteLine(("brimload: line " + std::to_string(i)).c_str());
  });
  for (int i = 0; i < 2000; ++i) console.DrawStatusLine("Sending fw.bin " + std::to_string(i % 100) + "%", 79);
  writer.join();
  console.DrawStatusLine("Sending fw.bin 100%", 79);
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(LINES + 1));
  for (int i = 0; i < LINES; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)], "brimload: line " + std::to_string(i));
  EXPECT_EQ(rows.back(), "Sending fw.bin 100%");
}

class ProgressOnATerminal : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> firmware(24 * 1024);
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i * 7);
    m_folder.WriteFile("fw.bin", firmware);
    ASSERT_TRUE(m_pty.Create());
  }

  // brimload against a simulated terminal paced like a real line, its
  // standard output the pseudo-terminal (standard error too, when
  // bBothOnTerminal); returns what the terminal showed.
  std::string RunOnTerminal(const std::string& strEnvironment, const std::string& strFirmware = "fw.bin",
                            std::vector<std::string> faults = {}, bool bBothOnTerminal = false) {
    CProcessSpec simSpec;
    simSpec.m_strBinary = KT7R_SIM_BINARY;
    simSpec.m_arguments = {"--link", m_folder.PathOf("tty"), "--out", m_folder.PathOf("received.bin"),
                           "--count", "1", "--baud", "115200"};
    simSpec.m_arguments.insert(simSpec.m_arguments.end(), faults.begin(), faults.end());
    simSpec.m_bCloseStdin = false;
    CChildProcess sim;
    EXPECT_TRUE(sim.Start(simSpec));
    EXPECT_TRUE(sim.WaitForStdout("kt7r-sim: ready", 10000));

    CProcessSpec spec;
    spec.m_strBinary = "/bin/bash";
    spec.m_arguments = {"-c", strEnvironment + " exec \"$BRIMLOAD\" \"$FIRMWARE\" -COM3 >" + m_pty.SlavePath() +
                                  (bBothOnTerminal ? " 2>&1" : "")};
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"BRIMLOAD_COM3=" + m_folder.PathOf("tty"), "BRIMLOAD=" BRIMLOAD_BINARY,
                          "FIRMWARE=" + strFirmware};
    spec.m_strStdin = "\n";
    spec.m_nTimeoutMs = 30000;
    // The terminal is read while the program runs: its buffer is small.
    std::string strShown;
    std::atomic<bool> bEnded{false};
    std::thread reader([this, &strShown, &bEnded] {
      char ab[4096];
      for (;;) {
        const bool bLast = bEnded.load();
        pollfd fd{m_pty.MasterFd(), POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
          if (bLast) return;
          continue;
        }
        const ssize_t n = read(m_pty.MasterFd(), ab, sizeof ab);
        if (n > 0) strShown.append(ab, static_cast<size_t>(n));
      }
    });
    m_result = RunProcess(spec);
    bEnded = true;
    reader.join();
    EXPECT_EQ(m_result.m_nExitStatus, 0) << m_result.Describe();
    return strShown;
  }

  // Gives the terminal nColumns, as a person's window would.
  void SetColumns(unsigned short nColumns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = nColumns;
    ASSERT_EQ(ioctl(m_pty.MasterFd(), TIOCSWINSZ, &size), 0);
  }

  CTempFolder m_folder;
  CPseudoTerminal m_pty;
  CProcessResult m_result;
};

TEST_F(ProgressOnATerminal, OneLineRedrawnUpTo100PercentThenTheOutcome) {
  const std::string strShown = RunOnTerminal("");
  const std::string strStart = "\nStart to download file:fw.bin\nCom3 Port <115200, N, 8, 1, Hardware flow control on>\n";
  const std::string strEnd = "\nSuccess !!!\nHit <Enter> to continue.\n";
  ASSERT_EQ(strShown.rfind(strStart, 0), 0u) << strShown;
  ASSERT_GT(strShown.size(), strStart.size() + strEnd.size());
  EXPECT_EQ(strShown.substr(strShown.size() - strEnd.size()), strEnd);
  EXPECT_EQ(strShown.find('.', strStart.size()), strShown.find(".0 KiB")) << "no plain dots: " << strShown;

  // Every redraw of the firmware's line: percentages never fall and end at 100.
  const std::regex line("\rSending fw\\.bin +([0-9]+)%  [^\r\n]* of 24\\.0 KiB  [0-9.]+ KiB/s  [-0-9:]+ left  0 resends");
  std::vector<int> percentages;
  for (std::sregex_iterator it(strShown.begin(), strShown.end(), line), end; it != end; ++it)
    percentages.push_back(std::stoi((*it)[1]));
  ASSERT_GE(percentages.size(), 3u) << strShown;
  for (size_t i = 1; i < percentages.size(); ++i) EXPECT_LE(percentages[i - 1], percentages[i]);
  EXPECT_EQ(percentages.back(), 100);
  // About two seconds on the line at most ten redraws a second, and one at each end.
  EXPECT_LE(percentages.size(), 40u);
}

TEST_F(ProgressOnATerminal, DotsOnRequest) {
  const std::string strShown = RunOnTerminal("BRIMLOAD_DOTS=1");
  EXPECT_EQ(strShown, "\nStart to download file:fw.bin\nCom3 Port <115200, N, 8, 1, Hardware flow control on>\n" +
                          std::string(1 + 24, '.') + "\nSuccess !!!\nHit <Enter> to continue.\n");
}

// Standard output and error on one terminal of 60 columns, a long firmware
// path, a time-stamp request left unanswered and a block answered only on its
// third try: every line on standard error takes a row of its own, the progress
// line never takes more than one row, and it says which try is under way.
TEST_F(ProgressOnATerminal, LinesOnStandardErrorTakeRowsOfTheirOwnAndTheLineFitsTheWidth) {
  const std::string strFirmware = "releases/2024-05/kt7r/kernel-image-2.01.bin";
  m_folder.WriteFile(strFirmware, ReadWholeFile(m_folder.PathOf("fw.bin")));
  SetColumns(60);
  const std::string strShown = RunOnTerminal("", strFirmware, {"--no-request-answer", "--silent", "3:2"}, true);
  const std::vector<std::string> rows = TerminalRows(strShown, 60);

  auto rowStarting = [&rows](const std::string& strStart) {
    return std::find_if(rows.begin(), rows.end(), [&](const std::string& strRow) {
      return strRow.rfind(strStart, 0) == 0;
    });
  };
  const auto itTimeStamp = rowStarting("Time stamp   0%");
  const auto itNote = rowStarting("brimload: note: the terminal did not answer the time-stamp");
  const auto itSending = rowStarting("Sending ...");
  const auto itSummary = rowStarting("brimload: 24576 bytes in 24 blocks, 2 resends, ");
  const auto itSuccess = rowStarting("Success !!!");
  for (auto it : {itTimeStamp, itNote, itSending, itSummary, itSuccess}) ASSERT_NE(it, rows.end()) << strShown;
  EXPECT_TRUE(itTimeStamp < itNote && itNote < itSending && itSending < itSummary && itSummary < itSuccess)
      << strShown;
  EXPECT_NE(itTimeStamp->find("no answer"), std::string::npos) << *itTimeStamp;
  EXPECT_NE(itSending->find("100%"), std::string::npos) << *itSending;
  for (const std::string& strRow : rows) {
    EXPECT_TRUE(strRow.find("brimload:") == std::string::npos || strRow.rfind("brimload:", 0) == 0) << strRow;
    if (strRow.rfind("Sending", 0) == 0 || strRow.rfind("Time stamp", 0) == 0) {
      EXPECT_LE(strRow.size(), 59u) << strRow;
    }
  }
  // While the terminal kept silent the line said which try was under way.
  EXPECT_NE(strShown.find("no answer, try 2 of 5"), std::string::npos) << strShown;
  EXPECT_NE(strShown.find("no answer, try 3 of 5"), std::string::npos) << strShown;
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2], "Hit <Enter> to continue.");
  EXPECT_EQ(rows.back(), "");
}

}  // namespace
