#include "platform/JournalStream.h"

// No system journal reads standard error's lines on Windows.
bool IsJournalStream(FILE*) { return false; }
