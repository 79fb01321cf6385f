// Which listed terminal -USB #TEXT chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/upgrade/SerialNumberChoice.h"

namespace {

// Runs a table of terminal lists and search texts through ChooseBySerialNumber and compares the
// three parts of each answer. Terminal joins product and serial number with a dash in the second
// field, so a text such as 7R can be found there even when the serial number lacks it.
CTerminalInfo Terminal(const std::string& strProduct, const std::string& strSerial) {
  return {"/dev/hidraw", strProduct + "-" + strSerial, strSerial};
}

struct CChoiceCase {
  const char* m_pszName;
  std::vector<CTerminalInfo> m_terminals;
  std::string m_strText;
  // Position in m_terminals, or -1 both when several terminals fit and when none does; m_matches
  // tells the two apart.
  int m_nIndex;
  // Candidates in list order when the choice is ambiguous; empty when one terminal is chosen.
  std::vector<int> m_matches;
  // True only where several terminals have the whole text as serial number: A12 twice gives {0,
  // 1}, and A123 at index 2 is left out.
  bool m_bShared;
};

TEST(SerialNumberChoice, WholeSerialNumberFirstThenOneThatHoldsTheText) {
  // With an empty serial number, this entry can fit only through its product text.
  const CTerminalInfo noSerial{"/dev/hidraw", "KT-7R", ""};
  const std::vector<CChoiceCase> cases = {
      {"whole serial number beats a longer one that begins with it",
       {Terminal("KT-7R", "A1234"), Terminal("KT-7R", "A12")}, "A12", 1, {}, false},
      {"part of one serial number", {Terminal("KT-7R", "B7"), Terminal("KT-7R", "A1234")}, "A12", 1, {}, false},
      {"part of two serial numbers", {Terminal("KT-7R", "A1234"), Terminal("KT-7R", "A1299")}, "A12", -1, {0, 1},
       false},
      {"a part that only the product holds, on every terminal",
       {Terminal("KT-7R", "1"), Terminal("KT-7R", "2")}, "7R", -1, {0, 1}, false},
      {"a part that only the product holds, on the one terminal", {Terminal("KT-7R", "1")}, "7R", 0, {}, false},
      {"serial number shared by two", {Terminal("KT-7R", "A12"), Terminal("X", "A12"), Terminal("KT-7R", "A123")},
       "A12", -1, {0, 1}, true},
      {"letter case counts", {Terminal("KT-7R", "A12")}, "a12", -1, {}, false},
      {"whole serial number that every product holds too", {Terminal("KT-7R", "1"), Terminal("KT-7R", "7R")}, "7R", 1,
       {}, false},
      {"a terminal whose serial number cannot be read", {noSerial, Terminal("KT-7R", "A1")}, "7R", -1, {0, 1}, false},
      {"nothing fits", {Terminal("KT-7R", "1")}, "2", -1, {}, false},
      {"no terminals", {}, "1", -1, {}, false},
  };
  for (const CChoiceCase& c : cases) {
    const CSerialNumberChoice choice = ChooseBySerialNumber(c.m_terminals, c.m_strText);
    EXPECT_EQ(choice.m_nIndex, c.m_nIndex) << c.m_pszName;
    EXPECT_EQ(choice.m_matches, c.m_matches) << c.m_pszName;
    EXPECT_EQ(choice.m_bShared, c.m_bShared) << c.m_pszName;
  }
}

}  // namespace
