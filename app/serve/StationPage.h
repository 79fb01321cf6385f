#pragma once

#include <string>

// The station's page: one HTML document with its style and script, nothing
// fetched from elsewhere (a plant floor may have no other network).
const std::string& StationPageHtml();
