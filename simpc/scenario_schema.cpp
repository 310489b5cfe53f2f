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
//
// .by_default(n) or .by_default_text(s) after a key gives what the machine
// takes when a scenario leaves the key out; the devices read it through
// Fields (simpc/scenario.h), the BIOS, DOS and the OS in the parts the
// simulation completes for them (schema::completed), and none of them
// writes a default of its own.  A key with
// none has a default worked out from other fields or the machine (the
// device says how), or none at all.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "simpc/devices/dovik.h"
#include "simpc/devices/veldrane.h"
#include "simpc/hex.h"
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
constexpr Section section(const char* name, const Field (&f)[N], SectionRule r = nullptr)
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

// A file to redirect standard output into: a DOS name with a file part
// after the drive (not "C:", not a directory "C:\\").
std::string stdout_file(const json& v)
{
    if (std::string why = dos_name(v); !why.empty()) return why;
    std::string s = v.get<std::string>();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.size() >= 2 && s[1] == ':') s = s.substr(2);
    return s.empty() || s.back() == '\\' || s.back() == '/' ? "a file's DOS path (a name after the drive and directory)" : "";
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

std::string chain_fault(const json& v)
{
    const std::string& s = v.get_ref<const std::string&>();
    return s == "self" || s == "garbage" ? "" : "\"self\" or \"garbage\"";
}

std::string ring_text(const json& v)
{
    return v.get_ref<const std::string&>().size() <= 0xFFFF ? "" : "at most 65535 bytes";
}

std::string multiple_of_100h(const json& v) { return *parse_number(v) % 0x100 ? "a multiple of 100h" : ""; }
std::string multiple_of_4k(const json& v) { return *parse_number(v) % 0x1000 ? "a multiple of 1000h (4 KB)" : ""; }

std::string multiple_of_4(const json& v) { return *parse_number(v) % 4 ? "a multiple of 4" : ""; }

// --- cross-field rules ------------------------------------------------

// One Dovik driver and its board (index: its place in the list).
std::string dovik_entry(const json& o, const Place& at)
{
    using D = simpc::DovikDriver;
    long index = at.index < 0 ? 0 : at.index;
    Fields f(o, "dovik");
    uint32_t seg = uint32_t(f.number("segment", D::default_segment(index))), off = uint32_t(f.number("offset"));
    uint32_t lin = seg * 16 + off;
    if (lin < 0x1000 || lin + D::kDriverBytes > 0x7000)
        return std::string(o.contains("segment") ? ".segment" : ".offset") + ": the driver's data (" +
               std::to_string(D::kDriverBytes) + " bytes at segment:offset, here " + hex(lin, 5) + "h" +
               (o.contains("segment") ? "" : ", the segment by default " + hex(seg, 4) + "h for driver " + std::to_string(index)) +
               ") lie in 01000h to 06FFFh";
    uint64_t board = f.number("board_address");
    bool high = board >= 0x100000;
    if (!high && (board < 0xC0000 || board + D::kWindowBytes > 0xF0000))
        return ".board_address: a board below 1 MB lies in C0000h to EFFFFh (its 64 KB), got " + hex(board, 5) + "h";
    if (high && board > 0x100000 && board < 0x110000)
        return ".board_address: a board above 1 MB begins at 100000h or at 110000h and above, got " + hex(board, 5) + "h";
    if (o.contains("window_seg")) {
        uint32_t view = uint32_t(f.number("window_seg", 0)) * 16;
        if (!high && view != board)
            return ".window_seg: the window of a board below 1 MB is the board's own segment (" + hex(board >> 4, 4) + "h)";
        if (high && (view % 0x1000 || view < 0xC0000 || view + D::kWindowBytes > 0xF0000))
            return ".window_seg: the view of a board above 1 MB is a 4 KB aligned segment in C000h to E000h";
    }
    D::Layout l = D::layout(o);
    if (l.end > D::kWindowBytes)
        return ".input_size: the message and the rings of the ports (input_size, output_size) need " +
               std::to_string(l.end) + " bytes of the board's 65536";
    int nports = int(f.number("nports"));
    const char* pos[] = {"input_head", "input_tail", "output_head", "output_tail"};
    for (int i = 0; i < 4; ++i) {
        if (!o.contains(pos[i])) continue;
        const json& v = o[pos[i]];
        for (int c = 0; c < nports; ++c) {
            size_t e = v.is_array() ? std::min(size_t(c), v.size() - 1) : 0;
            uint64_t n = scenario_number(v.is_array() ? v[e] : v, pos[i]);
            uint16_t size = i < 2 ? l.in_size[size_t(c)] : l.out_size[size_t(c)];
            if (size && n >= size)
                return "." + std::string(pos[i]) + (v.is_array() ? "[" + std::to_string(e) + "]" : "") + ": port " +
                       std::to_string(c) + "'s position " + std::to_string(n) + " is past its ring of " +
                       std::to_string(size) + " bytes";
        }
    }
    if (f.flag("message_unterminated")) {
        std::string msg = f.text("message");
        if (msg.empty() || msg.find('\0') != std::string::npos)
            return ".message_unterminated: needs a message that is not empty and has no NUL";
    }
    if (o.contains("traffic"))
        for (size_t i = 0; i < o["traffic"].size(); ++i) {
            uint64_t port = Fields(o["traffic"][i], "traffic").number("port", i);
            if (port >= uint64_t(nports))
                return ".traffic[" + std::to_string(i) + "].port: port " + std::to_string(port) + " is beyond the driver's " +
                       std::to_string(nports) + " ports (0 to " + std::to_string(nports - 1) + ")";
        }
    return "";
}

