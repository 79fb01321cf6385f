// One line of the upgrade log: valid JSON that reads back with every field
// and its type, the digests of the images and of what was sent as sha256sum
// computes them, the local time with its UTC offset, and text that is not
// UTF-8 kept from breaking the line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "app/record/UpgradeRecord.h"
#include "link/PortKinds.h"
#include "platform/Sha256.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

using nlohmann::json;

// The digest sha256sum gives, independently of the program's own library.
std::string Sha256Sum(const std::string& strPath) {
  CProcessSpec spec;
  spec.m_strBinary = "/usr/bin/sha256sum";
  spec.m_arguments = {strPath};
  const CProcessResult result = RunProcess(spec);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  // sha256sum prints the digest, a space and then the path, so the cut at the first space leaves
  // the hex digits alone.
  return result.m_strStdout.substr(0, result.m_strStdout.find(' '));
}

// Gives repeatable test data: the same count and seed yield the same bytes, so a failing digest
// can be reproduced. The unsigned arithmetic wraps modulo 2^32. Seed 1 steps to 1103527590, whose
// bits 16 to 23 make the first byte 198.
std::vector<uint8_t> Bytes(size_t nCount, uint32_t nSeed) {
  std::vector<uint8_t> bytes(nCount);
  for (uint8_t& b : bytes) {
    nSeed = nSeed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(nSeed >> 16);
  }
  return bytes;
}

// The offset must be numeric, so a trailing Z or fractions of a second do not match. The fixed
// width puts the offset's sign at index 19, which the time zone test relies on.
const std::regex ISO_LOCAL_TIME(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");

// The fields every line carries, whatever the port, with their JSON types.
void ExpectCommonFields(const json& line) {
  ASSERT_TRUE(line.is_object());
  for (const char* pszKey : {"start", "end", "version", "host", "station", "firmware", "outcome", "reason"}) {
    ASSERT_TRUE(line.contains(pszKey)) << pszKey;
    EXPECT_TRUE(line[pszKey].is_string()) << pszKey;
  }
  for (const char* pszKey : {"blocks", "resends"}) {
    ASSERT_TRUE(line.contains(pszKey)) << pszKey;
    EXPECT_TRUE(line[pszKey].is_number_unsigned()) << pszKey;
  }
  for (const char* pszKey : {"package", "time_stamp_answered"}) {
    ASSERT_TRUE(line.contains(pszKey)) << pszKey;
    EXPECT_TRUE(line[pszKey].is_boolean()) << pszKey;
  }
  ASSERT_TRUE(line.contains("port"));
  EXPECT_TRUE(line["port"].is_object());
  ASSERT_TRUE(line.contains("images"));
  EXPECT_TRUE(line["images"].is_array());
  ASSERT_TRUE(line.contains("sent"));
  EXPECT_TRUE(line["sent"]["size"].is_number_unsigned());
  EXPECT_TRUE(line["sent"]["sha256"].is_string());
  EXPECT_EQ(line.size(), 15u) << line.dump();
}

// With exceptions off, bad JSON parses to a discarded value. That is not an object, so
// ExpectCommonFields stops at its first check instead of the test ending in a throw.
json ParseLine(const std::string& strLine) {
  EXPECT_EQ(strLine.find('\n'), std::string::npos) << "a record is one line";
  EXPECT_TRUE(json::accept(strLine)) << strLine;
  return json::parse(strLine, nullptr, false);
}

TEST(UpgradeRecord, UsbPackageRecordReadsBackWithTheFilesDigests) {
  CTempFolder folder;
  // Sizes around the digest's 64 KiB reads and the hash's 64-byte blocks.
  const std::vector<std::pair<std::string, size_t>> images = {
      {"System1.bin", 65536}, {"System2.bin", 65537}, {"fw.bin", 63}};
  CUpgradeRecord record = BeginUpgradeRecord();
  record.m_nPortKind = PORT_USB;
  record.m_strDevice = "/dev/hidraw3";
  record.m_strDescription = "KT-7R-A0042";
  record.m_strSerial = "A0042";
  record.m_strFirmware = "fw.bin";
  record.m_bPackage = true;
  for (size_t i = 0; i < images.size(); ++i) {
    // The index as seed gives each image different contents, so digests attached to the wrong
    // image would show.
    const std::vector<uint8_t> bytes = Bytes(images[i].second, static_cast<uint32_t>(i));
    folder.WriteFile(images[i].first, bytes);
    CUpgradeFile image;
    image.m_strName = images[i].first;
    image.m_nSize = bytes.size();
    image.m_strSha256 = Sha256Hex(bytes.data(), bytes.size());
    record.m_images.push_back(image);
  }
  // 131200 is two 64 KiB pieces and 128 bytes more.
  const std::vector<uint8_t> package = Bytes(131200, 7);
  const std::string strPackage = folder.WriteFile("temp5424", package);
  record.m_sent.m_nSize = package.size();
  record.m_sent.m_strSha256 = Sha256Hex(package.data(), package.size());
  record.m_nBlocks = 129;
  record.m_nResends = 2;
  record.m_bTimeStampAnswered = true;
  EndUpgradeRecord(record, UPGRADE_SUCCESS, "");

  const json line = ParseLine(FormatUpgradeRecord(record));
  ExpectCommonFields(line);
  EXPECT_TRUE(std::regex_match(line["start"].get<std::string>(), ISO_LOCAL_TIME)) << line["start"];
  EXPECT_TRUE(std::regex_match(line["end"].get<std::string>(), ISO_LOCAL_TIME)) << line["end"];
  // Comparing as text follows time order because the fields have fixed widths, largest unit first,
  // and both times carry the same offset. Equal is allowed: the test can finish within one second.
  EXPECT_LE(line["start"].get<std::string>(), line["end"].get<std::string>());
  EXPECT_EQ(line["version"], "2.01");
  // Comparing the whole object also catches extra keys, such as a "com" number on a USB port; key
  // order and spacing do not matter.
  EXPECT_EQ(line["port"], json::parse(R"({"kind":"usb","description":"KT-7R-A0042","serial":"A0042",
                                           "device":"/dev/hidraw3"})"));
  EXPECT_EQ(line["firmware"], "fw.bin");
  EXPECT_EQ(line["package"], true);
  ASSERT_EQ(line["images"].size(), images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i].first);
    const json& image = line["images"][i];
    EXPECT_EQ(image.size(), 3u);
    EXPECT_EQ(image["name"], images[i].first);
    EXPECT_EQ(image["size"], images[i].second);
    // The record's digest came from Sha256Hex over the bytes in memory, while the expected one is
    // read from the file by another program, so a mistake in the hash cannot cancel itself out.
    EXPECT_EQ(image["sha256"], Sha256Sum(folder.PathOf(images[i].first)));
  }
  EXPECT_EQ(line["sent"]["size"], 131200u);
  EXPECT_EQ(line["sent"]["sha256"], Sha256Sum(strPackage));
  EXPECT_EQ(line["blocks"], 129u);
  EXPECT_EQ(line["resends"], 2u);
  EXPECT_EQ(line["time_stamp_answered"], true);
  EXPECT_EQ(line["outcome"], "success");
  EXPECT_EQ(line["reason"], "");
}

