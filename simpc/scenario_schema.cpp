// The scenario schema: one table a section, one line a key.  A key added
// here is checked at once; docs/scenarios.md must name it (a test checks).
//
//   integer(key, lo, hi, doc)       a number from lo to hi (JSON or hex string)
//   flag(key, doc)                  true or false
//   text(key, lo, hi, doc, rule)    a string of lo to hi bytes
//   object(key, section, doc)       an object of that section's keys
//   list(key, item, max, doc)       a list of at most max entries like item
//   one_or_list(key, item, max, doc) one value like item, or a list of them
//   per_port(key, hi, doc)          a number 0 to hi, or a list of one a port
//   map(key, key_rule, item, doc)   an object with free keys, values like item
#include <cctype>
#include <cstring>
#include <iterator>

#include "simpc/machine/bios.h"
#include "simpc/scenario.h"

namespace simpc::schema {

namespace {

using nlohmann::json;

constexpr uint64_t kMaxMs = 1'000'000'000;  // some 11 days of virtual time
constexpr uint64_t kAnyLength = 1u << 24;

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
constexpr Section section(const char* name, const Field (&f)[N], Rule r = nullptr)
{
    return {name, f, N, r};
}

// --- rules ------------------------------------------------------------

bool has(const json& o, const char* k) { return o.contains(k); }

std::string drive_letter(const json& v)
{
    const std::string& s = v.get_ref<const std::string&>();
    bool ok = (s.size() == 1 || (s.size() == 2 && s[1] == ':')) && std::isalpha(static_cast<unsigned char>(s[0]));
    return ok ? "" : "a drive letter, \"A\" to \"Z\"";
}

std::string dos_name(const json& v)
{
    for (char c : v.get_ref<const std::string&>())
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*?<>|", c))
            return "a DOS file name (no control characters, no \" * ? < > |)";
    return "";
}

std::string key_name(const json& v)
{
    uint8_t a, s;
    return key_by_name(v.get<std::string>(), &a, &s)
               ? ""
               : "a single character or a key name (Esc, Enter, Tab, Backspace, Space, F1-F12, Home, End, PgUp, "
                 "PgDn, Up, Down, Left, Right, Ins, Del, KP0-KP9, KP.)";
}

std::string hex_bytes(const json& v)
{
    size_t digits = 0;
    for (char c : v.get_ref<const std::string&>()) {
        if (std::isxdigit(static_cast<unsigned char>(c))) ++digits;
        else if (c != ' ' && c != '\n' && c != '\t' && c != ',') return "hex digits in pairs, blanks between them";
    }
    return digits % 2 ? "hex digits in pairs (an odd number of digits here)" : "";
}

std::string multiple_of_100h(const json& v) { return *parse_number(v) % 0x100 ? "a multiple of 100h" : ""; }
std::string multiple_of_4k(const json& v) { return *parse_number(v) % 0x1000 ? "a multiple of 1000h (4 KB)" : ""; }

std::string key_entry(const json& o)
{
    if (has(o, "key") == has(o, "text")) return "a key entry has either \"key\" or \"text\"";
    if (has(o, "at_ms") && has(o, "after_ms")) return "a key entry has \"at_ms\" or \"after_ms\", not both";
    return "";
}

std::string file_object(const json& o)
{
    int n = int(has(o, "hex")) + int(has(o, "bytes")) + int(has(o, "host"));
    return n == 1 ? "" : "a file is a string or an object with one of \"hex\", \"bytes\" or \"host\"";
}

// --- items ------------------------------------------------------------

constexpr Field kByte = integer("", 0, 0xFF, "");
constexpr Field kWord = integer("", 0, 0xFFFF, "");

constexpr Field per_port(const char* k, uint64_t hi, const char* doc)
{
    return one_or_list(k, hi <= 0xFF ? kByte : kWord, 32, doc);
}

// --- sections ---------------------------------------------------------

constexpr Field kFileFields[] = {
    text("hex", 0, kAnyLength, "the contents as hex digits, \"4D 5A ...\"", hex_bytes),
    list("bytes", kByte, kAnyLength, "the contents as a list of byte values"),
    text("host", 1, 4096, "a file of the host whose contents the file has"),
};
constexpr Section kFile = section("file", kFileFields, file_object);
constexpr Field kFileItem = {"", Kind::text_or_object, 0, kAnyLength, &kFile, nullptr, nullptr, ""};

constexpr Field kDriveFields[] = {
    integer("bytes_per_sector", 0, 0xFFFF, "free-space query: bytes a sector"),
    integer("sectors_per_cluster", 0, 0xFFFF, "free-space query: sectors a cluster"),
    integer("total_clusters", 0, 0xFFFF, "free-space query: clusters of the drive"),
    integer("free_clusters", 0, 0xFFFF, "free-space query: free clusters"),
    flag("invalid", "the free-space query fails"),
    integer("fill_after", 0, 0xFFFFFFFF, "the drive takes this many bytes of writes"),
    map("files", dos_name, kFileItem, "path -> contents"),
};
constexpr Section kDrive = section("drive", kDriveFields);
constexpr Field kDriveItem = object("", kDrive, "");

constexpr Field kKeyFields[] = {
    text("key", 1, 16, "the key's name or a character", key_name),
    text("text", 0, kAnyLength, "characters typed one after the other"),
    integer("at_ms", 0, kMaxMs, "virtual time from which it is available"),
    integer("after_ms", 0, kMaxMs, "virtual time after the key before it"),
};
constexpr Section kKey = section("key", kKeyFields, key_entry);
constexpr Field kKeyItem = object("", kKey, "");

constexpr Field kOsFields[] = {
    text("name", 1, 64, "the system's name in the trace"),
    flag("empty_chain", "a device chain with no header at all"),
};
constexpr Section kOs = section("os", kOsFields);

constexpr Field kVersionFields[] = {
    integer("major", 0, 0xFF, "major version byte"),
    integer("minor", 0, 0xFF, "minor version byte"),
    {"suffix", Kind::character, 0, 0, nullptr, nullptr, nullptr, "suffix byte: a character or a number"},
};
constexpr Section kVersion = section("version", kVersionFields);

constexpr Field kMurloBoardFields[] = {
    integer("slot", 0, 7, "board index, unit = slot + 1"),
    integer("ports", 0, 0xFF, "port count the firmware reports"),
    object("version", kVersion, "version bytes"),
    integer("boot_ms", 0, kMaxMs, "virtual time from the run to the status bytes"),
    integer("ready_on_read", 1, 0xFFFFFFFF, "the ready flag reads 1 first on this read"),
    flag("never_ready", "the firmware never writes the ready flag"),
};
constexpr Section kMurloBoard = section("Murlo board", kMurloBoardFields);
constexpr Field kMurloBoardItem = object("", kMurloBoard, "");

constexpr Field kMurloFields[] = {
    integer("segment", 0xA000, 0xFF00, "segment of the board memory area", multiple_of_100h),
    list("boards", kMurloBoardItem, 8, "the boards"),
    integer("mask", 0, 0xFF, "presence mask function 12h reports instead"),
    flag("generate_image", "C:\\MURLO.BIN is written at start"),
    text("image", 1, 127, "DOS path of the image", dos_name),
};
constexpr Section kMurlo = section("murlo", kMurloFields);

constexpr Field kDovikFields[] = {
    text("name", 0, 8, "device name in the driver's header"),
    integer("segment", 0x0100, 0x06FF, "segment of the driver's data"),
    integer("offset", 0, 0xFFFF, "offset of the driver's data"),
    text("date", 0, 10, "the driver's date text"),
    integer("nports", 0, 32, "ports served"),
    integer("ioport", 0, 0xFFFF, "the board's I/O port"),
    integer("first_port", 0, 0xFF, "first port number"),
    integer("board_type", 0, 0xFF, "board model code"),
    integer("board_address", 0, 0xFFFFFFFF, "physical address of the board's 64 KB", multiple_of_4k),
    integer("window_seg", 0, 0xFFFF, "segment of the driver's view of the window"),
    integer("address", 0, 0xFF, "the driver's record of the board address, 64 KB units"),
    integer("more_address", 0, 0xFF, "its 4 KB part"),
    integer("sysdat", 0, 0xFFFF, "SYSDAT segment the driver recorded"),
    integer("resident_ptr", 0, 0xFFFF, "end of the resident driver"),
    integer("serial_id", 0, 0xFFFF, "driver data field"),
    integer("attribute", 0, 0xFFFF, "device attribute word"),
    integer("master_lock", 0, 0xFF, "driver data field"),
    integer("ptbl_seg", 0, 0xFFFF, "driver data field"),
    per_port("input_size", 0xFFFF, "length of each channel's input ring"),
    per_port("output_size", 0xFFFF, "length of each channel's output ring"),
    text("message", 0, 0x10000 - 0x034A - 1, "the board's software message"),
    flag("message_unterminated", "the message fills the window with no NUL"),
    per_port("last_read", 0xFF, "driver data byte a port"),
    per_port("last_wrote", 0xFF, "driver data byte a port"),
    per_port("mu_baud", 0xFF, "driver data byte a port"),
    per_port("mu_modem", 0xFF, "driver data byte a port"),
    per_port("mu_word", 0xFF, "driver data byte a port"),
    per_port("mu_prot", 0xFF, "driver data byte a port"),
    per_port("mu_vs", 0xFF, "driver data byte a port"),
    per_port("input_wait", 0xFF, "driver data byte a port"),
    per_port("output_wait", 0xFF, "driver data byte a port"),
};
constexpr Section kDovik = section("dovik", kDovikFields);
constexpr Field kDovikItem = object("", kDovik, "");

constexpr Field kTopFields[] = {
    text("comment", 0, kAnyLength, "free text, in any object"),
    text("current_drive", 1, 2, "letter of the current drive", drive_letter),
    map("drives", drive_letter, kDriveItem, "drive letter -> drive"),
    text("stdout", 1, 127, "DOS path standard output is redirected into", dos_name),
    list("keys", kKeyItem, 100000, "keys to type"),
    integer("mips", 1, 1000, "processor speed, million instructions a second"),
    integer("budget", 1, UINT64_MAX, "instructions after which the program is stopped"),
    integer("stop_at_ms", 0, kMaxMs, "virtual time at which the program is stopped"),
    integer("runaway", 0, UINT64_MAX, "instructions without a BIOS, DOS or OS call that stop the program"),
    object("murlo", kMurlo, "Murlo ORVEX boards"),
    object("os", kOs, "the multiuser operating system"),
    one_or_list("dovik", kDovikItem, 24, "Dovik drivers and their boards"),
};
constexpr Section kTop = section("scenario", kTopFields);

constexpr const Section* kSections[] = {&kTop, &kDrive, &kFile, &kKey, &kOs, &kMurlo, &kMurloBoard, &kVersion, &kDovik};

}  // namespace

const Section& top() { return kTop; }

const Section* const* sections(size_t* count)
{
    *count = std::size(kSections);
    return kSections;
}

}  // namespace simpc::schema
