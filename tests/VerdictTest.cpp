// The run's last word: how many terminals, how many upgraded, and each one
// not upgraded by name with why, by each terminal's last attempt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/screen/StationModel.h"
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
