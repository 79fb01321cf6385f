#include "fuzz/ExpositionCheck.h"

#include <cstdlib>
#include <set>
#include <string_view>

#include "fuzz/Utf8.h"

namespace {

bool IsMetricNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsMetricNameChar(char c) { return IsMetricNameStart(c) || (c >= '0' && c <= '9'); }
bool IsLabelNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsLabelNameChar(char c) { return IsLabelNameStart(c) || (c >= '0' && c <= '9'); }

bool IsMetricName(std::string_view s) {
  if (s.empty() || !IsMetricNameStart(s[0])) return false;
  for (char c : s)
    if (!IsMetricNameChar(c)) return false;
  return true;
}

// A sample's value as Go's ParseFloat takes it, or one of the format's words.
bool IsValue(std::string_view s) {
  if (s == "+Inf" || s == "-Inf" || s == "Inf" || s == "NaN") return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t nDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++nDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++nDigits;
  }
  if (nDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t nExponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++nExponent;
    if (nExponent == 0) return false;
  }
  return i == s.size();
}

bool IsType(std::string_view s) {
  return s == "counter" || s == "gauge" || s == "histogram" || s == "summary" || s == "untyped";
}

// HELP text: any UTF-8 without a line end; only \\ and \n escapes.
bool IsHelpText(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != 'n')) return false;
    ++i;
  }
  return true;
}

struct CFamily {
  std::string m_strName;
  std::string m_strType;
  bool m_bHelp = false;
  bool m_bType = false;
  bool m_bSamples = false;
};

// Whether a sample's name belongs to the family.
bool BelongsTo(const std::string& strSample, const CFamily& family) {
  if (strSample == family.m_strName) return family.m_strType != "histogram";
  if (family.m_strType != "histogram" && family.m_strType != "summary") return false;
  for (const char* pszSuffix : {"_bucket", "_sum", "_count"}) {
    if (strSample == family.m_strName + pszSuffix) return family.m_strType == "histogram" || pszSuffix[1] != 'b';
  }
  return false;
}

// Takes "{name="value",...}" at s[i]; the labels in order into strLabels.
std::string TakeLabels(std::string_view s, size_t& i, std::string& strLabels, bool& bLe) {
  ++i;  // '{'
  std::set<std::string> names;
  for (;;) {
    if (i >= s.size()) return "labels not closed";
    if (s[i] == '}') {
      ++i;
      return std::string();
    }
    const size_t nStart = i;
    if (!IsLabelNameStart(s[i])) return "bad label name";
    while (i < s.size() && IsLabelNameChar(s[i])) ++i;
    const std::string strName(s.substr(nStart, i - nStart));
    if (!names.insert(strName).second) return "label " + strName + " twice";
    if (strName == "le") bLe = true;
    if (i >= s.size() || s[i] != '=') return "no '=' after label " + strName;
    ++i;
    if (i >= s.size() || s[i] != '"') return "label value of " + strName + " not quoted";
    ++i;
    std::string strValue;
    for (;;) {
      if (i >= s.size()) return "label value of " + strName + " not closed";
      const char c = s[i++];
      if (c == '"') break;
      if (c == '\\') {
        if (i >= s.size()) return "escape at the end";
        const char e = s[i++];
        if (e != '\\' && e != '"' && e != 'n') return std::string("escape \\") + e + " in label " + strName;
        strValue += e == 'n' ? '\n' : e;
        continue;
      }
      strValue += c;
    }
    if (!IsValidUtf8(strValue)) return "label value of " + strName + " is not UTF-8";
    strLabels += strName + "=" + strValue + '\x01';
    if (i < s.size() && s[i] == ',') ++i;
    else if (i < s.size() && s[i] != '}') return "no ',' between labels";
  }
}

std::string LineProblem(std::string_view line, CFamily& family, std::set<std::string>& declared,
                        std::set<std::string>& series) {
  if (line.empty()) return std::string();
  if (line[0] == '#') {
    if (line.substr(0, 7) != "# HELP " && line.substr(0, 7) != "# TYPE ") return std::string();  // a comment
    const bool bHelp = line[2] == 'H';
    std::string_view rest = line.substr(7);
    const size_t nSpace = rest.find(' ');
    const std::string strName(rest.substr(0, nSpace));
    const std::string_view text = nSpace == std::string_view::npos ? std::string_view() : rest.substr(nSpace + 1);
    if (!IsMetricName(strName)) return "bad metric name " + strName;
    if (strName != family.m_strName) {
      if (!declared.insert(strName).second) return "family " + strName + " declared again";
      family = CFamily{strName, "untyped"};
    }
    if (bHelp) {
      if (family.m_bHelp) return "second HELP for " + strName;
      if (!IsHelpText(text)) return "bad escape in HELP of " + strName;
      family.m_bHelp = true;
    } else {
      if (family.m_bType) return "second TYPE for " + strName;
      if (family.m_bSamples) return "TYPE after samples of " + strName;
      if (!IsType(text)) return "bad type " + std::string(text);
      family.m_strType = std::string(text);
      family.m_bType = true;
    }
    return std::string();
  }
  size_t i = 0;
  while (i < line.size() && IsMetricNameChar(line[i])) ++i;
  const std::string strName(line.substr(0, i));
  if (!IsMetricName(strName)) return "bad sample name";
  if (!BelongsTo(strName, family)) return "sample " + strName + " outside its family " + family.m_strName;
  family.m_bSamples = true;
  std::string strLabels;
  bool bLe = false;
  if (i < line.size() && line[i] == '{') {
    const std::string strProblem = TakeLabels(line, i, strLabels, bLe);
    if (!strProblem.empty()) return strProblem;
  }
  if (family.m_strType == "histogram" && strName == family.m_strName + "_bucket" && !bLe)
    return "bucket without le";
  if (!series.insert(strName + '\x02' + strLabels).second) return "series " + strName + " twice";
  if (i >= line.size() || line[i] != ' ') return "no value after " + strName;
  std::string_view value = line.substr(i + 1);
  const size_t nSpace = value.find(' ');
  if (nSpace != std::string_view::npos) {
    const std::string_view stamp = value.substr(nSpace + 1);
    if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos)
      return "bad time stamp";
    value = value.substr(0, nSpace);
  }
  if (!IsValue(value)) return "bad value " + std::string(value);
  return std::string();
}

}  // namespace

std::string ExpositionProblem(const std::string& strText) {
  if (!strText.empty() && strText.back() != '\n') return "the last line has no line end";
  CFamily family;
  std::set<std::string> declared;
  std::set<std::string> series;
  size_t nLine = 0;
  for (size_t nStart = 0; nStart < strText.size();) {
    const size_t nEnd = strText.find('\n', nStart);
    ++nLine;
    const std::string strProblem =
        LineProblem(std::string_view(strText).substr(nStart, nEnd - nStart), family, declared, series);
    if (!strProblem.empty()) return "line " + std::to_string(nLine) + ": " + strProblem;
    nStart = nEnd + 1;
  }
  return IsValidUtf8(strText) ? std::string() : "not UTF-8";
}
