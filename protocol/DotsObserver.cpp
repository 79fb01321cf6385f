/*
 * Shows progress on stdout; flushing makes each dot visible without a newline.
 */
#include <cstdio>

#include "protocol/TransferObserver.h"

void CDotsObserver::OnBlockWritten(bool) {
  std::fputc('.', stdout);
  std::fflush(stdout);
}
