/*
 * Reads a scenario, a JSON file with comments, and refuses it with a message naming the place of
 * the fault. load_scenario sends the text once through read_json_text, which feeds the nesting and
 * duplicate-key checks and blanks the comments; the result is parsed, checked against the schema
 * by Checker, and has its host paths resolved. Code that uses a scenario reads it through Fields,
 * which fills in the schema's defaults. Checker and Fields share parse_number, so they accept the
 * same numbers. Faults in a scenario throw ScenarioError, while a std::logic_error means that the
 * calling code and the schema disagree.
 */
#include "simpc/scenario.h"
#include "simpc/machine/file_reason.h"

#include "simpc/machine/dos.h"
#include "simpc/machine/host_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace simpc {

using nlohmann::json;

// Takes a JSON number with a whole value that fits 64 bits, or a hex string: "0x1F" and "1Fh" both
// give 31. A string of plain digits such as "31" is refused, since nothing marks its base. It
// returns nullopt rather than throw, so that each caller can word its own message.
std::optional<uint64_t> parse_number(const json& v)
{
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // The unsigned test has to come first: this one is true for unsigned values as well, and a
    // number above 2^63 - 1 read as int64_t would come out negative.
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n < 0) return std::nullopt;
        return uint64_t(n);
    }
    // 1e3 is a float to the parser and passes as 1000, while 1.5 is refused. The first test is
    // written as a negation so that a NaN fails it too.
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 18446744073709551616.0 is 2^64, the first value that does not fit.
        if (!(d >= 0) || d >= 18446744073709551616.0 || d != std::floor(d)) return std::nullopt;
        return uint64_t(d);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    std::string digits;
    // The size tests demand at least one digit, so "0x" and "h" alone are refused. "0x1Fh" takes
    // the first branch and fails on its h.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) digits = s.substr(2);
    else if (s.size() > 1 && (s.back() == 'h' || s.back() == 'H')) digits = s.substr(0, s.size() - 1);
    else return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        // If any of the top four bits is in use, the next shift would push it out. Sixteen F
        // digits pass and a seventeenth is refused; leading zeros cost nothing.
        if (d < 0 || n >> 60) return std::nullopt;
        n = n << 4 | uint64_t(d);
    }
    return n;
}

// what names the value in the message, usually as section and key.
uint64_t scenario_number(const json& v, const std::string& what)
{
    if (auto n = parse_number(v)) return *n;
    throw ScenarioError(what + ": expected a number, got " + v.dump());
}

// The default stands in for a missing key or a value that is no object. A key that is there with a
// bad value throws instead of falling back silently.
uint64_t scenario_number(const json& obj, const char* key, uint64_t def)
{
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    return it == obj.end() ? def : scenario_number(*it, key);
}

// A key that the schema lacks is a slip in the calling code, not in the scenario, hence the
// logic_error.
const schema::Field& Fields::field(const char* key) const
{
    for (const schema::Field& f : s_)
        if (std::strcmp(f.key, key) == 0) return f;
    throw std::logic_error(std::string("the scenario's ") + s_.name + " has no key \"" + key + "\"");
}

// Looks up the default even when the scenario gives a value, because the callers call it first. A
// missing default thus shows on the first call and not just with some scenarios.
const schema::Field& Fields::with_default(const char* key) const
{
    const schema::Field& f = field(key);
    if (!f.has_default)
        throw std::logic_error(std::string("the schema holds no default of ") + s_.name + "." + key);
    return f;
}

// A negative port asks for the value as it stands. Otherwise a single value serves all ports, and
// a list too short repeats its last entry: [9600, 1200] gives port 5 the value 1200. Null means
// that the caller should use its default, which includes an empty list. The pointer leads into
// obj_, so it is good only while that JSON lives.
const json* Fields::value(const char* key, int port) const
{
    if (!has(key)) return nullptr;
    const json& v = obj_[key];
    if (port < 0 || !v.is_array()) return &v;
    if (v.empty()) return nullptr;
    return &v[std::min(size_t(port), v.size() - 1)];
}

