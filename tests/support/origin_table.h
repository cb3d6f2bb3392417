// The loopback routes' answers by Origin, as tables: each row a request, with what it gets
// without an Origin, with an allowed one and with a foreign one; each row is asked with
// every Origin of origin_cases(). Also the headers an allowed Origin's answer carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app_lib::testing {

// What one class of Origin gets: status, body, and whether the cross-origin headers come.
struct OriginOutcome {
  int status;
  std::string body;
  bool cors;
};

struct OriginRow {
  const char* method;
  const char* target;
  OriginOutcome no_origin;
  OriginOutcome allowed;
  OriginOutcome foreign;
};

// An Origin header (none: nullopt) and the outcome of a row it is to get.
struct OriginCase {
  std::optional<std::string> origin;
  OriginOutcome OriginRow::*outcome;
};

// The Origins every row is asked with (the tests' settings allow https://app.teskaron.test
// and loopback origins).
inline const std::vector<OriginCase>& origin_cases() {
  static const std::vector<OriginCase> cases = {
      {std::nullopt, &OriginRow::no_origin},
      {"", &OriginRow::no_origin},  // an empty Origin counts as none
      {"https://app.teskaron.test", &OriginRow::allowed},
      {"http://localhost:3000", &OriginRow::allowed},
      {"http://localhost:", &OriginRow::allowed},
      {"http://localhost", &OriginRow::foreign},
      {"https://evil.example", &OriginRow::foreign},
  };
  return cases;
}

// The headers of a JSON answer to a request of an allowed Origin (`Headers`: a list of
// name and value pairs, such as http::HttpHeaders).
template <class Headers>
Headers cors_json_headers(const std::string& origin) {
  return {{"Content-Type", "application/json"},
          {"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Access-Control-Allow-Private-Network", "true"},
          {"Vary", "Origin"}};
}

// The row and Origin, for a failure's message.
inline std::string origin_case_name(const OriginRow& row, const OriginCase& c) {
  return std::string(row.method) + " " + row.target + " origin=" + c.origin.value_or("(none)");
}

}  // namespace app_lib::testing
