// Scenarios: the schema every scenario is checked against before anything
// runs, the loader, and the number helper through which the simulation and
// the devices read numeric fields.
//
// The schema is a set of declarative tables (simpc/scenario_schema.cpp), one
// a section of the scenario ("drives", "dovik", "murlo" ...), each entry one
// key with its type, range and a line of documentation (docs/scenarios.md
// holds the full text; a test checks that it names every key).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace simpc {

// A scenario that cannot be used; the message names the file, the field
// (dovik.ports[3].baud) and what was expected.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one number syntax of every numeric field: a JSON integer (or a JSON
// number with a whole value), or a string in hex, C style "0xD800" or DOS
// style "D800h".  Empty when the value is none of these, is negative or
// does not fit 64 bits.
std::optional<uint64_t> parse_number(const nlohmann::json& v);

// The value of a numeric field (one the schema has checked); throws
// ScenarioError naming `what` when it is not a number.  The second form
// reads key from obj, def when obj has no such key.
uint64_t scenario_number(const nlohmann::json& v, const std::string& what);
uint64_t scenario_number(const nlohmann::json& obj, const char* key, uint64_t def);

// The drive letters a scenario's machine has, upper case, in order: C: and
// those its "drives" names.  A DOS path that names another drive names none.
std::string scenario_drives(const nlohmann::json& scenario);
// The drive a DOS path names (its letter, upper case), or the scenario's
// current drive when it names none.
char path_drive(const nlohmann::json& scenario, const std::string& dos_path);

// Deepest nesting of arrays and objects a scenario file may have, and its
// largest size.
constexpr int kMaxNesting = 32;
constexpr size_t kMaxScenarioBytes = 16u << 20;

namespace schema {

enum class Kind : uint8_t {
    integer,   // a number (see parse_number) from lo to hi
    flag,      // true or false
    text,      // a string of lo to hi bytes; rule: its form
    object,    // an object with the fields of sub
    list,      // a list of at most hi entries, each one as item says
    one_or_list,  // one value as item says, or a list of at most hi of them
    map,       // an object whose keys rule checks, each value as item says
    text_or_object,  // a string of at most hi bytes, or an object with the fields of sub
    character, // a string of at most one character, or an integer 0 to 255
};

// Checks a string (a text's form, a map's key; for a section, the whole
// object): "" when it is fine, else what was expected.
using Rule = std::string (*)(const nlohmann::json& v);

// Where a section's object stands: the whole scenario, and its index in the
// list that holds it (-1 when it is not in a list).
struct Place {
    const nlohmann::json& root;
    long index;
};
// A check across the fields of one object (and what else the scenario says
// that bears on it): "" when it is fine, else what is wrong.  A text that
// begins with "." or "[" names a field inside the object first, up to ": "
// (".traffic[2].port: ..."), and the message then names that field.
using SectionRule = std::string (*)(const nlohmann::json& obj, const Place& at);

struct Section;

struct Field {
    const char* key;
    Kind kind;
    uint64_t lo = 0, hi = 0;
    const Section* sub = nullptr;  // object, text_or_object: the fields
    const Field* item = nullptr;   // list, one_or_list, map: each entry
    Rule rule = nullptr;
    const char* doc = "";
};

struct Section {
    const char* name;  // e.g. "drive", as docs/scenarios.md heads it
    const Field* fields;
    size_t count;
    SectionRule rule = nullptr;  // a check across fields of one object
    const Field* begin() const { return fields; }
    const Field* end() const { return fields + count; }
};

// The top level of a scenario.
const Section& top();

// Every section the schema knows (for the documentation test).
const Section* const* sections(size_t* count);

// What a path that standard output is redirected into must be (the
// scenario's "stdout", simpc --stdout): "" when it is one, else what was
// expected.
std::string stdout_path_fault(const std::string& path);

}  // namespace schema

// Checks a scenario against the schema; throws ScenarioError with
// "SOURCE: PATH: ..." on the first fault.  A null scenario counts as empty.
void check_scenario(const nlohmann::json& scenario, const std::string& source);

// Whether a JSON text (comments allowed) nests arrays and objects deeper
// than limit levels; one pass, whatever its size.
bool nested_deeper_than(const std::string& text, int limit);

// Reads, parses (comments allowed, at most kMaxNesting levels) and checks a
// scenario file; throws ScenarioError.
nlohmann::json load_scenario(const std::string& path);

}  // namespace simpc
