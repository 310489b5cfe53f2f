// The diagnosis (simpc/desk/diagnose.h) as simpc --diagnose prints it: text, a
// JSON document (docs/diagnose.md), and strings from the capture made valid
// UTF-8 for both.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "simpc/desk/diagnose.h"

namespace simpc {

// The version of the JSON document's shape (its "version" key): raised when
// a key changes its meaning or goes.
constexpr int kDiagnosisJsonVersion = 2;

// The verdict line, then the groups of findings with their evidence and
// what to check, then the rules not applied.
std::string diagnosis_text(const Diagnosis& d);
// The same as a JSON document, one entry a finding (docs/diagnose.md).
nlohmann::json diagnosis_json(const Diagnosis& d);

// Bytes from the capture (CP437) as UTF-8 text: printable ASCII as it is,
// every other byte its CP437 character.
std::string capture_text(const std::string& bytes);

}  // namespace simpc