std::string veldrane_rule(const json& o, const Place&)
{
    using V = simpc::VeldraneDriver;
    Fields f(o, "veldrane");
    uint32_t off = uint32_t(f.number("offset")), more = uint32_t(f.number("more_data")),
             extra = uint32_t(f.number("extra_ptr")), entry = uint32_t(f.number("serial_entry"));
    auto overlap = [](uint32_t a, uint32_t an, uint32_t b, uint32_t bn) { return a < b + bn && b < a + an; };
    if (overlap(off, V::kHeaderBytes, more, V::kCountersBytes))
        return ".more_data: the counters table (" + std::to_string(V::kCountersBytes) + " bytes) overlaps the header (" +
               std::to_string(V::kHeaderBytes) + " bytes at offset)";
    if (overlap(off, V::kHeaderBytes, extra, V::kSettingsBytes))
        return ".extra_ptr: the settings table (" + std::to_string(V::kSettingsBytes) + " bytes) overlaps the header";
    if (overlap(more, V::kCountersBytes, extra, V::kSettingsBytes))
        return ".extra_ptr: the settings table overlaps the counters table";
    if (off + entry < V::kPage || off + entry + 3 > 2 * V::kPage)
        return ".serial_entry: the entry point (offset + serial_entry, here " + hex(off + entry, 4) + "h" +
               ") lies in 1000h to 1FFDh of the segment";
    return "";
}

std::string murlo_rule(const json& o, const Place&)
{
    if (!o.contains("boards")) return "";
    unsigned used = 0;
    for (size_t i = 0; i < o["boards"].size(); ++i) {
        uint64_t slot = Fields(o["boards"][i], "Murlo board").number("slot", i);
        if (slot > 7)
            return ".boards[" + std::to_string(i) + "].slot: board " + std::to_string(i) +
                   " takes slot " + std::to_string(slot) + " by its place; the slots are 0 to 7";
        if (used >> slot & 1)
            return ".boards[" + std::to_string(i) + "].slot: two Murlo boards in slot " + std::to_string(slot);
        used |= 1u << slot;
    }
    return "";
}

// Rules across the sections of the whole scenario.
std::string scenario_rule(const json& o, const Place&)
{
    // A replayed capture brings its own system and drivers.
    if (has(o, "capture_from") && !has(o, "capture")) return "\"capture_from\" needs a \"capture\" to replay";
    if (has(o, "capture"))
        for (const char* k : {"os", "dovik", "veldrane"})
            if (has(o, k)) return std::string("\"capture\" rebuilds the system and its drivers: not with \"") + k + "\"";
    bool precise = o.value("precise", false);
    if (o.contains("dovik")) {
        const json& all = o["dovik"];
        for (size_t d = 0; d < (all.is_array() ? all.size() : 1); ++d) {
            const json& one = all.is_array() ? all[d] : all;
            if (!one.contains("traffic")) continue;
            for (size_t i = 0; i < one["traffic"].size(); ++i)
                for (const char* k : {"rx_every", "read_every", "write_every", "tx_every"})
                    if (Fields(one["traffic"][i], "traffic").number(k) && !precise)
                        return std::string(".dovik") + (all.is_array() ? "[" + std::to_string(d) + "]" : "") + ".traffic[" +
                               std::to_string(i) + "]." + k + ": a count of instructions needs \"precise\": true";
        }
    }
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
    if (has(o, "key") == has(o, "text")) return "a key entry has either \"key\" or \"text\"";
    if (has(o, "at_ms") && has(o, "after_ms")) return "a key entry has \"at_ms\" or \"after_ms\", not both";
    return "";
}

