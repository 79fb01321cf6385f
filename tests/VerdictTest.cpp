// The run's last word: how many terminals, how many upgraded, and each one
// not upgraded by name with why, by each terminal's last attempt.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/screen/NamedTerminals.h"
#include "app/model/StationModel.h"
#include "app/screen/Verdict.h"

namespace {

// Pins the wording of VerdictLine by comparing whole strings, so a change in punctuation, plural
// or order fails a test. Outcomes built by hand go straight into VerdictLine for the plain and the
// coloured text. The last test instead adds and finishes slots in a CStationModel and passes on
// what TerminalOutcomes makes of them, which covers the step from attempts to terminals.
CTerminalOutcome Outcome(const char* pszName, ESlotState eState, const char* pszBrief = "",
                         const char* pszReason = "") {
  CTerminalOutcome outcome;
  outcome.m_strName = pszName;
  // Filled even for an empty name, which gives "S-", so a case can show the serial standing in for
  // the name.
  outcome.m_strSerial = "S-" + std::string(pszName);
  outcome.m_strPath = "/dev/hidraw-" + std::string(pszName);
  outcome.m_eState = eState;
  outcome.m_strBrief = pszBrief;
  outcome.m_strReason = pszReason;
  return outcome;
}

// Each row is one list and its full line. A failed terminal with neither brief nor reason is named
// bare, while an interrupted one still gets "(interrupted)", as P08 shows beside P06, which
// carries that reason itself.
TEST(Verdict, NamesEachTerminalNotUpgraded) {
  struct CCase {
    const char* pszName;
    std::vector<CTerminalOutcome> outcomes;
    const char* pszExpected;
  };
  const CTerminalOutcome p1 = Outcome("KT-7R-P01", SLOT_UPGRADED);
  const std::vector<CCase> cases = {
      {"none found", {}, "no terminal was found: none was upgraded"},
      {"one upgraded", {p1}, "1 terminal: 1 upgraded"},
      {"all upgraded",
       {p1, Outcome("KT-7R-P02", SLOT_UPGRADED), Outcome("KT-7R-P04", SLOT_UPGRADED)},
       "3 terminals: 3 upgraded"},
      {"mixed, in the order given",
       {p1, Outcome("KT-7R-P03", SLOT_FAILED, "refused the firmware", "the terminal refused the firmware"),
        Outcome("KT-7R-P02", SLOT_UPGRADED), Outcome("KT-7R-P05", SLOT_FAILED, "not answering"),
        Outcome("KT-7R-P07", SLOT_FAILED, "unplugged")},
       "5 terminals: 2 upgraded, 3 FAILED: KT-7R-P03 (refused the firmware), KT-7R-P05 (not answering), "
       "KT-7R-P07 (unplugged)"},
      {"one failed alone",
       {Outcome("KT-7R-P03", SLOT_FAILED, "refused the firmware")},
       "1 terminal: 0 upgraded, 1 FAILED: KT-7R-P03 (refused the firmware)"},
      {"no brief: the reason; neither: the name alone",
       {Outcome("KT-7R-P03", SLOT_FAILED, "", "no answer from the terminal"), Outcome("KT-7R-P05", SLOT_FAILED)},
       "2 terminals: 0 upgraded, 2 FAILED: KT-7R-P03 (no answer from the terminal), KT-7R-P05"},
      {"interrupted counts as failed",
       {p1, Outcome("KT-7R-P06", SLOT_INTERRUPTED, "", "interrupted"), Outcome("KT-7R-P08", SLOT_INTERRUPTED)},
       "3 terminals: 1 upgraded, 2 FAILED: KT-7R-P06 (interrupted), KT-7R-P08 (interrupted)"},
      {"no name: the serial, else the path",
       {Outcome("", SLOT_FAILED, "not answering"),
        [] {
          // Outcome always sets a serial, so it has to be cleared here before the path,
          // "/dev/hidraw-", can be what names the terminal.
          CTerminalOutcome outcome = Outcome("", SLOT_FAILED, "unplugged");
          outcome.m_strSerial.clear();
          return outcome;
        }()},
       "2 terminals: 0 upgraded, 2 FAILED: S- (not answering), /dev/hidraw- (unplugged)"},
  };
  for (const CCase& c : cases) {
    EXPECT_EQ(VerdictLine(c.outcomes), c.pszExpected) << c.pszName;
    // Passing false must match leaving the argument out: colour is off by default.
    EXPECT_EQ(VerdictLine(c.outcomes, false), c.pszExpected) << c.pszName;
  }
}

// In colour the words stay: green for the upgraded, red for the failed part,
// each reset after; nothing green when none was upgraded.
TEST(Verdict, ColourSurroundsTheWordsAndChangesNone) {
  const std::vector<CTerminalOutcome> mixed = {Outcome("KT-7R-P01", SLOT_UPGRADED),
                                               Outcome("KT-7R-P03", SLOT_FAILED, "refused the firmware")};
  // The comma between the two parts stays outside both colours, and the red runs on through the
  // names and reasons.
  EXPECT_EQ(VerdictLine(mixed, true),
            "2 terminals: \x1b[32m1 upgraded\x1b[0m, \x1b[31m1 FAILED: KT-7R-P03 (refused the firmware)\x1b[0m");
  EXPECT_EQ(VerdictLine({Outcome("KT-7R-P01", SLOT_UPGRADED)}, true), "1 terminal: \x1b[32m1 upgraded\x1b[0m");
  EXPECT_EQ(VerdictLine({Outcome("KT-7R-P03", SLOT_FAILED)}, true),
            "1 terminal: 0 upgraded, \x1b[31m1 FAILED: KT-7R-P03\x1b[0m");
  // With no terminals there is nothing to colour, so both forms are equal.
  EXPECT_EQ(VerdictLine({}, true), VerdictLine({}));
}

// A shift's verdict names at most ten failed terminals, then how many more
// and where they are: in the log, else in the lines above. The counts stay
// whole; the colour still ends the line.
TEST(Verdict, NamesAtMostTenFailedThenWhereTheRestAre) {
  const std::string strLog = "/var/log/brimload/station.log";
  struct CCase {
    int nFailed;
    std::string strLogPath;
    const char* pszTail;  // what follows the tenth name
  };
  const std::vector<CCase> cases = {
      {0, "", ""},
      {0, strLog, ""},
      {10, "", ""},
      {10, strLog, ""},
      {11, "", ", and 1 more above"},
      {11, strLog, ", and 1 more: see /var/log/brimload/station.log"},
      {45, "", ", and 35 more above"},
      {45, strLog, ", and 35 more: see /var/log/brimload/station.log"},
  };
  for (const CCase& c : cases) {
    // Three upgraded among them, the first failed one after the first upgraded.
    std::vector<CTerminalOutcome> outcomes = {Outcome("KT-7R-U01", SLOT_UPGRADED)};
    std::vector<std::string> names;
    for (int n = 1; n <= c.nFailed; ++n) {
      char szName[32];
      std::snprintf(szName, sizeof szName, "KT-7R-F%02d", n);
      outcomes.push_back(Outcome(szName, n % 2 == 0 ? SLOT_INTERRUPTED : SLOT_FAILED, n % 2 == 0 ? "" : "unplugged"));
      if (n <= 10) names.push_back(std::string(szName) + (n % 2 == 0 ? " (interrupted)" : " (unplugged)"));
      if (n == 5) outcomes.push_back(Outcome("KT-7R-U02", SLOT_UPGRADED));
    }
    if (c.nFailed < 5) outcomes.push_back(Outcome("KT-7R-U02", SLOT_UPGRADED));
    outcomes.push_back(Outcome("KT-7R-U03", SLOT_UPGRADED));
    std::string strExpected = std::to_string(c.nFailed + 3) + " terminals: 3 upgraded";
    if (c.nFailed > 0) {
      strExpected += ", " + std::to_string(c.nFailed) + " FAILED: ";
      for (size_t n = 0; n < names.size(); ++n) strExpected += (n == 0 ? "" : ", ") + names[n];
      strExpected += c.pszTail;
    }
    const std::string strCase = std::to_string(c.nFailed) + (c.strLogPath.empty() ? " failed, no log" : " failed, a log");
    EXPECT_EQ(VerdictLine(outcomes, false, c.strLogPath), strExpected) << strCase;
    const std::string strColour = VerdictLine(outcomes, true, c.strLogPath);
    if (c.nFailed > 0) {
      EXPECT_EQ(strColour.substr(strColour.size() - std::string(c.pszTail).size() - 4), std::string(c.pszTail) + "\x1b[0m")
          << strCase;
    }
  }
}

// The stop's lists of terminals are held to ten the same way.
TEST(Verdict, NamedTerminalsHoldsAnyListToTen) {
  std::vector<std::string> names;
  for (int n = 1; n <= 12; ++n) names.push_back("T" + std::to_string(n));
  EXPECT_EQ(NamedTerminals({}, ""), "");
  EXPECT_EQ(NamedTerminals({"T1"}, "/l.log"), "T1");
  EXPECT_EQ(NamedTerminals(names, ""), "T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, and 2 more above");
  EXPECT_EQ(NamedTerminals(names, "/l.log"), "T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, and 2 more: see /l.log");
  // Those still under way at a stop are in no log yet, nor above.
  EXPECT_EQ(NamedTerminals(names), "T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, and 2 more");
  names.resize(10);
  EXPECT_EQ(NamedTerminals(names, "/l.log"), "T1, T2, T3, T4, T5, T6, T7, T8, T9, T10");
}

// The verdict of a model's terminals, each by its last attempt.
TEST(Verdict, OfAStationModelTakesEachTerminalsLastAttempt) {
  CStationModel model;
  model.Finish(model.AddSlot("/dev/hidraw2", "P01", "KT-7R-P01"), SLOT_FAILED, "no answer", "not answering");
  // The verdict shows the last argument, the brief, and not the "refused" before it.
  model.Finish(model.AddSlot("/dev/hidraw3", "P02", "KT-7R-P02"), SLOT_FAILED, "refused", "refused the firmware");
  // Same path, serial and name as the first slot: three attempts count as two terminals, and P01's
  // success replaces its failure.
  model.Finish(model.AddSlot("/dev/hidraw2", "P01", "KT-7R-P01"), SLOT_UPGRADED, "");
  EXPECT_EQ(VerdictLine(model.TerminalOutcomes()),
            "2 terminals: 1 upgraded, 1 FAILED: KT-7R-P02 (refused the firmware)");
}

}  // namespace
