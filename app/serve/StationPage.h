#pragma once

#include <string>

// The station's page: one HTML document with its styles and script inline
// (the plant floor has no network to fetch them from). The script follows
// the state at "events" (Server-Sent Events, a message "state" carrying the
// state's JSON) and draws a tile per slot, the counts, the firmware and the
// recent history; it reconnects by itself when the station restarts.
const std::string& StationPageHtml();
