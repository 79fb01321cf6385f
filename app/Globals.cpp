#include "app/Globals.h"

// All of the program's globals live in this one file, so that their order of
// construction is their order here: the link first, then the two strings;
// they are destroyed in the reverse order.
CTerminalLink g_link;
std::string g_strFolder, g_strKernelPath;
char g_szFileName[TEXT_BUFFER_SIZE];
char g_szPortText[TEXT_BUFFER_SIZE];
int32_t g_nComPort;
int32_t g_nPortKind;
int32_t g_bPackage;
