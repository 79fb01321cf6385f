#pragma once

#include <string>

// Checks a text against Prometheus's text exposition format 0.0.4, as its
// scrapers parse it: "# HELP name text" and "# TYPE name type" at most once
// per family and before its samples, samples "name{label="value",...} value"
// of the family declared last (a histogram's _bucket with "le", _sum,
// _count), label values with only \\, \" and \n escapes, valid UTF-8
// throughout, no series twice, every line ended. Empty when it holds, else
// what is wrong and on which line.
std::string ExpositionProblem(const std::string& strText);
