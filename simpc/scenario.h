// Scenarios: the schema every scenario is checked against before anything
// runs, the loader, and the number helper through which the simulation and
// the devices read numeric fields.
//
// The schema is a set of declarative tables, one a section of the scenario
// ("drive", "dovik", "murlo" ...): the machine's own in
// simpc/scenario_schema.cpp, each device's in its file (simpc/devices/),
// gathered through the device registry (simpc/registry.cpp); each entry one
// key with its type, range, default and a line of documentation
// (docs/scenarios.md holds the full text; a test checks that it names every
// key).  The devices read the fields through Fields, below; the BIOS, DOS
// and the OS (simpc/machine/, which includes nothing of the scenario) are
// handed their parts completed, every default filled in (completed,
// below).  The default of each key is written once, in the schema.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/machine/scenario_error.h"

namespace simpc {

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
    // What the machine takes when an object has no such key: a number (an
    // integer's, each port's of a per-port list, 0 or 1 for a flag) or a
    // text.  None where the default is worked out from other fields or from
    // the machine (the device says how).
    bool has_default = false;
    uint64_t default_number = 0;
    const char* default_text = nullptr;
    // Where the default is worked out (none fixed): how, as a user is told.
    const char* worked_out = nullptr;

    constexpr Field by_default(uint64_t v) const
    {
        Field f = *this;
        f.has_default = true;
        f.default_number = v;
        return f;
    }
    constexpr Field by_default_text(const char* v) const
    {
        Field f = *this;
        f.has_default = true;
        f.default_text = v;
        return f;
    }
    constexpr Field worked_out_as(const char* how) const
    {
        Field f = *this;
        f.worked_out = how;
        return f;
    }
};

struct Section {
    const char* name;  // e.g. "drive", as docs/scenarios.md heads it
    const Field* fields;
    size_t count;
    SectionRule rule = nullptr;  // a check across fields of one object
    const Field* begin() const { return fields; }
    const Field* end() const { return fields + count; }
};

// A device's part of the schema, declared in the device's own file
// (simpc/devices/): the keys it adds to the top level of a scenario, each
// with its sections below it, and a rule across the whole scenario (null:
// none), checked with the top level's own.
struct Part {
    const Field* keys;
    size_t count;
    SectionRule rule = nullptr;
};

// The parts of the devices, one a row of the device registry and in its
// order (defined there, simpc/registry.cpp).
std::span<const Part* const> device_parts();

// The top level of a scenario: the schema's own keys, then those of each
// device's part.
const Section& top();

// Every section the schema knows, the top level first and each other
// where a key first leads to it (for the documentation and its test).
const Section* const* sections(size_t* count);
// The section of that name (as docs/scenarios.md heads it: "dovik",
// "traffic" ...); throws std::logic_error for a name the schema lacks.
const Section& section(const char* name);

// An object of section s as the machine takes it: the object's values with
// every default the schema holds for a key it leaves out, each number a
// JSON integer (a hex string read, a character's string its code), the
// objects, lists and maps in it completed the same way.  A key left out
// whose default is worked out elsewhere stays out, as does a key the
// section lacks (a "comment" below the top level).  Of an object the
// schema has checked.  The simulation hands the BIOS, DOS
// and the OS their parts so: the machine holds no default of its own.
nlohmann::json completed(const nlohmann::json& obj, const Section& s);

// What a key takes, as simpc --scenario-keys lists it ("an integer from 0
// to 32", "a list of at most 32 entries, each an object (section
// traffic)"); the messages of the checker say the same, with the numbers'
// syntax.  Its default as the listing shows it ("16", "884736 (D8000h)",
// "\"$$DOVIK2\"", how a worked-out one is found), "" for none.
std::string value_text(const Field& f);
std::string default_shown(const Field& f);

// The section a user names (as the listing heads it, in any case), or null.
const Section* find_section(const std::string& name);
// simpc --scenario-keys: every section's keys (s null) or one section's,
// each key with its meaning, what it takes and its default, in 80 columns.
std::string keys_listing(const Section* s);

// What a DOS path that names a file must be (the scenario's "stdout",
// simpc --stdout and --file): "" when it is one, else what was expected.
std::string file_path_fault(const std::string& path);

}  // namespace schema

// The fields of one object of a section, as the machine reads them: each
// key's value when the object has it, else the schema's default.  Read
// only after the schema has checked the scenario.  A key the section does
// not have, a default asked of a key that has none, or one given for a key
// whose default the schema holds, is a fault of the caller (std::logic_error):
// each default is written once, in the schema.
class Fields {
public:
    // obj is kept by reference: it outlives the reader.
    Fields(nlohmann::json&&, const schema::Section&) = delete;
    Fields(nlohmann::json&&, const char*) = delete;
    Fields(const nlohmann::json& obj, const schema::Section& section) : obj_(obj), s_(section) {}
    Fields(const nlohmann::json& obj, const char* section) : Fields(obj, schema::section(section)) {}

    bool has(const char* key) const { return obj_.is_object() && obj_.contains(key); }
    uint64_t number(const char* key) const;
    // A number whose default the caller works out (the schema holds none).
    uint64_t number(const char* key, uint64_t worked_out) const;
    std::string text(const char* key) const;
    bool flag(const char* key) const;
    // A per-port field: one value for every port, or a list, one entry a
    // port (ports beyond the list take its last entry).
    uint64_t per_port(const char* key, int port) const;
    bool per_port_flag(const char* key, int port) const;

private:
    const schema::Field& field(const char* key) const;
    const schema::Field& with_default(const char* key) const;
    const nlohmann::json* value(const char* key, int port) const;  // null: the default
    const nlohmann::json& obj_;
    const schema::Section& s_;
};


// Checks a scenario against the schema; throws ScenarioError with
// "SOURCE: PATH: ..." on the first fault.  A null scenario counts as empty.
void check_scenario(const nlohmann::json& scenario, const std::string& source);

// Whether a JSON text (comments allowed) nests arrays and objects deeper
// than limit levels; one pass, whatever its size.
bool nested_deeper_than(const std::string& text, int limit);

// Of names, the one nearest to word (fewest letters changed, added or
// dropped) when it is near enough to be word misspelt (at most 2 edits, or
// a third of word's length); else "".  Unknown scenario keys and simpc's
// unknown options are answered with it ("did you mean ...?").
std::string nearest_name(const std::string& word, const std::vector<std::string>& names);

// Reads, parses (comments allowed, at most kMaxNesting levels) and checks a
// scenario file; throws ScenarioError.
nlohmann::json load_scenario(const std::string& path);

}  // namespace simpc
