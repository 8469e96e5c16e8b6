// SPDX-License-Identifier: MIT
// Reading a conformance report back, so tests can name the checks that
// failed and the details they gave.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ReportCheck {
  std::string name;
  bool ok = false;
  std::optional<std::string> detail;  // absent when the report has no "detail"
};

struct Report {
  bool parsed = false;     // the text was a JSON object
  std::string backend;
  long assertions = -1;
  long failed = -1;
  bool has_checks = false;
  std::vector<ReportCheck> checks;

  // name -> detail ("" when absent) of every check that did not hold.
  std::map<std::string, std::string> failures() const;
  // The check of that name, or nullptr.
  const ReportCheck *find(const std::string &name) const;
};

Report read_report(const char *json);
