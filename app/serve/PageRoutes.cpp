#include "app/serve/PageRoutes.h"

#include <chrono>
#include <cstdint>

#include "app/model/StationModel.h"
#include "app/serve/RecordsApi.h"
#include "app/serve/StationMetrics.h"
#include "app/serve/StationPage.h"

CPageAnswer AnswerPageRequest(bool bRead, bool bRefused, EPageMethod eMethod, std::string_view target,
                              const CPageContent& content) {
  CPageAnswer answer;
  if (!bRead) {
    answer.m_nStatus = 400;
    answer.m_strBody = "Bad request\n";
    return answer;
  }
  answer.m_bHead = eMethod == PAGE_METHOD_HEAD;
  if (bRefused) {
    answer.m_nStatus = 503;
    answer.m_strBody = "Too many clients\n";
    return answer;
  }
  if (eMethod == PAGE_METHOD_OTHER) {
    answer.m_nStatus = 405;
    answer.m_strBody = "Method not allowed\n";
    return answer;
  }
  const size_t nQuery = target.find('?');
  const std::string_view path = target.substr(0, nQuery);
  const std::string_view query = nQuery == std::string_view::npos ? std::string_view() : target.substr(nQuery + 1);
  if (path == "/") {
    answer.m_pszType = "text/html; charset=utf-8";
    answer.m_strBody = StationPageHtml();
  } else if (path == "/api/state") {
    answer.m_pszType = "application/json";
    answer.m_strBody = *content.m_pState;
  } else if (path == "/api/records") {
    answer.m_pszType = "application/json";
    answer.m_strBody = RecordsResponse(query, content.m_pLog, *content.m_pRecords, answer.m_nStatus);
  } else if (path == "/events") {
    answer.m_bFeed = true;
  } else if (path == "/metrics") {
    // The model's state now, as the page's: a copy under its lock, no wait for an upgrade.
    answer.m_pszType = STATION_METRICS_CONTENT_TYPE;
    answer.m_strBody =
        StationMetricsText(content.m_pModel->Snapshot(UINT64_MAX), *content.m_pFacts, std::chrono::steady_clock::now());
  } else {
    answer.m_nStatus = 404;
    answer.m_strBody = "Not found\n";
  }
  return answer;
}