uint64_t Fields::number(const char* key) const
{
    const schema::Field& f = with_default(key);
    const json* v = value(key, -1);
    return v ? scenario_number(*v, std::string(s_.name) + "." + key) : f.default_number;
}

// For a default that depends on other settings, which the caller works out. It throws if the
// schema has a fixed default, so that one key cannot have two defaults that drift apart.
uint64_t Fields::number(const char* key, uint64_t worked_out) const
{
    if (field(key).has_default)
        throw std::logic_error(std::string("the schema holds the default of ") + s_.name + "." + key);
    const json* v = value(key, -1);
    return v ? scenario_number(*v, std::string(s_.name) + "." + key) : worked_out;
}

uint64_t Fields::per_port(const char* key, int port) const
{
    const schema::Field& f = with_default(key);
    const json* v = value(key, port);
    return v ? scenario_number(*v, std::string(s_.name) + "." + key) : f.default_number;
}

// get throws a JSON type error, not a ScenarioError, on another type, so the scenario is expected
// to have passed check_scenario. The same goes for the two flag readers below.
std::string Fields::text(const char* key) const
{
    const schema::Field& f = with_default(key);
    const json* v = value(key, -1);
    return v ? v->get<std::string>() : std::string(f.default_text ? f.default_text : "");
}

// The schema keeps a flag's default as a number, where any value but 0 means true.
bool Fields::flag(const char* key) const
{
    const schema::Field& f = with_default(key);
    const json* v = value(key, -1);
    return v ? v->get<bool>() : f.default_number != 0;
}

bool Fields::per_port_flag(const char* key, int port) const
{
    const schema::Field& f = with_default(key);
    const json* v = value(key, port);
    return v ? v->get<bool>() : f.default_number != 0;
}

namespace schema {

namespace {

// Brings a value into one plain form, so that two spellings of the same setting come out equal:
// "1Fh" becomes 31. It expects a checked value; an odd number still throws, but types are
// otherwise taken on trust.
json completed_value(const Field& f, const json& v)
{
    switch (f.kind) {
    case Kind::integer: return scenario_number(v, f.key);
    case Kind::flag:
    case Kind::text: return v;
    case Kind::character:
        // A character ends up as its byte value: "A" gives 65, and the empty string 0.
        if (v.is_string()) return v.get_ref<const std::string&>().empty() ? 0 : uint8_t(v.get_ref<const std::string&>()[0]);
        return scenario_number(v, f.key);
    case Kind::object: return completed(v, *f.sub);
    case Kind::text_or_object: return v.is_string() ? v : completed(v, *f.sub);
    case Kind::one_or_list:
        // A single value stays single; just a real list goes on to the list case.
        if (!v.is_array()) return completed_value(*f.item, v);
        [[fallthrough]];
    case Kind::list: {
        json out = json::array();
        for (const json& e : v) out.push_back(completed_value(*f.item, e));
        return out;
    }
    case Kind::map: {
        json out = json::object();
        for (const auto& [k, e] : v.items()) out[k] = completed_value(*f.item, e);
        return out;
    }
    }
    return v;
}

// A default as a JSON value: a per-port list's is one value for every port.
json default_value(const Field& f)
{
    // The text comes first because a text default leaves nothing to read in default_number. For a
    // per-port field the kind of its item decides whether the number is meant as true or false.
    if (f.default_text) return f.default_text;
    const Field& one = f.kind == Kind::one_or_list ? *f.item : f;
    if (one.kind == Kind::flag) return f.default_number != 0;
    return f.default_number;
}

}  // namespace

// Walks the schema and not the object, so keys the section does not name, such as a comment inside
// a subsection, drop out. A key with neither a value nor a default is left out. Anything but an
// object gives the defaults alone.
json completed(const json& obj, const Section& s)
{
    json out = json::object();
    for (const Field& f : s) {
        if (obj.is_object() && obj.contains(f.key)) out[f.key] = completed_value(f, obj[f.key]);
        else if (f.has_default) out[f.key] = default_value(f);
    }
    return out;
}

}  // namespace schema

