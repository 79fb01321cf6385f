#include "app/LiveLinks.h"

#include <algorithm>

#include "link/TerminalLink.h"

void CLiveLinks::Add(CTerminalLink& link) {
  std::lock_guard lock(m_mutex);
  m_links.push_back(&link);
  if (m_bClosed) link.Close();
}

void CLiveLinks::Remove(CTerminalLink& link) {
  std::lock_guard lock(m_mutex);
  std::erase(m_links, &link);
}

void CLiveLinks::CloseAll() {
  std::lock_guard lock(m_mutex);
  m_bClosed = true;
  // Each Close is bounded: it wakes and joins the link's own threads.
  for (CTerminalLink* pLink : m_links) pLink->Close();
}

CLiveLinks& LiveLinks() {
  static CLiveLinks s_links;
  return s_links;
}