std::string file_object(const json& o, const Place&)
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
    integer("at_ms", 0, kMaxMs, "virtual time from which it is available"),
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

constexpr Field kVersionFields[] = {
    integer("major", 0, 0xFF, "major version byte").by_default(7),
    integer("minor", 0, 0xFF, "minor version byte").by_default(5),
    Field{"suffix", Kind::character, 0, 0, nullptr, nullptr, nullptr, "suffix byte: a character or a number"}.by_default('a'),
};
constexpr Section kVersion = section("version", kVersionFields);

constexpr Field kMurloBoardFields[] = {
    integer("slot", 0, 7, "board index, unit = slot + 1"),
    integer("ports", 0, 0xFF, "port count the firmware reports").by_default(8),
    object("version", kVersion, "version bytes"),
    integer("boot_ms", 0, kMaxMs, "virtual time from the run to the status bytes").by_default(500),
    integer("ready_on_read", 1, 0xFFFFFFFF, "the ready flag reads 1 first on this read").by_default(1),
    flag("never_ready", "the firmware never writes the ready flag").by_default(false),
    list("booting_values", kByte, 256, "what the ready byte holds on the reads before it reads 1"),
};
constexpr Section kMurloBoard = section("Murlo board", kMurloBoardFields);
constexpr Field kMurloBoardItem = object("", kMurloBoard, "");

constexpr Field kMurloFields[] = {
    integer("segment", 0xA000, 0xFF00, "segment of the board memory area", multiple_of_100h).by_default(0xD000),
    list("boards", kMurloBoardItem, 8, "the boards"),
    integer("mask", 0, 0xFF, "presence mask function 12h reports instead"),
    flag("generate_image", "C:\\MURLO.BIN is written at start").by_default(false),
    text("image", 1, 127, "DOS path of the image", dos_name).by_default_text("C:\\MURLO.BIN"),
};
constexpr Section kMurlo = section("murlo", kMurloFields, murlo_rule);

constexpr Field kRingText = text("", 0, 0xFFFF, "", ring_text);

constexpr Field kLineChangeFields[] = {
    integer("at_ms", 0, kMaxMs, "virtual time of the change").by_default(0),
    integer("port", 0, 31, "the port (0-based)").by_default(0),
    integer("bits", 0, 0xFF, "its new line bits").by_default(0),
};
constexpr Section kLineChange = section("line change", kLineChangeFields);
constexpr Field kLineChangeItem = object("", kLineChange, "");

constexpr Field kDriverLockFields[] = {
    integer("every_ms", 1, kMaxMs, "how often the driver tries to take the lock").by_default(1000),
    integer("hold_ms", 0, kMaxMs, "how long it holds it").by_default(10),
    integer("first_ms", 0, kMaxMs, "its first try"),
    flag("forever", "once taken, the lock is never given back").by_default(false),
};
constexpr Section kDriverLock = section("driver lock", kDriverLockFields);