// C is there even when the scenario does not mention it. The first letter of each key counts, in
// upper case and once: the keys "d" and "A" give "ACD".
std::string scenario_drives(const json& sc)
{
    std::string letters = "C";
    if (sc.is_object() && sc.contains("drives") && sc["drives"].is_object())
        for (const auto& [k, v] : sc["drives"].items())
            if (!k.empty()) {
                char c = char(std::toupper(static_cast<unsigned char>(k[0])));
                if (letters.find(c) == std::string::npos) letters += c;
            }
    std::sort(letters.begin(), letters.end());
    return letters;
}

// The drive in the path wins, then the scenario's current_drive, then the schema's default. The
// casts matter because toupper is undefined for a negative char.
char path_drive(const json& sc, const std::string& p)
{
    if (p.size() >= 2 && p[1] == ':') return char(std::toupper(static_cast<unsigned char>(p[0])));
    if (sc.is_object() && sc.contains("current_drive") && sc["current_drive"].is_string() &&
        !sc["current_drive"].get_ref<const std::string&>().empty())
        return char(std::toupper(static_cast<unsigned char>(sc["current_drive"].get_ref<const std::string&>()[0])));
    // Reading from an empty object brings out the schema's default. It is static so that it
    // outlives any use Fields makes of it.
    static const json none = json::object();
    return Fields(none, schema::top()).text("current_drive")[0];
}

namespace schema {

namespace {

// The cast matches %llX on platforms where uint64_t is unsigned long.
std::string hexh(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%llXh", (unsigned long long)v);
    return b;
}

// Ranges that go past a byte are given in hex as well: 0 and 65535 give "from 0 to 65535 (0h to
// FFFFh)".
std::string range_text(uint64_t lo, uint64_t hi)
{
    std::string s = "from " + std::to_string(lo) + " to " + std::to_string(hi);
    if (hi > 255) s += " (" + hexh(lo) + " to " + hexh(hi) + ")";
    return s;
}

// What a field takes, for a message (with the numbers' syntax) or for the
// listing of the keys (with the sections of its objects and the items of
// its lists and maps).
std::string takes(const Field& f, bool listing)
{
    // Calls takes again for the element, so a list of lists is described to its full depth.
    auto item = [&] { return f.item ? takes(*f.item, listing) : std::string("a value"); };
    auto of = [&](const Section* s) { return listing && s ? " (section " + std::string(s->name) + ")" : std::string(); };
    switch (f.kind) {
    case Kind::integer:
        return "an integer " + range_text(f.lo, f.hi) +
               (listing ? "" : ", as a JSON number or a hex string (\"0x1F\" or \"1Fh\")");
    case Kind::flag: return "true or false";
    // For text, lo and hi bound the length, not a value, and the three wordings spare the reader a
    // range such as 3 to 3.
    case Kind::text:
        if (f.lo == f.hi) return "a string of " + std::to_string(f.lo) + " characters";
        if (f.lo == 0) return "a string of at most " + std::to_string(f.hi) + " characters";
        return "a string of " + std::to_string(f.lo) + " to " + std::to_string(f.hi) + " characters";
    case Kind::object: return "an object" + of(f.sub);
    case Kind::list: return "a list of at most " + std::to_string(f.hi) + " entries" + (listing ? ", each " + item() : "");
    case Kind::one_or_list: return item() + ", or a list of 1 to " + std::to_string(f.hi) + " of them";
    case Kind::map: return "an object" + (listing ? ", each value " + item() : "");
    case Kind::text_or_object: return "a string or an object" + of(f.sub);
    case Kind::character: return "a string of one character or an integer from 0 to 255";
    }
    return "a value";
}

}  // namespace

std::string value_text(const Field& f) { return takes(f, true); }

// A worked-out default is described in words by the schema and goes first, since no fixed value
// exists for it. Text and characters are shown in JSON's quotes, and numbers above 255 in hex too:
// 1016 gives "1016 (3F8h)". An empty result means that the field has no default.
std::string default_shown(const Field& f)
{
    if (f.worked_out) return f.worked_out;
    if (!f.has_default) return "";
    const Field& one = f.kind == Kind::one_or_list ? *f.item : f;
    std::string v;
    if (f.default_text) v = json(f.default_text).dump();
    else if (one.kind == Kind::flag) v = f.default_number ? "true" : "false";
    else if (one.kind == Kind::character) v = json(std::string(1, char(f.default_number))).dump();
    else v = std::to_string(f.default_number) + (f.default_number > 255 ? " (" + hexh(f.default_number) + ")" : "");
    return f.kind == Kind::one_or_list ? v + " for each port" : v;
}

}  // namespace schema

