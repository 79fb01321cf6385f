#pragma once

#include <mutex>
#include <vector>

class CTerminalLink;

// The links a stop signal closes: the one link of the one-after-another forms
// and each link of a parallel run while its upgrade lasts. Closing them all
// and a link leaving the set are serialised by one lock, so that a link is
// never closed by the signal once its owner has taken it out to destroy it.
class CLiveLinks {
 public:
  // Adds the link; once CloseAll has run, closes it at once instead, so that
  // a link added late is never left open after a stop.
  void Add(CTerminalLink& link);
  // Takes the link out; it may then be destroyed.
  void Remove(CTerminalLink& link);
  // Closes every link in the set, and every one added later.
  void CloseAll();

 private:
  std::mutex m_mutex;
  std::vector<CTerminalLink*> m_links;
  bool m_bClosed = false;
};

// The program's set, which the interrupt watch closes.
CLiveLinks& LiveLinks();

// Keeps a link in the program's set for as long as it lives.
class CLiveLinkScope {
 public:
  explicit CLiveLinkScope(CTerminalLink& link) : m_link(link) { LiveLinks().Add(link); }
  ~CLiveLinkScope() { LiveLinks().Remove(m_link); }
  CLiveLinkScope(const CLiveLinkScope&) = delete;
  CLiveLinkScope& operator=(const CLiveLinkScope&) = delete;

 private:
  CTerminalLink& m_link;
};
