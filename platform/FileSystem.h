#pragma once

// True when an entry of that name exists, a folder included. Never throws:
// a name that cannot be looked up counts as absent.
bool EntryExists(const char* pszPath);
