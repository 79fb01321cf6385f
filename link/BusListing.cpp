// The bus watcher's listing: the KT-7R terminals among the HID interfaces,
// the new ones opened and described, the known ones taken as they are.

#include <algorithm>
#include <climits>
#include <cwchar>

#include "link/BusWatcher.h"
#include "platform/DeviceAccess.h"
#include "protocol/Timeouts.h"

namespace {

// The product text is at most this many bytes, the serial number at most this many units.
constexpr size_t DESC_PART_MAX = 256;
// Terminals opened at once by one listing (two descriptors each on hidraw);
// more found new at once are described in turns, each with its pause.
constexpr size_t LISTING_OPEN_MAX = 64;
// Passes of one listing while terminals come and go under it.
constexpr int LISTING_PASSES_MAX = 3;

// The product string in the multibyte text of the locale set at start-up.
// ASCII stays as it is; a character that the locale cannot express becomes
// '?'. The text ends before a character whose bytes would pass the limit, so
// no character is ever cut.
std::string NarrowProduct(const std::wstring& strProduct) {
  std::string strText;
  char szBytes[MB_LEN_MAX];
  for (wchar_t wc : strProduct) {
    if (wc == L'\0') break;
    std::mbstate_t state{};
    size_t n = std::wcrtomb(szBytes, wc, &state);
    if (n == static_cast<size_t>(-1)) {
      szBytes[0] = '?';
      n = 1;
    }
    if (strText.size() + n > DESC_PART_MAX) break;
    strText.append(szBytes, n);
  }
  return strText;
}

// The serial number narrowed unit by unit to the unit's low 8 bits. A unit
// whose low 8 bits are zero ends it, as a zero unit does: a zero byte cannot
// stand inside the 8-bit text.
std::string NarrowSerial(const std::wstring& strSerial) {
  std::string strText;
  for (size_t i = 0; i < strSerial.size() && i < DESC_PART_MAX; ++i) {
    const auto nByte = static_cast<uint8_t>(static_cast<uint32_t>(strSerial[i]) & 0xFFu);
    if (nByte == 0) break;
    strText.push_back(static_cast<char>(nByte));
  }
  return strText;
}

bool IsTerminal(const CHidInterface& item) {
  // The identifiers come with the enumeration, so other HID devices are never opened.
  return item.m_nVendorId == KT7R_VENDOR_ID && item.m_nProductId == KT7R_PRODUCT_ID;
}

}  // namespace

CBusListing CBusWatcher::List() {
  std::lock_guard lockListing(m_mutexListing);
  CBusListing listing;
  for (int nPass = 0; nPass < LISTING_PASSES_MAX; ++nPass)
    if (ListOnce(listing)) break;
  return listing;
}

