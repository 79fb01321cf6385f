/*
 * Replays a program's output on a small model of a screen: a list of rows and a cursor that
 * control characters and escape sequences move.
 */
#include "support/TerminalScreen.h"

std::vector<std::string> TerminalRows(const std::string& strBytes, size_t nColumns) {
  std::vector<std::string> rows(1);
  size_t nRow = 0, nColumn = 0;
  for (size_t i = 0; i < strBytes.size(); ++i) {
    const char c = strBytes[i];
    if (c == '\x1b' && i + 1 < strBytes.size() && strBytes[i + 1] == '[') {
      // A control sequence: its number (1 when none), then its letter.
      size_t nEnd = i + 2;
      size_t nCount = 0;
      // Of several numbers (a colour's "1;31"), the last.
      while (nEnd < strBytes.size() && ((strBytes[nEnd] >= '0' && strBytes[nEnd] <= '9') || strBytes[nEnd] == ';')) {
        // A semicolon starts the number again: "1;31" runs through 1, 0, 3 and ends as 31.
        nCount = strBytes[nEnd] == ';' ? 0 : nCount * 10 + static_cast<size_t>(strBytes[nEnd] - '0');
        ++nEnd;
      }
      // A sequence cut off by the end of the bytes shows nothing.
      if (nEnd == strBytes.size()) break;
      if (nCount == 0) nCount = 1;
      if (strBytes[nEnd] == 'A') {
        nRow = nRow > nCount ? nRow - nCount : 0;
      } else if (strBytes[nEnd] == 'J' || strBytes[nEnd] == 'K') {
        if (rows[nRow].size() > nColumn) rows[nRow].resize(nColumn);
        if (strBytes[nEnd] == 'J') rows.resize(nRow + 1);
      }
      i = nEnd;
    } else if (c == '\r') {
      nColumn = 0;
    } else if (c == '\n') {
      nColumn = 0;
      // After a move up, a line feed enters the row that is already there; a row is added only
      // below the last one.
      if (++nRow == rows.size()) rows.emplace_back();
    } else if (c == '\a') {
      // The bell rings and shows nothing.
    } else if (c == '\b') {
      if (nColumn > 0) --nColumn;
    } else {
      // The wrap waits for the next character: with 80 columns, 80 characters stay on one row and
      // the 81st opens another.
      if (nColumn == nColumns) {
        nColumn = 0;
        if (++nRow == rows.size()) rows.emplace_back();
      }
      std::string& strRow = rows[nRow];
      if (strRow.size() <= nColumn) strRow.resize(nColumn + 1, ' ');
      strRow[nColumn++] = c;
    }
  }
  // For a row of blanks find_last_not_of gives npos, and npos + 1 is 0, so the whole row is
  // erased.
  for (std::string& strRow : rows) strRow.erase(strRow.find_last_not_of(' ') + 1);
  return rows;
}
