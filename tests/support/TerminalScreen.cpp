#include "support/TerminalScreen.h"

std::vector<std::string> TerminalRows(const std::string& strBytes, size_t nColumns) {
  std::vector<std::string> rows(1);
  size_t nRow = 0, nColumn = 0;
  for (char c : strBytes) {
    if (c == '\r') {
      nColumn = 0;
    } else if (c == '\n') {
      nColumn = 0;
      if (++nRow == rows.size()) rows.emplace_back();
    } else if (c == '\b') {
      if (nColumn > 0) --nColumn;
    } else {
      if (nColumn == nColumns) {
        nColumn = 0;
        if (++nRow == rows.size()) rows.emplace_back();
      }
      std::string& strRow = rows[nRow];
      if (strRow.size() <= nColumn) strRow.resize(nColumn + 1, ' ');
      strRow[nColumn++] = c;
    }
  }
  for (std::string& strRow : rows) strRow.erase(strRow.find_last_not_of(' ') + 1);
  return rows;
}
