#pragma once

#include <nlohmann/json.hpp>

#include "app/record/UpgradeRecord.h"

// A file of an upgrade as the log writes it: {"name", "size", "sha256"},
// without the name when bNamed is false. Shared by the log's records.
nlohmann::ordered_json UpgradeFileJson(const CUpgradeFile& file, bool bNamed);
