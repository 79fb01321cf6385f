#pragma once

#include <string>

// The colours of the station's rows and verdict. Colour is never the only
// sign: the words say the same.
enum EColour {
  COLOUR_NONE,
  COLOUR_GREEN,   // upgraded
  COLOUR_RED,     // failed
  COLOUR_YELLOW,  // interrupted, or a terminal not answering
};

// strText between the code that colours it and the code that resets the
// colour after it; strText as it is for COLOUR_NONE or an empty text. The
// codes take no column on a terminal.
std::string Coloured(const std::string& strText, EColour eColour);

// Colour on a stream that is a terminal, unless NO_COLOR is set to a value
// that is not empty (as no-color.org has it).
bool WantsColour(bool bTerminal);