TEST(UpgradeRecord, SerialRecordNamesThePortAndTheReason) {
  CUpgradeRecord record = BeginUpgradeRecord();
  record.m_nPortKind = PORT_COM;
  record.m_nComPort = 3;
  record.m_strDevice = "/dev/ttyS2";
  record.m_strFirmware = "dir/fw.bin";
  EndUpgradeRecord(record, UPGRADE_OPEN_FAILED, "brimload: cannot open serial port /dev/ttyS2: Permission denied");
  const json line = ParseLine(FormatUpgradeRecord(record));
  ExpectCommonFields(line);
  EXPECT_EQ(line["port"], json::parse(R"({"kind":"com","com":3,"device":"/dev/ttyS2"})"));
  // What the test left unset still appears: an empty array rather than null, and a zero size with
  // an empty digest.
  EXPECT_EQ(line["package"], false);
  EXPECT_EQ(line["images"], json::array());
  EXPECT_EQ(line["sent"], json::parse(R"({"size":0,"sha256":""})"));
  EXPECT_EQ(line["outcome"], "open_failed");
  EXPECT_EQ(line["reason"], "brimload: cannot open serial port /dev/ttyS2: Permission denied");
}

TEST(UpgradeRecord, EveryOutcomeHasItsName) {
  const std::vector<std::pair<EUpgradeOutcome, const char*>> outcomes = {{UPGRADE_SUCCESS, "success"},
                                                                         {UPGRADE_FAILED, "failed"},
                                                                         {UPGRADE_OPEN_FAILED, "open_failed"},
                                                                         {UPGRADE_NOT_FOUND, "not_found"},
                                                                         {UPGRADE_INTERRUPTED, "interrupted"}};
  for (const auto& [eOutcome, pszName] : outcomes) {
    // Only the outcome is looked at, so the record skips BeginUpgradeRecord.
    CUpgradeRecord record;
    EndUpgradeRecord(record, eOutcome, "why");
    EXPECT_EQ(ParseLine(FormatUpgradeRecord(record))["outcome"], pszName);
  }
}

