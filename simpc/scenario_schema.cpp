// The scenario schema: one table a section, one line a key (the rows:
// simpc/scenario_schema.h).  Here the sections of the machine itself (the
// top level, drives and files, keys, the OS, the BIOS and DOS); each device
// declares its own beside itself (simpc/devices/), and top() gathers them
// through the registry.  A key added to a table is checked at once;
// docs/scenarios.md must list it with its range and default (a test checks
// them against the table), and simpc --scenario-keys prints it.
//
// A key with no default has one worked out from other fields or the
// machine (the device says how, and .worked_out_as() tells the user), or
// none at all.
#include "simpc/scenario_schema.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <vector>

#include "simpc/machine/bios.h"

namespace simpc::schema {

std::string dos_name(const nlohmann::json& v)
{
    for (char c : v.get_ref<const std::string&>())
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*?<>|", c))
            return "a DOS file name (no control characters, no \" * ? < > |)";
    return "";
}

std::string host_path(const nlohmann::json& v)
{
    return v.get_ref<const std::string&>().find('\0') != std::string::npos
               ? "a host file's path, which holds no NUL character (this one does)"
               : "";
}

std::string multiple_of_100h(const nlohmann::json& v) { return *parse_number(v) % 0x100 ? "a multiple of 100h" : ""; }

namespace {

using nlohmann::json;

// --- rules ------------------------------------------------------------

bool has(const json& o, const char* k) { return o.contains(k); }

// Serves both the keys of "drives" and the value of "current_drive". "c", "C" and "C:" pass;
// "C:\", "1" and "" do not. Lower case is let through, so code that compares letters must bring
// them to one case first. The size test comes before s[0] is looked at, so an empty string fails
// without reaching it.
std::string drive_letter(const json& v)
{
    const std::string& s = v.get_ref<const std::string&>();
    bool ok = (s.size() == 1 || (s.size() == 2 && s[1] == ':')) && std::isalpha(static_cast<unsigned char>(s[0]));
    return ok ? "" : "a drive letter, \"A\" to \"Z\"";
}

// A file to redirect standard output into: a DOS name with a file part
// after the drive (not "C:", not a directory "C:\\").
std::string stdout_file(const json& v)
{
    // The general name check runs first, so its message wins when a path breaks both rules.
    if (std::string why = dos_name(v); !why.empty()) return why;
    std::string s = v.get<std::string>();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.size() >= 2 && s[1] == ':') s = s.substr(2);
    return s.empty() || s.back() == '\\' || s.back() == '/' ? "a file's DOS path (a name after the drive and directory)" : "";
}

std::string key_name(const json& v)
{
    // The two results are thrown away; only whether key_by_name knows the name counts. Asking that
    // function keeps the check in step with it, but the list in the message is written by hand and
    // has to be updated when the names change.
    uint8_t a, s;
    return key_by_name(v.get<std::string>(), &a, &s)
               ? ""
               : "a single character or a key name (Esc, Enter, Tab, Backspace, Space, F1-F12, Home, End, PgUp, "
                 "PgDn, Up, Down, Left, Right, Ins, Del, KP0-KP9, KP.)";
}

// Digits are counted over the whole string and the separators (blank, newline, tab, comma) are
// skipped. "4D 5A" has 4 digits and passes, "4D 5" has 3 and fails, and an empty string has 0 and
// passes, giving a file with no contents.
std::string hex_bytes(const json& v)
{
    size_t digits = 0;
    for (char c : v.get_ref<const std::string&>()) {
        if (std::isxdigit(static_cast<unsigned char>(c))) ++digits;
        else if (c != ' ' && c != '\n' && c != '\t' && c != ',') return "hex digits in pairs, blanks between them";
    }
    return digits % 2 ? "hex digits in pairs (an odd number of digits here)" : "";
}

// The lengths 4 to 7 in the "chain_fault" entry of the os table are those of "self" and "garbage";
// a further word outside that range would need the bounds widened as well.
std::string chain_fault(const json& v)
{
    const std::string& s = v.get_ref<const std::string&>();
    return s == "self" || s == "garbage" ? "" : "\"self\" or \"garbage\"";
}

// --- cross-field rules ------------------------------------------------

// Rules across the sections of the whole scenario (the devices add their
// own: their parts' rules).
std::string scenario_rule(const json& o, const Place&)
{
    std::string drives = simpc::scenario_drives(o);
    if (o.contains("stdout")) {
        char d = simpc::path_drive(o, o["stdout"].get<std::string>());
        if (drives.find(d) == std::string::npos)
            return std::string(".stdout: names drive ") + d + ":, which the scenario does not have";
    }
    if (o.contains("current_drive")) {
        char d = char(std::toupper(static_cast<unsigned char>(o["current_drive"].get<std::string>()[0])));
        if (drives.find(d) == std::string::npos)
            return std::string(".current_drive: drive ") + d + ": is not among the scenario's drives";
    }
    if (o.contains("drives"))
        for (const auto& [letter, dr] : o["drives"].items()) {
            if (!dr.contains("files")) continue;
            for (const auto& [name, f] : dr["files"].items())
                if (name.size() >= 2 && name[1] == ':' &&
                    std::toupper(static_cast<unsigned char>(name[0])) != std::toupper(static_cast<unsigned char>(letter[0])))
                    return ".drives." + letter + ".files[" + json(name).dump() + "]: names drive " + name.substr(0, 2) +
                           " but is listed under drive " + letter;
        }
    return "";
}

std::string key_entry(const json& o, const Place&)
{
    // The two are equal when both keys are there and also when neither is, so one comparison
    // refuses both cases.
    if (has(o, "key") == has(o, "text")) return "a key entry has either \"key\" or \"text\"";
    // The times exclude each other, one counting from the start and the other from the key before;
    // leaving both out is allowed.
    if (has(o, "at_ms") && has(o, "after_ms")) return "a key entry has \"at_ms\" or \"after_ms\", not both";
    return "";
}

std::string file_object(const json& o, const Place&)
{
    // Counts which sources of contents are there; exactly one must be. {} gives 0 and is refused,
    // as is an object with both "hex" and "host", while {"hex": ""} gives 1 and passes.
    int n = int(has(o, "hex")) + int(has(o, "bytes")) + int(has(o, "host"));
    return n == 1 ? "" : "a file is a string or an object with one of \"hex\", \"bytes\" or \"host\"";
}

// --- sections ---------------------------------------------------------

constexpr Field kFileFields[] = {
    text("hex", 0, kAnyLength, "the contents as hex digits, \"4D 5A ...\"", hex_bytes),
    list("bytes", kByte, kAnyLength, "the contents as a list of byte values"),
    text("host", 1, 4096, "a file of the host whose contents the file has", host_path),
};
constexpr Section kFile = section("file", kFileFields, file_object);
// Written out by hand because no builder covers this kind. The length bound applies to the string
// form and kFile to the object form.
constexpr Field kFileItem = {"", Kind::text_or_object, 0, kAnyLength, &kFile, nullptr, nullptr, ""};

constexpr Field kDriveFields[] = {
    integer("bytes_per_sector", 0, 0xFFFF, "free-space query: bytes a sector").by_default(512),
    integer("sectors_per_cluster", 0, 0xFFFF, "free-space query: sectors a cluster").by_default(8),
    integer("total_clusters", 0, 0xFFFF, "free-space query: clusters of the drive").by_default(32000),
    integer("free_clusters", 0, 0xFFFF, "free-space query: free clusters").by_default(16000),
    flag("invalid", "the free-space query fails").by_default(false),
    integer("fill_after", 0, 0xFFFFFFFF, "the drive takes this many bytes of writes"),
    map("files", dos_name, kFileItem, "path -> contents"),
};
constexpr Section kDrive = section("drive", kDriveFields);
constexpr Field kDriveItem = object("", kDrive, "");

constexpr Field kKeyFields[] = {
    text("key", 1, 16, "the key's name or a character", key_name),
    text("text", 0, kAnyLength, "characters typed one after the other"),
    integer("at_ms", 0, kMaxMs, "virtual time from which it is available").worked_out_as("right after the key before it"),
    integer("after_ms", 0, kMaxMs, "virtual time after the key before it"),
};
constexpr Section kKey = section("key", kKeyFields, key_entry);
constexpr Field kKeyItem = object("", kKey, "");

constexpr Field kOsFields[] = {
    text("name", 1, 64, "the system's name in the trace").by_default_text("REAL/32"),
    flag("empty_chain", "a device chain with no header at all").by_default(false),
    text("chain_fault", 4, 7, "a broken device chain: \"self\" or \"garbage\"", chain_fault),
};
constexpr Section kOs = section("os", kOsFields);

// start_ticks stops one tick short of the restart: 1800B0h is 1573040 ticks, about 86400 seconds
// at 18.2 a second, so the count begins within a day.
constexpr Field kBiosFields[] = {
    flag("no_wait", "the BIOS wait (INT 15h AH=86h) answers \"not supported\"").by_default(false),
    integer("start_ticks", 0, 0x1800AF, "the tick count at 0040:006Ch at start (ticks since midnight, 18.2 a "
            "second; at 1800B0h it restarts at 0 and the midnight flag at 0040:0070h is set)").by_default(0),
};
constexpr Section kBiosSection = section("bios", kBiosFields);

constexpr Field kDosFields[] = {
    integer("memory_top", 0x0800, 0xA000, "segment where conventional memory for DOS blocks ends").by_default(0xA000),
    list("fail_alloc", kWord, 64, "allocation sizes (paragraphs) that are refused"),
    integer("files", 5, 255, "handles in the program's table, the five standard ones included").by_default(20),
    integer("date", 19800101, 20991231, "the DOS date at start as YYYYMMDD; the day after at each midnight of "
            "the BIOS tick count").by_default(20260105),
};
constexpr Section kDosSection = section("dos", kDosFields);

constexpr Field kTopFields[] = {
    text("comment", 0, kAnyLength, "free text, in any object"),
    text("current_drive", 1, 2, "letter of the current drive", drive_letter).by_default_text("C"),
    map("drives", drive_letter, kDriveItem, "drive letter -> drive (there is always a C:)"),
    text("stdout", 1, 127, "DOS path standard output is redirected into", stdout_file),
    list("keys", kKeyItem, 100000, "keys to type, in order"),
    integer("mips", 1, 1000, "processor speed, million instructions a second").by_default(Machine::kDefaultMips),
    integer("budget", 1, UINT64_MAX, "instructions after which the program is stopped").by_default(Machine::kDefaultBudget),
    integer("stop_at_ms", 0, kMaxMs, "virtual time at which the program is stopped"),
    integer("idle_stop_ms", 0, kMaxMs, "virtual time a program with no keys left may only poll the keyboard "
            "before the run ends (exit 0); 0: never; not with stop_at_ms").by_default(Bios::kDefaultIdleStopMs),
    integer("runaway", 0, UINT64_MAX, "instructions without a BIOS, DOS or OS call that stop the program")
        .by_default(Machine::kDefaultRunaway),
    integer("translated", 1, Machine::kMaxTranslated, "instructions translated (code that rewrites itself is "
            "translated anew each time) after which the program is stopped").by_default(Machine::kMaxTranslated),
    object("os", kOs, "the multiuser operating system (without it: plain DOS)"),
    flag("precise", "events, time and masked spans follow every instruction").by_default(false),
    flag("fpu", "the PC has a coprocessor: x87 instructions run (without one they raise INT 07h)").by_default(false),
    object("bios", kBiosSection, "the BIOS's wait and tick count"),
    object("dos", kDosSection, "DOS's memory blocks, handle table and date"),
};

// The top level's rule: each device's, then the schema's own.
std::string top_rule(const json& o, const Place& at)
{
    for (const Part* p : device_parts())
        if (p->rule)
            if (std::string why = p->rule(o, at); !why.empty()) return why;
    return scenario_rule(o, at);
}

// The sections below a key, in the order its fields lead to them.
void gather(const Section& s, std::vector<const Section*>* out)
{
    if (std::find(out->begin(), out->end(), &s) != out->end()) return;
    for (const Section* o : *out)
        if (std::strcmp(o->name, s.name) == 0) throw std::logic_error(std::string("two sections named ") + s.name);
    out->push_back(&s);
    std::function<void(const Field&)> visit = [&](const Field& f) {
        if (f.sub) gather(*f.sub, out);
        if (f.item) visit(*f.item);
    };
    for (const Field& f : s) visit(f);
}

const std::vector<const Section*>& all_sections()
{
    static const std::vector<const Section*> all = [] {
        std::vector<const Section*> v;
        gather(top(), &v);
        return v;
    }();
    return all;
}

}  // namespace

