/*
 * Starts one upgrade thread per listed terminal, then joins the threads in list order and folds
 * their outcomes into one result. The threads share the board, and each outcome is read only after
 * its own join.
 */
#include "app/ParallelRun.h"

#include <memory>

#include "app/BoardUpgrade.h"
#include "app/InterruptWatch.h"
#include "app/TerminalBoard.h"
#include "app/TerminalUpgrade.h"
#include "link/TerminalLink.h"

bool UpgradeInParallel(CTerminalLink& listing, const CRunFirmware& firmware, const std::vector<CTerminalInfo>& terminals) {
  CTerminalBoard board(CTerminalBoard::WantsLiveRows());
  // Declared after the board: every upgrade, its thread joined, goes before it.
  std::vector<std::unique_ptr<CTerminalUpgrade>> upgrades;
  // An empty list gives false from the start, because the loops below only clear the flag.
  bool bEveryTerminalUpgraded = !terminals.empty();
  for (const CTerminalInfo& info : terminals) {
    auto pUpgrade = std::make_unique<CTerminalUpgrade>(listing.Bus(), firmware);
    CTerminalUpgrade& upgrade = *pUpgrade;
    // The lambda copies info but refers to the upgrade, whose heap address stays the same when its
    // pointer moves into the vector.
    if (!upgrade.Start([&upgrade, info, &board] { UpgradeOnBoard(upgrade, info, board, BOARD_TEXT_AS_ONE_AFTER_ANOTHER); })) {
      upgrade.RecordUsbPort(info.m_strPath, info.m_strDescription, info.m_strSerial);
      upgrade.Finish(UPGRADE_FAILED, "no thread could be started for its upgrade");
      bEveryTerminalUpgraded = false;
    }
    upgrades.push_back(std::move(pUpgrade));
  }
  for (std::unique_ptr<CTerminalUpgrade>& pUpgrade : upgrades) {
    pUpgrade->Join();
    if (pUpgrade->Outcome() != UPGRADE_SUCCESS) bEveryTerminalUpgraded = false;
  }
  return bEveryTerminalUpgraded;
}
