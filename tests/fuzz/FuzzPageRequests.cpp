// The station page's requests in process: the fuzzer's bytes read by
// Boost.Beast's parser as the server reads them (the same limits, the bytes
// coming in pieces of the fuzzer's size), then the page's own routing and
// query parsing (AnswerPageRequest) over a station model, its facts, its
// records from memory or from a log.
//
// Properties: every request that arrives whole, or that the parser refuses,
// gets an answer (400 for one that cannot be read); only a request cut off
// by the end of the connection gets none; nothing throws out of the parser
// or the handler; each answer is one the page gives (200, 400, 404, 405, 503;
// the records' 400 with its error), and its body is the path's: the state's
// JSON, the records as JSON, valid Prometheus text, the page, or the feed.

#include <nlohmann/json.hpp>

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/model/StationModel.h"
#include "app/record/RecentRecords.h"
#include "app/serve/LogRecordReader.h"
#include "app/serve/PageRoutes.h"
#include "app/serve/StationMetrics.h"
#include "app/serve/StationState.h"
#include "fuzz/ExpositionCheck.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/ScratchFolder.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// As the server reads a request: a request line and fields, no body.
constexpr size_t REQUEST_LIMIT = 4096;

// The connection's bytes, in reads of at most m_nPiece bytes, then its end.
class CBytesStream {
 public:
  CBytesStream(const uint8_t* pData, size_t nSize, size_t nPiece) : m_pData(pData), m_nSize(nSize), m_nPiece(nPiece) {}
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& error) {
    error = {};
    if (m_nAt == m_nSize) {
      error = net::error::eof;
      return 0;
    }
    const size_t nWant = std::min(m_nPiece, m_nSize - m_nAt);
    const size_t nCopied = net::buffer_copy(buffers, net::const_buffer(m_pData + m_nAt, nWant));
    m_nAt += nCopied;
    return nCopied;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code error;
    const size_t n = read_some(buffers, error);
    if (error) throw beast::system_error(error);
    return n;
  }

 private:
  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nPiece;
  size_t m_nAt = 0;
};

struct CStation {
  CScratchFolder m_scratch{"page-requests"};
  CStationModel m_model;
  CRecentRecords m_records{8};
  CStationFacts m_facts;
  std::string m_strState;
  CLogRecordReader m_log{(m_scratch.Path() / "station.log").string()};
  CStation() {
    m_facts.m_strMode = "watch";
    m_facts.m_strStation = "line-3";
    m_facts.m_strHost = "bench";
    m_facts.m_strVersion = "2.01";
    m_facts.m_strFirmware = "fw.bin";
    m_facts.m_sent = {"fw.bin", 1234, std::string(64, 'a')};
    const int nUnderWay = m_model.AddSlot("1-1", "0042", "KT-7R-0042");
    m_model.StartTransfer(nUnderWay, SLOT_FIRMWARE, 50000);
    m_model.SetDone(nUnderWay, 4096);
    const int nFailed = m_model.AddSlot("1-2", "0043", "KT-7R-0043");
    m_model.Finish(nFailed, SLOT_FAILED, "the terminal refused the firmware", "refused the firmware");
    std::ofstream log(m_scratch.Path() / "station.log", std::ios::binary);
    for (int i = 1; i <= 12; ++i) {
      const std::string strLine = "{\"id\":" + std::to_string(i) + ",\"outcome\":\"success\",\"port\":{\"serial\":\"" +
                                  std::to_string(40 + i) + "\"}}";
      log << strLine << '\n';
      m_records.Add(strLine, static_cast<uint64_t>(i));
    }
    log << "{\"start\":\"an older version's line\"}\n";
    m_strState = StationStateJson(m_model.Snapshot(0), m_facts, m_records.Newest(20), true,
                                  std::chrono::steady_clock::now());
  }
};

