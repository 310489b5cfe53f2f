// The rows of the scenario schema, for the tables that declare a section's
// keys: the schema's own (simpc/scenario_schema.cpp) and those each device
// declares beside itself (simpc/devices/), which the schema gathers through
// the registry (simpc/registry.cpp).  One line a key:
//
//   integer(key, lo, hi, doc)       a number from lo to hi (JSON or hex string)
//   flag(key, doc)                  true or false
//   text(key, lo, hi, doc, rule)    a string of lo to hi bytes
//   object(key, section, doc)       an object of that section's keys
//   list(key, item, max, doc)       a list of at most max entries like item
//   one_or_list(key, item, max, doc) one value like item, or a list of them
//   per_port(key, hi, doc)          a number 0 to hi, or a list of one a port
//   map(key, key_rule, item, doc)   an object with free keys, values like item
//
// .by_default(n) or .by_default_text(s) after a key gives what the machine
// takes when a scenario leaves the key out; .worked_out_as(how) says how the
// device works it out when it has no fixed default.  A section is
// section(name, fields, rule): its name as docs/scenarios.md and
// simpc --scenario-keys head it, a word ("dovik", "line_change").
#pragma once
#include <cstddef>
#include <cstdint>

#include "simpc/scenario.h"

namespace simpc::schema {

inline constexpr uint64_t kMaxMs = 1'000'000'000;  // some 11 days of virtual time
inline constexpr uint64_t kAnyLength = 1u << 24;

constexpr Field integer(const char* k, uint64_t lo, uint64_t hi, const char* doc, Rule r = nullptr)
{
    return {k, Kind::integer, lo, hi, nullptr, nullptr, r, doc};
}
constexpr Field flag(const char* k, const char* doc) { return {k, Kind::flag, 0, 1, nullptr, nullptr, nullptr, doc}; }
constexpr Field text(const char* k, uint64_t lo, uint64_t hi, const char* doc, Rule r = nullptr)
{
    return {k, Kind::text, lo, hi, nullptr, nullptr, r, doc};
}
constexpr Field object(const char* k, const Section& s, const char* doc)
{
    return {k, Kind::object, 0, 0, &s, nullptr, nullptr, doc};
}
constexpr Field list(const char* k, const Field& item, uint64_t max, const char* doc)
{
    return {k, Kind::list, 0, max, nullptr, &item, nullptr, doc};
}
constexpr Field one_or_list(const char* k, const Field& item, uint64_t max, const char* doc)
{
    return {k, Kind::one_or_list, 0, max, nullptr, &item, nullptr, doc};
}
constexpr Field map(const char* k, Rule key_rule, const Field& item, const char* doc)
{
    return {k, Kind::map, 0, 0, nullptr, &item, key_rule, doc};
}
template <size_t N>
constexpr Section section(const char* name, const Field (&f)[N], SectionRule r = nullptr)
{
    return {name, f, N, r};
}
template <size_t N>
constexpr Part part(const Field (&keys)[N], SectionRule r = nullptr)
{
    return {keys, N, r};
}

// Items of lists and per-port values.
inline constexpr Field kByte = integer("", 0, 0xFF, "");
inline constexpr Field kWord = integer("", 0, 0xFFFF, "");

// A number for every port, or a list of one a port (at most 32).
constexpr Field per_port(const char* k, uint64_t hi, const char* doc)
{
    return one_or_list(k, hi <= 0xFF ? kByte : kWord, 32, doc);
}

// Rules of more than one section: "" when the value is fine, else what was
// expected.
std::string dos_name(const nlohmann::json& v);          // a DOS file name
std::string host_path(const nlohmann::json& v);         // a path of the host (no NUL)
std::string multiple_of_100h(const nlohmann::json& v);  // a number, a multiple of 100h

}  // namespace simpc::schema