namespace {

using schema::Field;
using schema::Kind;
using schema::Section;

std::string expected(const Field& f) { return schema::takes(f, false); }

// Keeps messages short: objects and lists are named but not printed, and other values are cut to
// 40 characters, the three dots included.
std::string shown(const json& v)
{
    if (v.is_object()) return "an object";
    if (v.is_array()) return v.empty() ? "an empty list" : "a list of " + std::to_string(v.size());
    std::string s = v.dump();
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return s;
}

// The Levenshtein distance, the least number of letters inserted, removed or replaced, with one
// row of the table kept. From "prot" to "port" it is 2, as two letters change.
size_t distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, because it is the diagonal neighbour of the next
            // column.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Decides whether a key can be written after a dot in a path or needs brackets and quotes.
bool plain_key(const std::string& k)
{
    if (k.empty()) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// "ports" and "baud" give ports.baud, while a key with a blank gives ports["a b"]. At the top
// level a plain key stands without a dot.
std::string join(const std::string& path, const std::string& key)
{
    if (!plain_key(key)) return path + "[" + json(key).dump() + "]";
    return path.empty() ? key : path + "." + key;
}

// Walks a scenario and its schema side by side; value and object call each other down the tree,
// and path grows with them for the messages. The first fault throws, so one run reports one fault.
class Checker {
public:
    Checker(std::string source, const json& root) : source_(std::move(source)), root_(root) {}

    [[noreturn]] void fail(const std::string& path, const std::string& what) const
    {
        throw ScenarioError(source_ + ": " + (path.empty() ? std::string() : path + ": ") + what);
    }

    // index is the element's place in its list, or -1 outside one; it is carried along for the
    // rules of sections, which may depend on it.
    void value(const Field& f, const json& v, const std::string& path, long index = -1) const
    {
        // Does not return, as fail throws. The cases below rely on this: after a failed type test
        // they read the value without asking again.
        auto wrong = [&] { fail(path, "expected " + expected(f) + ", got " + shown(v)); };
        switch (f.kind) {
        case Kind::integer: {
            auto n = parse_number(v);
            if (!n || *n < f.lo || *n > f.hi) wrong();
            rule(f, v, path);
            return;
        }
        case Kind::flag:
            if (!v.is_boolean()) wrong();
            return;
        case Kind::text: {
            if (!v.is_string()) wrong();
            // The length is in bytes, so a letter outside ASCII counts as two or more.
            size_t n = v.get_ref<const std::string&>().size();
            if (n < f.lo || n > f.hi) wrong();
            rule(f, v, path);
            return;
        }
        case Kind::object:
            if (!v.is_object()) wrong();
            object(*f.sub, v, path, index);
            return;
        case Kind::list:
            if (!v.is_array() || v.size() > f.hi) wrong();
            for (size_t i = 0; i < v.size(); ++i) value(*f.item, v[i], path + "[" + std::to_string(i) + "]", long(i));
            return;
        case Kind::one_or_list:
            if (v.is_array()) {
                if (v.empty() || v.size() > f.hi) wrong();
                for (size_t i = 0; i < v.size(); ++i)
                    value(*f.item, v[i], path + "[" + std::to_string(i) + "]", long(i));
            } else {
                // A value given alone keeps the plain path and the index -1, as it belongs to no
                // one port.
                value(*f.item, v, path);
            }
            return;
        case Kind::map:
            if (!v.is_object()) wrong();
            for (const auto& [k, x] : v.items()) {
                if (f.rule) {
                    // The rule sees the key itself, wrapped as a JSON string. Its answer must read
                    // on after "this key must be", and an empty answer means that the key is fine.
                    std::string why = f.rule(json(k));
                    if (!why.empty()) fail(join(path, k), "this key must be " + why);
                }
                value(*f.item, x, join(path, k));
            }
            return;
        case Kind::text_or_object:
            if (v.is_string()) {
                if (v.get_ref<const std::string&>().size() > f.hi) wrong();
                return;
            }
            if (!v.is_object()) wrong();
            object(*f.sub, v, path);
            return;
        case Kind::character: {
            // The empty string passes here and becomes 0 in completed_value.
            if (v.is_string() && v.get_ref<const std::string&>().size() <= 1) return;
            auto n = v.is_string() ? std::nullopt : parse_number(v);
            if (!n || *n > 255) wrong();
            return;
        }
        }
    }

    // All keys are checked before the section's own rule runs, so the rule can rely on the types
    // and ranges of the values it compares.
    void object(const Section& s, const json& v, const std::string& path, long index = -1) const
    {
        for (const auto& [k, x] : v.items()) {
            const Field* f = find(s, k);
            if (!f && k == "comment") f = find(schema::top(), k);  // a comment is welcome anywhere
            if (!f) unknown(s, k, path);
            value(*f, x, join(path, k));
        }
        if (s.rule) {
            std::string why = s.rule(v, schema::Place{root_, index});
            if (why.empty()) return;
            // A rule may blame one field by starting its answer with the field's path. At ports[2]
            // the answer ".irq: is taken" fails at ports[2].irq with "is taken". At the top level
            // the leading dot is dropped.
            if (why[0] == '.' || why[0] == '[') {
                size_t colon = why.find(": ");
                std::string field = why.substr(0, colon);
                std::string p = path.empty() && field[0] == '.' ? field.substr(1) : path + field;
                fail(p, colon == std::string::npos ? why : why.substr(colon + 2));
            }
            fail(path, why);
        }
    }

private:
    // Runs after the type and range tests, so a field's rule gets a value of the right kind. The
    // answer must read on after "expected".
    void rule(const Field& f, const json& v, const std::string& path) const
    {
        if (!f.rule) return;
        std::string why = f.rule(v);
        if (!why.empty()) fail(path, "expected " + why + ", got " + shown(v));
    }

    static const Field* find(const Section& s, const std::string& key)
    {
        for (const Field& f : s)
            if (key == f.key) return &f;
        return nullptr;
    }

    // Offers the closest key if one is near enough; failing that it lists the keys of a small
    // section, and for a large one points to the documentation.
    [[noreturn]] void unknown(const Section& s, const std::string& key, const std::string& path) const
    {
        std::vector<std::string> keys;
        for (const Field& f : s) keys.push_back(f.key);
        std::string best = nearest_name(key, keys);
        std::string where = path.empty() ? "the scenario" : path;
        std::string msg = "unknown key " + json(key).dump() + " in " + where;
        if (!best.empty()) {
            msg += " (did you mean \"" + best + "\"?)";
        } else if (s.count <= 12) {
            msg += "; the keys there are";
            for (size_t i = 0; i < s.count; ++i) msg += std::string(i ? ", " : " ") + s.fields[i].key;
        } else {
            msg += " (see docs/scenarios.md for the " + std::string(s.name) + " keys)";
        }
        fail(join(path, key), msg);
    }

    std::string source_;
    // A reference, so the scenario must outlive the Checker. Section rules get it to compare a
    // value with others elsewhere in the document.
    const json& root_;
};

}  // namespace

// The closest name by distance, the first of equals, or "" when even that is too far off. Up to 2
// changes are allowed, or a third of the word if that is more: a word of 12 letters may differ by
// 4.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names)
{
    const std::string* best = nullptr;
    size_t best_d = SIZE_MAX;
    for (const auto& n : names) {
        size_t d = distance(word, n);
        if (d < best_d) {
            best_d = d;
            best = &n;
        }
    }
    return best && best_d <= std::max<size_t>(2, word.size() / 3) ? *best : std::string();
}

// --- the scenario's text -------------------------------------------------
//
// One reading of a scenario's text, the only one: the depth check, the
// duplicate keys and the parse all take the document from it, so that no
// check can see another document than the parser.  JSON with comments:
// "//" to the end of its line (LF or CR, as the parser ends it) or of the
// text, "/*" to "*/".  A NUL byte is in no JSON text (the parser would end
// a comment at one, and the document at one outside a string): it is
// refused wherever it stands.

namespace {

// Punctuation tokens are one character long. Closing braces and brackets share one kind, since
// whether they match is left to the parser.
struct JsonToken {
    enum Kind : uint8_t { open_object, open_list, close, comma, string } kind;
    size_t begin, end;    // [begin, end) in the text; a string with its quotes
    size_t line, column;  // of its first character, from 1
};

// Calls on(token) for each token outside strings and comments, in order,
// while it returns true; puts the document, its comments blanked to spaces
// (line breaks kept, so that the parser's lines and columns are the
// file's), into *document when given.  "" or what is wrong with the text
// that the parser would not tell the same way ("a NUL byte at line 2,
// column 7").
template <class On>
std::string read_json_text(const std::string& text, On&& on, std::string* document)
{
    enum { plain, in_string, escape, slash, line_comment, block_comment, block_star } st = plain;
    // The copy keeps the text's length and is changed in place, so an offset means the same in
    // both.
    if (document) *document = text;
    auto blank = [&](size_t i) {
        if (document && text[i] != '\n' && text[i] != '\r') (*document)[i] = ' ';
    };
    auto place = [](size_t l, size_t c) { return "line " + std::to_string(l) + ", column " + std::to_string(c); };
    size_t line = 1, column = 0, start = 0, start_line = 0, start_column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A CR takes up a column and starts no new line. Columns count bytes.
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        if (c == '\0') return "a NUL byte at " + place(line, column) + " (JSON holds none)";
        auto token = [&](JsonToken::Kind k) { return on(JsonToken{k, i, i + 1, line, column}); };
        switch (st) {
        case plain:
            if (c == '"' || c == '/') {
                st = c == '"' ? in_string : slash;
                // Remembers where a string or a possible comment begins, since its token or
                // message comes when i has moved on.
                start = i;
                start_line = line;
                start_column = column;
            } else if (c == '{' || c == '[') {
                // An on that returns false ends the reading with no fault; the caller knows why it
                // stopped.
                if (!token(c == '{' ? JsonToken::open_object : JsonToken::open_list)) return "";
            } else if (c == '}' || c == ']') {
                if (!token(JsonToken::close)) return "";
            } else if (c == ',') {
                if (!token(JsonToken::comma)) return "";
            }
            break;
        case in_string:
            if (c == '\\') st = escape;
            else if (c == '"') {
                st = plain;
                if (!on(JsonToken{JsonToken::string, start, i + 1, start_line, start_column})) return "";
            }
            break;
        case escape: st = in_string; break;
        case slash:
            if (c != '/' && c != '*') return "a '/' at " + place(start_line, start_column) + " that begins no comment (// or /*)";
            st = c == '/' ? line_comment : block_comment;
            // The first slash can be blanked only now that the second character has shown it to
            // open a comment.
            blank(start);
            blank(i);
            break;
        case line_comment:
            // The line break itself is kept, as the parser counts lines by it.
            if (c == '\n' || c == '\r') st = plain;
            else blank(i);
            break;
        case block_comment:
        case block_star:
            st = c == '*' ? block_star : st == block_star && c == '/' ? plain : block_comment;
            blank(i);
            break;
        }
    }
    // A slash as the last character of the text. A string left open is not reported here; the
    // parser does that.
    if (st == slash) return "a '/' at " + place(start_line, start_column) + " that begins no comment (// or /*)";
    if (st == block_comment || st == block_star)
        return "the comment at " + place(start_line, start_column) + " has no end (*/)";
    return "";
}

// The depth of the arrays and objects open, token by token: false once
// past the limit.
struct Depth {
    int limit, depth = 0;
    bool deeper = false;
    bool take(const JsonToken& t)
    {
        // With a limit of 2, the third bracket open at once sets deeper, and it stays set. A
        // closing bracket with nothing open is ignored and left to the parser.
        if (t.kind == JsonToken::open_object || t.kind == JsonToken::open_list) deeper = deeper || ++depth > limit;
        else if (t.kind == JsonToken::close && depth > 0) --depth;
        return !deeper;
    }
};

// The first key given twice in one object, token by token: its field and
// the places of both.  The parser keeps the last of the two, and the first
// would never be checked.
class DuplicateKeys {
public:
    // Keeps a reference, so the text must outlive this object; the tokens handed to take must be
    // offsets into that same text.
    explicit DuplicateKeys(const std::string& text) : text_(text) {}
    const std::string& found() const { return found_; }