TEST(UpgradeRecord, TextThatIsNotUtf8StillMakesValidJson) {
  // Paths and USB descriptions are byte strings: Latin-1, cut sequences.
  CUpgradeRecord record = BeginUpgradeRecord();
  record.m_nPortKind = PORT_USB;
  // E9 opens a three-byte UTF-8 sequence, but a slash follows. Below, C3 opens a two-byte one that
  // the string's end cuts off, and FF and FE occur in no UTF-8 text.
  record.m_strFirmware = "caf\xE9/fw.bin";
  record.m_strDescription = "KT-7R-\xC3";
  record.m_strSerial = "\xFF\xFE";
  EndUpgradeRecord(record, UPGRADE_FAILED, "line one\nline \"two\"\t\x01");
  const json line = ParseLine(FormatUpgradeRecord(record));
  ExpectCommonFields(line);
  // EF BF BD is U+FFFD, the replacement character: it takes the place of the one bad byte, and the
  // slash after it survives.
  EXPECT_EQ(line["firmware"], "caf\xEF\xBF\xBD/fw.bin");
  // Control characters and quotes are valid UTF-8, so they must come back unchanged, escaped in
  // the line itself.
  EXPECT_EQ(line["reason"], "line one\nline \"two\"\t\x01");
}

TEST(UpgradeRecord, HostIsThisComputersName) {
  CProcessSpec spec;
  spec.m_strBinary = "/usr/bin/uname";
  spec.m_arguments = {"-n"};
  const CProcessResult result = RunProcess(spec);
  ASSERT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_EQ(BeginUpgradeRecord().m_strHost + "\n", result.m_strStdout);
  // A one-shot run is its host's station: every record of a shared log names one.
  EXPECT_EQ(BeginUpgradeRecord().m_strStation + "\n", result.m_strStdout);
}

// Runs with TZ set for the process, restoring it afterwards.
class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* pszZone) {
    const char* pszOld = std::getenv("TZ");
    // Unset and empty differ: an empty TZ means UTC, an unset one the system's own zone.
    m_bHadZone = pszOld != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (m_bHadZone) m_strOldZone = pszOld;
    setenv("TZ", pszZone, 1);
    tzset();
  }
  // Runs at the end of each loop pass, and also when a failed ASSERT returns from the test early.
  ~LocalTimeZone() {
    if (m_bHadZone)
      setenv("TZ", m_strOldZone.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it last read, so it has to be told to read TZ again.
    tzset();
  }

 private:
  bool m_bHadZone = false;
  std::string m_strOldZone;
};

TEST(UpgradeRecord, TimesCarryTheLocalOffsetAndNameTheSameInstant) {
  // POSIX zone strings count westward, the reverse of ISO offsets: "-5:30" lies east of UTC and is
  // written "+05:30". The half and three-quarter hours exercise the minutes.
  const std::vector<std::pair<const char*, const char*>> zones = {
      {"UTC0", "+00:00"}, {"<+0530>-5:30", "+05:30"}, {"<-0345>3:45", "-03:45"}, {"<+01>-1", "+01:00"}};
  for (const auto& [pszZone, pszOffset] : zones) {
    SCOPED_TRACE(pszZone);
    LocalTimeZone zone(pszZone);
    const std::time_t tBefore = std::time(nullptr);
    const std::string strStart = BeginUpgradeRecord().m_strStart;
    const std::time_t tAfter = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(strStart, ISO_LOCAL_TIME)) << strStart;
    EXPECT_EQ(strStart.substr(19), pszOffset);
    // The local time less its offset is the UTC instant it was taken at.
    std::tm tmLocal{};
    // struct tm counts years from 1900 and months from zero.
    tmLocal.tm_year = std::stoi(strStart.substr(0, 4)) - 1900;
    tmLocal.tm_mon = std::stoi(strStart.substr(5, 2)) - 1;
    tmLocal.tm_mday = std::stoi(strStart.substr(8, 2));
    tmLocal.tm_hour = std::stoi(strStart.substr(11, 2));
    tmLocal.tm_min = std::stoi(strStart.substr(14, 2));
    tmLocal.tm_sec = std::stoi(strStart.substr(17, 2));
    const int nSign = strStart[19] == '-' ? -1 : 1;
    // The sign covers the minutes too: "-03:45" is -(10800 + 2700) = -13500 seconds, not -10800 +
    // 2700.
    const long nOffset = nSign * (std::stol(strStart.substr(20, 2)) * 3600 + std::stol(strStart.substr(23, 2)) * 60);
    // timegm takes the fields as UTC whatever TZ says; mktime would apply the zone a second time.
    // With "-03:45", 12:00:00 less -13500 seconds is 15:45:00 UTC.
    const std::time_t tTaken = timegm(&tmLocal) - nOffset;
    EXPECT_GE(tTaken, tBefore);
    EXPECT_LE(tTaken, tAfter);
  }
}

}  // namespace
