#pragma once

#include <cstdio>

// True when the stream is the system journal's, as systemd names it to a
// service in JOURNAL_STREAM (the device and inode of the stream it gave):
// there a line may begin with its priority ("<3>"), which the journal reads
// and takes off. False elsewhere, and always on Windows.
bool IsJournalStream(FILE* pStream);