    void take(const JsonToken& t)
    {
        // The first duplicate is enough, and leaving early keeps its message from being
        // overwritten.
        if (!found_.empty()) return;
        switch (t.kind) {
        case JsonToken::open_object:
        case JsonToken::open_list: stack_.emplace_back().object = t.kind == JsonToken::open_object; return;
        case JsonToken::close:
            if (!stack_.empty()) stack_.pop_back();
            return;
        case JsonToken::comma:
            if (!stack_.empty()) {
                // The next string in an object is a key again, and in a list the next element has
                // begun. Both are set without asking which it is, as each kind of frame reads its
                // own.
                stack_.back().want_key = true;
                ++stack_.back().index;
            }
            return;
        case JsonToken::string: break;
        }
        // A string after a colon is a value: want_key went false at its key and stays so until the
        // comma. Lists have no keys at all.
        if (stack_.empty() || !stack_.back().object || !stack_.back().want_key) return;
        Frame& f = stack_.back();
        f.want_key = false;
        try {
            f.key = json::parse(text_.substr(t.begin, t.end - t.begin)).get<std::string>();
        } catch (const json::exception&) {
            return;  // no string: the parse says so
        }
        Place at{t.line, t.column};
        // emplace leaves an existing entry alone, so it->second still holds the first place when
        // the message is made.
        auto [it, fresh] = f.keys.emplace(f.key, at);
        if (!fresh)
            found_ = path() + ": the key " + json(f.key).dump() + " is given twice, at " + it->second.text() + " and at " +
                     at.text() + " (a key is given once in an object)";
    }

private:
    // A frame an open object or list; its path, and the places, are made
    // only for the message (a scenario of a million entries is read in one
    // pass without a string an entry).
    struct Place {
        size_t line, column;
        std::string text() const { return "line " + std::to_string(line) + ", column " + std::to_string(column); }
    };
    struct Frame {
        bool object = false;
        std::map<std::string, Place> keys;
        // True from the start, because the first string in an object is a key with no comma before
        // it.
        bool want_key = true;
        std::string key;
        size_t index = 0;
    };
    // The path of the element that the innermost frame holds now: each
    // outer frame's key or index is the one its inner frame stands at.
    std::string path() const
    {
        std::string p;
        // In {"ports": [{}, {"irq": 5, "irq": 7}]} the frames hold the key ports, the index 1 and
        // the key irq, which gives ports[1].irq.
        for (const Frame& f : stack_) p = f.object ? join(p, f.key) : p + "[" + std::to_string(f.index) + "]";
        return p;
    }