bool CBusWatcher::ListOnce(CBusListing& listing) {
  listing = {};
  // Changes heard before the interfaces are listed are taken first: a
  // terminal swapped at a path then shows as the new plug-in it is.
  DrainChanges();
  uint64_t nEventsBefore;
  uint64_t nGenerationBefore;
  {
    std::lock_guard lock(m_mutexState);
    nEventsBefore = m_nEvents;
    nGenerationBefore = m_nGeneration;
  }
  const std::vector<CHidInterface> interfaces = m_bus.ListInterfaces();
  std::vector<CToDescribe> toDescribe;
  bool bGone;
  {
    std::lock_guard lock(m_mutexState);
    ReconcileLocked(interfaces, nEventsBefore);
    bGone = !m_gonePlugIns.empty();
    for (const CHidInterface& item : interfaces) {
      if (!IsTerminal(item)) continue;
      auto it = m_known.find(item.m_strPath);
      if (it != m_known.end() && !it->second.m_bDescribed)
        toDescribe.push_back({item.m_strPath, it->second.m_nPlugIn, nullptr, {}});
    }
  }
  if (bGone) WakeThread();

  std::vector<CTerminalInfo> described;
  std::vector<CUnopenedTerminal> unopened;
  for (size_t nFirst = 0; nFirst < toDescribe.size(); nFirst += LISTING_OPEN_MAX) {
    const size_t nEnd = std::min(toDescribe.size(), nFirst + LISTING_OPEN_MAX);
    std::vector<CToDescribe> batch(std::make_move_iterator(toDescribe.begin() + nFirst),
                                   std::make_move_iterator(toDescribe.begin() + nEnd));
    if (!Describe(batch, described, unopened)) break;
  }

  bool bWhole = true;
  std::lock_guard lock(m_mutexState);
  for (CTerminalInfo& info : described) {
    auto it = m_known.find(info.m_strPath);
    // Gone, or another plug-in by now, while it was being described: what
    // was read belongs to no terminal present.
    if (it == m_known.end() || it->second.m_nPlugIn != info.m_nPlugIn) {
      bWhole = false;
      continue;
    }
    it->second.m_info = std::move(info);
    it->second.m_bDescribed = true;
  }
  for (const CHidInterface& item : interfaces) {
    if (!IsTerminal(item)) continue;
    auto it = m_known.find(item.m_strPath);
    // The port as this listing found it, for a terminal described earlier too.
    if (it != m_known.end() && it->second.m_bDescribed) {
      listing.m_terminals.push_back(it->second.m_info);
      listing.m_terminals.back().m_strPort = item.m_strPort;
      continue;
    }
    auto itUnopened = std::find_if(unopened.begin(), unopened.end(),
                                   [&](const CUnopenedTerminal& terminal) { return terminal.m_strPath == item.m_strPath; });
    if (itUnopened != unopened.end()) {
      listing.m_unopened.push_back(*itUnopened);
      listing.m_unopened.back().m_strPort = item.m_strPort;
    } else
      bWhole = false;  // came, went or came again while this pass went on
  }
  // A change heard while this pass went on may not be in it: the generation
  // from before, so that a caller waiting for a change after it looks again.
  listing.m_nGeneration = m_nEvents == nEventsBefore ? m_nGeneration : nGenerationBefore;
  return bWhole;
}

bool CBusWatcher::Describe(std::vector<CToDescribe>& batch, std::vector<CTerminalInfo>& described,
                           std::vector<CUnopenedTerminal>& unopened) {
  bool bAnyOpen = false;
  for (CToDescribe& terminal : batch) {
    terminal.m_pDevice = m_bus.OpenPath(terminal.m_strPath, terminal.m_error);
    if (terminal.m_pDevice) {
      bAnyOpen = true;
    } else {
      // Not a terminal that can be used or numbered, but one a person must
      // hear about: without the udev rule every terminal is such a one.
      CUnopenedTerminal item;
      item.m_strPath = terminal.m_strPath;
      item.m_error = terminal.m_error;
      item.m_strReason = DescribeDeviceOpenError(terminal.m_strPath, terminal.m_error);
      unopened.push_back(std::move(item));
    }
  }
  // Once for the whole batch, never per terminal.
  if (bAnyOpen && !m_fnPause(m_stopping, TERMINAL_PAUSE_MS)) return false;
  for (CToDescribe& terminal : batch) {
    if (!terminal.m_pDevice) continue;
    CTerminalInfo info;
    info.m_strPath = terminal.m_strPath;
    info.m_nPlugIn = terminal.m_nPlugIn;
    std::wstring strText;
    if (terminal.m_pDevice->GetProductString(strText)) info.m_strDescription = NarrowProduct(strText);
    if (terminal.m_pDevice->GetSerialNumberString(strText)) {
      info.m_strSerial = NarrowSerial(strText);
      info.m_strDescription += '-';
      info.m_strDescription += info.m_strSerial;
    }
    terminal.m_pDevice.reset();
    described.push_back(std::move(info));
  }
  return true;
}