bool IsJson(const std::string& strBody) { return nlohmann::json::accept(strBody); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CStation station;
  if (nSize == 0) return 0;
  const uint8_t nSetup = pData[0];
  const size_t nPiece = (nSetup & 0x3F) == 0 ? nSize : (nSetup & 0x3F);
  const bool bRefused = (nSetup & 0x40) != 0;
  const bool bFromLog = (nSetup & 0x80) != 0;

  CBytesStream stream(pData + 1, nSize - 1, nPiece);
  beast::flat_buffer buffer(REQUEST_LIMIT);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(REQUEST_LIMIT);
  parser.body_limit(0);
  beast::error_code error;
  try {
    http::read(stream, buffer, parser, error);
  } catch (const std::exception& exception) {
    FuzzCheckFailed("the parser throws nothing", __FILE__, __LINE__, exception.what());
  }
  // A connection that ends before its request is whole is closed, unanswered.
  if (error == http::error::end_of_stream || error == net::error::eof || error == http::error::partial_message)
    return 0;
  const auto& request = parser.get();
  const EPageMethod eMethod = request.method() == http::verb::get    ? PAGE_METHOD_GET
                              : request.method() == http::verb::head ? PAGE_METHOD_HEAD
                                                                     : PAGE_METHOD_OTHER;
  const CPageContent content{&station.m_strState, bFromLog ? &station.m_log : nullptr, &station.m_records,
                             &station.m_model, &station.m_facts};
  const std::string_view target(request.target().data(), request.target().size());
  CPageAnswer answer;
  try {
    answer = AnswerPageRequest(!error, bRefused, eMethod, target, content);
  } catch (const std::exception& exception) {
    FuzzCheckFailed("the handler throws nothing", __FILE__, __LINE__, exception.what());
  }

  const std::string_view path = target.substr(0, target.find('?'));
  if (error) {
    FUZZ_CHECK(answer.m_nStatus == 400 && !answer.m_bFeed);
    return 0;
  }
  if (bRefused) {
    FUZZ_CHECK(answer.m_nStatus == 503);
    return 0;
  }
  if (eMethod == PAGE_METHOD_OTHER) {
    FUZZ_CHECK(answer.m_nStatus == 405);
    return 0;
  }
  FUZZ_CHECK(answer.m_bHead == (eMethod == PAGE_METHOD_HEAD));
  if (path == "/events") {
    FUZZ_CHECK(answer.m_bFeed && answer.m_nStatus == 200);
  } else if (path == "/api/state") {
    FUZZ_CHECK(answer.m_nStatus == 200 && answer.m_strBody == station.m_strState && IsJson(answer.m_strBody));
  } else if (path == "/api/records") {
    FUZZ_CHECK_MSG(answer.m_nStatus == 200 || answer.m_nStatus == 400, answer.m_strBody);
    FUZZ_CHECK_MSG(IsJson(answer.m_strBody), answer.m_strBody);
    const nlohmann::json body = nlohmann::json::parse(answer.m_strBody);
    if (answer.m_nStatus == 400) {
      FUZZ_CHECK(body.contains("error") && body["error"].is_string());
    } else {
      uint64_t nLast = 0;
      for (const nlohmann::json& record : body["records"]) {
        FUZZ_CHECK(record["id"].get<uint64_t>() > nLast);
        nLast = record["id"].get<uint64_t>();
      }
    }
  } else if (path == "/metrics") {
    FUZZ_CHECK(answer.m_nStatus == 200);
    const std::string strProblem = ExpositionProblem(answer.m_strBody);
    FUZZ_CHECK_MSG(strProblem.empty(), strProblem);
  } else if (path == "/") {
    FUZZ_CHECK(answer.m_nStatus == 200 && answer.m_strBody.rfind("<!DOCTYPE html>", 0) == 0);
  } else {
    FUZZ_CHECK(answer.m_nStatus == 404 && !answer.m_bFeed);
  }
  return 0;
}