    const std::string& text_;
    std::vector<Frame> stack_;
    std::string found_;
};

}  // namespace

// Any fault in the text is ignored here: the answer covers what was read up to it. Reading stops
// as soon as the limit is passed.
bool nested_deeper_than(const std::string& text, int limit)
{
    Depth d{limit};
    read_json_text(text, [&](const JsonToken& t) { return d.take(t); }, nullptr);
    return d.deeper;
}

// Null counts as no scenario given and passes; load_scenario refuses a file that holds null before
// it comes here.
void check_scenario(const json& scenario, const std::string& source)
{
    if (scenario.is_null()) return;
    Checker c(source, scenario);
    if (!scenario.is_object()) c.fail("", "a scenario is a JSON object ({ ... }), this one is " + shown(scenario));
    c.object(schema::top(), scenario, "");
}

json load_scenario(const std::string& path)
{
    // At most kMaxScenarioBytes: a scenario is a page or two of text.
    HostFile file = read_host_file(path, kMaxScenarioBytes, "scenario");
    if (!file.error.empty()) throw ScenarioError(file.error);
    std::string text(file.bytes.begin(), file.bytes.end());
    // One pass over the text: nesting is refused before parsing (nothing
    // deeper is ever built), keys given twice are found, and the document
    // the parser takes is the one those checks saw.
    Depth depth{kMaxNesting};
    DuplicateKeys twice(text);
    std::string document;
    std::string fault = read_json_text(
        text,
        [&](const JsonToken& t) {
            // The duplicate check goes first, as a false from depth ends the reading after this
            // token.
            twice.take(t);
            return depth.take(t);
        },
        &document);
    // Asked before fault, because a reading stopped by the depth returns an empty fault and a
    // document that was not read to its end.
    if (depth.deeper) throw ScenarioError(path + ": nested deeper than " + std::to_string(kMaxNesting) + " levels");
    if (!fault.empty()) throw ScenarioError(path + ": not valid JSON: " + fault);
    json sc;
    try {
        // The arguments are no callback, exceptions on, and comments not accepted.
        sc = json::parse(document, nullptr, true, false);  // its comments are blanks now
    } catch (const json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
        std::string what = e.what();
        // Drops the library's own prefix, so that the message starts at "parse error" with its
        // line and column.
        size_t at = what.find("parse error");
        throw ScenarioError(path + ": not valid JSON: " + (at == std::string::npos ? what : what.substr(at)));
    } catch (const json::out_of_range& e) {
        // A number beyond what a double holds (1e999): "... number overflow parsing '1e999'".
        std::string what = e.what();
        size_t q = what.find('\'');
        // Takes the number from between the quotes of the library's message; without a quote it
        // stays empty.
        std::string number = q == std::string::npos ? "" : what.substr(q + 1, what.find('\'', q + 1) - q - 1);
        throw ScenarioError(path + ": not valid JSON: the number " + number + " is too large for any field");
    } catch (const json::exception&) {
        throw ScenarioError(path + ": not valid JSON");
    }
    if (sc.is_null()) throw ScenarioError(path + ": a scenario is a JSON object ({ ... }), this one is null");
    // Told after the parse, so that plain syntax errors come first, and before the schema check,
    // which would see just the last of the two values.
    if (!twice.found().empty()) throw ScenarioError(path + ": " + twice.found());
    check_scenario(sc, path);
    // Changes sc, so it follows the check: messages quote the paths as the file gives them.
    Dos::resolve_host_files(sc, std::filesystem::path(path).parent_path().string());
    // A capture named relative to the scenario file.
    if (sc.contains("capture") && sc["capture"].is_string()) {
        std::filesystem::path p = sc["capture"].get<std::string>();
        // Relative to the scenario's folder and not to the working directory: in runs/a.json the
        // capture ../cap.bin becomes cap.bin. An absolute path is left as it is.
        if (p.is_relative()) sc["capture"] = (std::filesystem::path(path).parent_path() / p).lexically_normal().string();
    }
    return sc;
}

}  // namespace simpc
