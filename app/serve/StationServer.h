#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "app/serve/StationState.h"

class CStationModel;
class CRecentRecords;
class CLogRecordReader;

// The station's page on the local machine, one more view of the station
// model: the page at "/", the state as JSON at "/api/state" and as
// Server-Sent Events at "/events" (the whole state at once, then each change,
// at most ten a second), the station's records at "/api/records", its
// metrics for Prometheus at "/metrics". Read-only:
// GET and HEAD only.
// The station comes first: one network thread serves every client with
// asynchronous writes, and one publishing thread takes the model's state; no
// upgrade thread ever waits for either. Each client of the live feed holds at
// most one state waiting behind the one being written (a newer one takes its
// place: a client behind gets the newest whole state), and a client that
// takes nothing for the stall limit is dropped. A connection that is still
// sending its request holds no live place: those have a budget of their own,
// the oldest of them closed to admit a new one, and each has the request
// limit to send it whole. Stop ends it all within a second, whatever the
// clients do.
class CStationServer {
 public:
  struct CSettings {
    std::string m_strAddress = "127.0.0.1";
    uint16_t m_nPort = 0;  // 0: the system chooses
    // Live places: feeds and answers being written; a request beyond them is
    // answered 503 (as many of those at once again), and beyond those closed.
    size_t m_nMaxClients = 16;
    // Connections still sending their request; a new one closes the oldest.
    size_t m_nMaxWaiting = 64;
    std::chrono::milliseconds m_stallLimit{15000};
    std::chrono::milliseconds m_requestLimit{2000};  // for a request to arrive whole
    std::chrono::milliseconds m_interval{100};        // between two states published
    std::chrono::milliseconds m_keepAlive{15000};     // a comment on an idle feed
  };
  // What the page shows: the model (which outlives the serving), the
  // station's facts, its recent records, and its log when there is one.
  struct CSource {
    CStationModel* m_pModel = nullptr;
    CStationFacts m_facts;
    const CRecentRecords* m_pRecords = nullptr;
    std::string m_strLogPath;  // empty: the records come from m_pRecords
  };

  explicit CStationServer(CSettings settings);
  // Stop().
  ~CStationServer();
  CStationServer(const CStationServer&) = delete;
  CStationServer& operator=(const CStationServer&) = delete;

  // Takes the address and port, before anything else of the run: false with
  // the reason when they cannot be had. Nothing is served yet.
  bool Bind(std::string& strReason);
  uint16_t Port() const { return m_nPort; }
  // "http://127.0.0.1:8080/" (an IPv6 address in brackets).
  std::string Url() const;
  // Whether the bound address reaches only this machine.
  bool IsLoopback() const { return m_bLoopback; }

  // Serves the station from now on (once, after Bind); false with the reason
  // when a thread cannot be started.
  bool Serve(CSource source, std::string& strReason);
  // Publishes the station's last state (not running), lets the clients take
  // it for a moment, then closes every connection and joins the threads:
  // within a second. Idempotent.
  void Stop();

  // Connections open now, whatever their state (the tests' view of the limits).
  size_t Connections() const;

 private:
  class CHub;
  void Publish();

  const CSettings m_settings;
  std::unique_ptr<CHub> m_pHub;
  uint16_t m_nPort = 0;
  bool m_bLoopback = true;
  bool m_bUnspecified = false;
  std::thread m_network;
  std::thread m_publisher;
};
