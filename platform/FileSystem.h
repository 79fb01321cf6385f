#pragma once

// True when an entry of that name exists, a folder included. Never throws:
// a name that cannot be looked up counts as absent.
bool EntryExists(const char* pszPath);

// True when the name is an existing folder (symbolic links followed).
bool IsFolder(const char* pszPath);

// Removes the file; false when it could not be removed.
bool RemoveFile(const char* pszPath);

// True when both names lead to one and the same existing file.
bool IsSameFile(const char* pszFirst, const char* pszSecond);
