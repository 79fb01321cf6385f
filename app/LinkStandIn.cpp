// TEMPORARY: lets the program link until the link's own implementation is
// merged; delete this file then.
#include "link/TerminalLink.h"

CTerminalLink::CTerminalLink() : m_pBus(nullptr), m_pClock(nullptr) {}
CTerminalLink::~CTerminalLink() = default;
