#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What a terminal of nColumns shows after the bytes: its rows from the first,
// trailing blanks dropped. A carriage return goes to the row's start, a line
// feed to the next row's start (as the terminal driver translates line ends),
// a backspace one column back, a bell nowhere; a character written past the
// last column goes to the next row's start. Of the control sequences,
// ESC [ n A moves n rows up, ESC [ K erases to the row's end and ESC [ J to
// the screen's; the others (a colour, ESC [ 31 m) show nothing.
std::vector<std::string> TerminalRows(const std::string& strBytes, size_t nColumns);