constexpr Field kTrafficFields[] = {
    integer("port", 0, 31, "the port (0-based), default the entry's index"),
    integer("rx_per_s", 0, 10'000'000, "bytes a second the board receives on the line").by_default(0),
    integer("read_per_s", 0, 10'000'000, "bytes a second the operating system reads").by_default(0),
    integer("write_per_s", 0, 10'000'000, "bytes a second the operating system writes").by_default(0),
    integer("tx_per_s", 0, 10'000'000, "bytes a second the board sends").by_default(0),
    integer("rx_every", 0, 0xFFFFFFFF, "a byte received every this many instructions (precise runs)").by_default(0),
    integer("read_every", 0, 0xFFFFFFFF, "a byte read every this many instructions (precise runs)").by_default(0),
    integer("write_every", 0, 0xFFFFFFFF, "a byte written every this many instructions (precise runs)").by_default(0),
    integer("tx_every", 0, 0xFFFFFFFF, "a byte sent every this many instructions (precise runs)").by_default(0),
    text("rx_data", 0, 0xFFFF, "the bytes received, repeated").by_default_text(""),
    text("tx_data", 0, 0xFFFF, "the bytes written, repeated").by_default_text(""),
    flag("reader", "a reader waits on the port when its input is empty").by_default(false),
    flag("writer", "a writer waits on the port when its output is full").by_default(false),
    integer("phase_us", 0, 1'000'000'000, "delay of the first byte").by_default(0),
};
constexpr Section kTraffic = section("traffic", kTrafficFields);
constexpr Field kTrafficItem = object("", kTraffic, "");

constexpr Field kDovikFields[] = {
    text("name", 0, 8, "device name in the driver's header").by_default_text(DovikDriver::kDeviceName),
    integer("segment", 0x0100, 0x06FF, "segment of the driver's data"),
    integer("offset", 0, 0xFFFF, "offset of the driver's data").by_default(0),
    text("date", 0, 10, "the driver's date text").by_default_text("01/11/97"),
    integer("nports", 0, 32, "ports served").by_default(16),
    integer("ioport", 0, 0xFFFF, "the board's I/O port").by_default(0x320),
    integer("first_port", 0, 0xFF, "first port number").by_default(1),
    integer("board_type", 0, 0xFF, "board model code").by_default(2),
    integer("board_address", 0, 0xFFFFFFFF, "physical address of the board's 64 KB", multiple_of_4k).by_default(0xD8000),
    integer("window_seg", 0, 0xFFFF, "segment of the driver's view of the window"),
    integer("address", 0, 0xFF, "the driver's record of the board address, 64 KB units"),
    integer("more_address", 0, 0xFF, "its 4 KB part"),
    integer("sysdat", 0, 0xFFFF, "SYSDAT segment the driver recorded"),
    integer("resident_ptr", 0, 0xFFFF, "end of the resident driver").by_default(0x1A40),
    integer("serial_id", 0, 0xFFFF, "driver data field").by_default(0x2A17),
    integer("attribute", 0, 0xFFFF, "device attribute word").by_default(0x8000),
    integer("master_lock", 0, 0xFF, "driver data field").by_default(0),
    integer("ptbl_seg", 0, 0xFFFF, "driver data field"),
    per_port("input_size", 0xFFFF, "length of each channel's input ring").by_default(1024),
    per_port("output_size", 0xFFFF, "length of each channel's output ring").by_default(512),
    text("message", 0, 0x10000 - 0x034A - 1, "the board's software message").by_default_text("Corvane firmware 3.10 running"),
    flag("message_unterminated", "the message fills the window with no NUL").by_default(false),
    per_port("last_read", 0xFF, "driver data byte a port").by_default(0),
    per_port("last_wrote", 0xFF, "driver data byte a port").by_default(0),
    per_port("mu_baud", 0xFF, "driver data byte a port").by_default(0x0E),
    per_port("mu_modem", 0xFF, "driver data byte a port").by_default(0),
    per_port("mu_word", 0xFF, "driver data byte a port").by_default(0x03),
    per_port("mu_prot", 0xFF, "driver data byte a port").by_default(0),
    per_port("mu_vs", 0xFF, "driver data byte a port").by_default(0),
    per_port("input_wait", 0xFF, "driver data byte a port").by_default(0),
    per_port("output_wait", 0xFF, "driver data byte a port").by_default(0),
    integer("nports_field", 0, 0xFF, "the nports byte the driver data show, when it differs from the ports served"),
    per_port("input_head", 0xFFFF, "each channel's input head at start").by_default(0),
    per_port("input_tail", 0xFFFF, "each channel's input tail at start").by_default(0),
    per_port("output_head", 0xFFFF, "each channel's output head at start").by_default(0),
    per_port("output_tail", 0xFFFF, "each channel's output tail at start").by_default(0),
    one_or_list("input_bytes", kRingText, 32, "what the input rings hold at start: a text, or \"count\""),
    one_or_list("output_bytes", kRingText, 32, "what the output rings hold at start: a text, or \"count\""),
    per_port("line_bits", 0xFF, "line bits the board replies with (01h CTS, 04h CD, 10h DSR: set = down)").by_default(0),
    list("line_changes", kLineChangeItem, 1000, "changes of a port's line bits over time"),
    integer("reply_extra_bits", 0, 0xFF, "bits set in every reply besides the line bits").by_default(0),
    integer("reply_ms", 0, kMaxMs, "the board's reply delay").by_default(5),
    integer("poll_ms", 1, kMaxMs, "how often the board looks at its master output queue").by_default(1),
    integer("poll_from_ms", 0, kMaxMs, "the board's first look at it").by_default(0),
    flag("never_answers", "the board takes requests but never answers").by_default(false),
    flag("never_takes", "the board never takes requests").by_default(false),
    integer("master_at", 0, 60, "where both master queues stand at start (a multiple of 4 below 64)", multiple_of_4).by_default(0),
    integer("pending_requests", 0, 15, "requests of an earlier user still in the master output queue (it holds 15)").by_default(0),
    object("driver_lock", kDriverLock, "the driver takes the master lock now and then"),
    list("traffic", kTrafficItem, 32, "bytes moving through the ports"),
};
constexpr Section kDovik = section("dovik", kDovikFields, dovik_entry);
constexpr Field kDovikItem = object("", kDovik, "");

constexpr Field kVByte = integer("", 0, 0xFF, "");
constexpr Field kVWord = integer("", 0, 0xFFFF, "");
constexpr Field kVRate = integer("", 0, 1'000'000, "");
constexpr Field kVFlag = flag("", "");
constexpr Field vport(const char* k, const Field& item, const char* doc) { return one_or_list(k, item, 64, doc); }

constexpr Field kVeldraneFields[] = {
    text("name", 0, 8, "device name in the driver's header").by_default_text(VeldraneDriver::kDeviceName),
    integer("segment", 0x0100, 0x0600, "segment of the driver (a multiple of 100h)", multiple_of_100h).by_default(0x0200),
    integer("offset", 0, 0x1000 - simpc::VeldraneDriver::kHeaderBytes, "offset of the driver's header in its segment").by_default(0x0040),
    integer("more_data", 0, 0x1000 - simpc::VeldraneDriver::kCountersBytes, "offset of the counters table in the segment").by_default(0x0100),
    integer("extra_ptr", 0, 0x1000 - simpc::VeldraneDriver::kSettingsBytes, "offset of the settings table in the segment").by_default(0x0508),
    integer("serial_entry", 0, 0xFFFF, "offset of the serial entry point from the header").by_default(0x1000),
    text("revision", 0, 10, "the driver's revision text").by_default_text("V1.42"),
    integer("nports", 0, 0xFF, "ports served").by_default(20),
    integer("board_ports", 0, 0xFF, "header field: board ports"),
    integer("total_boxes", 0, 0xFF, "header field: total boxes"),
    integer("sysdat", 0, 0xFFFF, "SYSDAT segment the driver recorded"),
    integer("ioport", 0, 0xFFFF, "the board's I/O port").by_default(0x2A0),
    integer("resident_ptr", 0, 0xFFFF, "end of the resident driver").by_default(0x1200),
    integer("max_fifo", 0, 0xFFFF, "header field: FIFO size").by_default(512),
    integer("instruct_counter", 0, 0xFFFF, "header field: output FIFO room").by_default(480),
    integer("product_id", 0, 0xFF, "board type code").by_default(0x40),
    integer("bit16", 0, 0xFF, "bus-width state").by_default(0x30),
    integer("fifo_size", 0, 0xFF, "header byte fifo_size").by_default(16),
    integer("load_version", 0, 0xFF, "download version, first number").by_default(2),
    integer("load_rev", 0, 0xFF, "download version, second number").by_default(1),
    integer("load_subrev", 0, 0xFF, "download version, third number").by_default(7),
    integer("attribute", 0, 0xFFFF, "device attribute word").by_default(0x8000),
    vport("transmit_space", kVWord, "each port's free transmit room").by_default(1024),
    vport("transmit_counter", kVWord, "each port's transmit counter at start").by_default(0),
    vport("receive_counter", kVWord, "each port's receive counter at start").by_default(0),
    vport("t_char", kVByte, "each port's last character sent at start").by_default(0),
    vport("r_char", kVByte, "each port's last character received at start").by_default(0),
    vport("p_prot", kVByte, "each port's flow-control flags (04h CTS, 02h DSR, 01h XON)").by_default(0),
    vport("msr", kVByte, "each port's modem status (function 9)").by_default(0xB0),
    vport("msr_high", kVByte, "the high byte the driver leaves beside it").by_default(0xA5),
    vport("diag1", kVByte, "each port's first diagnostic byte (function 0Bh)").by_default(0),
    vport("diag2", kVByte, "the second").by_default(0),
    vport("diag3", kVByte, "the third").by_default(0),
    vport("diag4", kVByte, "the fourth").by_default(0),
    vport("diagnostics", kVFlag, "the driver offers function 0Bh (revision 1.4 on)").by_default(true),
    vport("receive_rate", kVRate, "bytes a second each port receives").by_default(0),
    vport("transmit_rate", kVRate, "bytes a second each port sends").by_default(0),
    text("receive_text", 1, 0xFFFF, "the bytes received, repeated").by_default_text("The quick brown fox jumps over the lazy dog. "),
    text("transmit_text", 1, 0xFFFF, "the bytes sent, repeated").by_default_text("login: user\r\nPassword:\r\n$ ls -l\r\n"),
    integer("tick_ms", 1, 1000, "how often the driver's interrupt work runs").by_default(10),
};
constexpr Section kVeldrane = section("veldrane", kVeldraneFields, veldrane_rule);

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
    map("drives", drive_letter, kDriveItem, "drive letter -> drive"),
    text("stdout", 1, 127, "DOS path standard output is redirected into", stdout_file),
    list("keys", kKeyItem, 100000, "keys to type"),
    integer("mips", 1, 1000, "processor speed, million instructions a second").by_default(Machine::kDefaultMips),
    integer("budget", 1, UINT64_MAX, "instructions after which the program is stopped").by_default(Machine::kDefaultBudget),
    integer("stop_at_ms", 0, kMaxMs, "virtual time at which the program is stopped"),
    integer("runaway", 0, UINT64_MAX, "instructions without a BIOS, DOS or OS call that stop the program")
        .by_default(Machine::kDefaultRunaway),
    integer("translated", 1, Machine::kMaxTranslated, "instructions translated (code that rewrites itself is "
            "translated anew each time) after which the program is stopped").by_default(Machine::kMaxTranslated),
    object("murlo", kMurlo, "Murlo ORVEX boards"),
    object("os", kOs, "the multiuser operating system"),
    one_or_list("dovik", kDovikItem, 24, "Dovik drivers and their boards"),
    object("veldrane", kVeldrane, "a resident Veldrane driver"),
    flag("precise", "events, time and masked spans follow every instruction").by_default(false),
    object("bios", kBiosSection, "faults of the BIOS"),
    object("dos", kDosSection, "DOS's conventional memory"),
    text("capture", 1, 4096, "a capture file of mpsnap: the machine rebuilt from it (relative to the scenario file)"),
    integer("capture_from", 1, 100, "the capture (from 1) the replay begins with; the later ones follow at their times")
        .by_default(1),
};
constexpr Section kTop = section("scenario", kTopFields, scenario_rule);

constexpr const Section* kSections[] = {&kTop,        &kDrive,      &kFile,      &kKey,       &kOs,
                                        &kMurlo,      &kMurloBoard, &kVersion,   &kDovik,     &kLineChange,
                                        &kDriverLock, &kTraffic,    &kVeldrane,  &kBiosSection, &kDosSection};

}  // namespace

const Section& top() { return kTop; }

const Section* const* sections(size_t* count)
{
    *count = std::size(kSections);
    return kSections;
}

const Section& section(const char* name)
{
    for (const Section* s : kSections)
        if (std::strcmp(s->name, name) == 0) return *s;
    throw std::logic_error(std::string("the scenario has no section \"") + name + "\"");
}

std::string file_path_fault(const std::string& path)
{
    const Field& f = *std::find_if(kTop.begin(), kTop.end(), [](const Field& x) { return std::strcmp(x.key, "stdout") == 0; });
    if (path.size() < f.lo || path.size() > f.hi)
        return "a DOS path of " + std::to_string(f.lo) + " to " + std::to_string(f.hi) + " characters";
    return f.rule(json(path));
}

}  // namespace simpc::schema
