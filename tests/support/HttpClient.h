#pragma once

// Before Asio, which needs it.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// A client of the station's page on a plain socket of its own, so that a
// request can be as broken as a test needs; every wait bounded.
class CHttpClient {
 public:
  explicit CHttpClient(uint16_t nPort);
  bool IsConnected() const { return m_bConnected; }
  void Send(const std::string& strBytes);
  // Reads until fnDone holds for what arrived, the server closes, or the
  // time is over; true when fnDone held.
  bool ReadUntil(const std::function<bool(const std::string&)>& fnDone,
                 std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Everything until the server closes (or the time is over).
  std::string ReadAll(std::chrono::milliseconds wait = std::chrono::seconds(10));
  bool IsClosed() const { return m_bClosed; }
  const std::string& Received() const { return m_strReceived; }
  boost::asio::ip::tcp::socket& Socket() { return m_socket; }

 private:
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::socket m_socket;
  bool m_bConnected = false;
  bool m_bClosed = false;
  std::string m_strReceived;
};

struct CHttpReply {
  int m_nStatus = 0;      // 0: no reply
  std::string m_strHead;  // the status line and the fields
  std::string m_strBody;
  // A field's value, or empty.
  std::string Field(const std::string& strName) const;
};

CHttpReply ParseHttpReply(const std::string& strRaw);
// One request on a connection of its own, and the whole reply.
CHttpReply HttpExchange(uint16_t nPort, const std::string& strRequest);
// "GET /path HTTP/1.1" with a Host field.
std::string HttpRequest(const std::string& strTarget, const std::string& strMethod = "GET");
// The JSON of each state message a live feed has sent so far.
std::vector<nlohmann::json> FeedStates(const std::string& strFeed);