const Section& top()
{
    static const std::vector<Field> fields = [] {
        std::vector<Field> v(std::begin(kTopFields), std::end(kTopFields));
        for (const Part* p : device_parts()) v.insert(v.end(), p->keys, p->keys + p->count);
        std::set<std::string> seen;
        for (const Field& f : v)
            if (!seen.insert(f.key).second) throw std::logic_error(std::string("the scenario's key ") + f.key + " is declared twice");
        return v;
    }();
    static const Section s{"scenario", fields.data(), fields.size(), top_rule};
    return s;
}

const Section* const* sections(size_t* count)
{
    *count = all_sections().size();
    return all_sections().data();
}

const Section& section(const char* name)
{
    for (const Section* s : all_sections())
        if (std::strcmp(s->name, name) == 0) return *s;
    throw std::logic_error(std::string("the scenario has no section \"") + name + "\"");
}

std::string file_path_fault(const std::string& path)
{
    const Field& f = *std::find_if(kTopFields, std::end(kTopFields), [](const Field& x) { return std::strcmp(x.key, "stdout") == 0; });
    if (path.size() < f.lo || path.size() > f.hi)
        return "a DOS path of " + std::to_string(f.lo) + " to " + std::to_string(f.hi) + " characters";
    return f.rule(json(path));
}

}  // namespace simpc::schema
