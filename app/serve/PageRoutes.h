#pragma once

#include <string>
#include <string_view>

class CStationModel;
class CRecentRecords;
class CLogRecordReader;
struct CStationFacts;

// The station page's answers, by path: what a whole request (or one that
// could not be read) comes to, without the connection it came on.

enum EPageMethod { PAGE_METHOD_GET, PAGE_METHOD_HEAD, PAGE_METHOD_OTHER };

// What the page answers from.
struct CPageContent {
  const std::string* m_pState = nullptr;   // the state last published, as JSON
  CLogRecordReader* m_pLog = nullptr;      // null: the records come from m_pRecords
  const CRecentRecords* m_pRecords = nullptr;
  CStationModel* m_pModel = nullptr;
  const CStationFacts* m_pFacts = nullptr;
};

struct CPageAnswer {
  int m_nStatus = 200;
  const char* m_pszType = "text/plain";
  std::string m_strBody;
  bool m_bHead = false;  // the headers of what a GET gets, without the body
  bool m_bFeed = false;  // /events: the live feed starts instead of an answer
};

// bRead: the request arrived whole and well formed (else 400); bRefused: no
// live place is left for it (503). GET and HEAD only (405).
CPageAnswer AnswerPageRequest(bool bRead, bool bRefused, EPageMethod eMethod, std::string_view target,
                              const CPageContent& content);
