// simpc --diagnose: what a capture (simpc/capture/capture.h) says is wrong on the
// site, port by port, with the values that prove it, and what it could not
// see.  The rules are in docs/diagnose.md, one row each in the registry
// (diagnosis_rules(); simpc/desk/diagnose_rules.cpp), each a function of its own
// that reads the site's records as the model below holds them: the driver
// data, the board window, the port samples, the line states and the
// Veldrane answers, decoded from the capture in simpc/desk/diagnose.cpp at the
// offsets of the simulated devices' layouts (simpc/devices/dovik.h,
// veldrane.h) and nowhere else.
//
// The model and the rules use the standard library and the capture format's
// records (shared/capture_format.h) only: no file, no JSON.  The text and
// the JSON are layers on top (simpc/desk/diagnose_output.h), as is the report
// page (simpc/desk/report.h).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/capture_format.h"

namespace simpc {

struct Capture;
struct CaptureDriver;

// One Dovik port at one capture.
struct DovikPortState {
    bool sampled = false;
    capture_format::port_sample s{};
    uint16_t in_start = 0, in_size = 0, out_start = 0, out_size = 0;  // from the board window record
    uint8_t vs = 0, prot = 0, baud = 0, word = 0;                      // mu_vs, mu_prot, mu_baud, mu_word
    int line_result = -1;  // capture_format::kResult...; -1 not asked (no /L)
    uint8_t line_bits = 0;
    bool has_traffic = false;  // the last bytes received are in the capture (not /P)
    std::array<uint8_t, capture_format::kInputShown> input{};  // oldest first
    // A ring that fits its window (its start and size within 64 KB, its size
    // not 0) and whose sampled head and tail lie inside it.
    bool in_inside() const;
    bool out_inside() const;
    // Bytes waiting in the queue (the producer's tail ahead of the consumer's
    // head); 0 when the ring is not inside.
    uint32_t in_fill() const;
    uint32_t out_fill() const;
    bool console() const { return (vs & port_texts::kVsConsole) != 0; }
    static constexpr uint32_t kWindowBytes = 0x10000;  // the board window a ring lies in
};

// One Veldrane port at one capture.
struct VeldranePortState {
    bool read = false;  // its counters and settings are in the capture
    uint16_t space = 0, tx_count = 0, rx_count = 0;
    uint8_t t_char = 0, r_char = 0, prot = 0;
    bool diag_asked = false;
    uint16_t diag_result = 0;
    std::array<uint8_t, 4> diag{};
    int msr = -1;  // -1 not asked; 0-255; capture_format::kMsrNotAsked no room to ask
};

// A driver at one capture.
struct DriverState {
    size_t capture = 0;  // 0-based
    const CaptureDriver* d = nullptr;  // for the layers on top; the rules do not read it
    bool read = false;    // its record is in the capture
    bool window = false;  // Dovik: the board window record is in the capture
    uint8_t nports = 0, master_lock = 0;
    uint16_t master_in[4] = {}, master_out[4] = {};  // start, size, head, tail
    std::string date;                                // Dovik date, Veldrane revision (bytes as read)
    bool has_message = false, message_ends = false;  // Dovik: the board's message
    std::string message;                             // its bytes as read (CP437), up to its NUL
    uint16_t message_at = 0;                         // its offset in the window
    std::vector<DovikPortState> dovik;
    std::vector<VeldranePortState> veldrane;
};

// A driver as the captures show it, found at the same place in each.
struct DriverView {
    uint8_t kind = 0;  // capture_format::kKindDovik, kKindVeldrane
    uint16_t seg = 0, off = 0;
    std::vector<DriverState> captures;  // its state at each capture that found it
    std::string name() const;     // "Dovik driver at 0400:0000"
    // Ports as the monitor numbers them: dovikx from 1, VELDRAX from 0.
    int shown_port(size_t index) const { return kind == capture_format::kKindDovik ? int(index) + 1 : int(index); }
    size_t ports() const;  // ports with state in the captures (within the driver's tables)
};

// What the rules know of the site as a whole.
struct SiteState {
    std::string name;  // the capture file
    size_t captures = 0;
    uint16_t flags = 0, count = 0, interval = 0;  // capture_format::kFlag..., /N, /I
    bool stopped_early = false;  // the series stopped by Esc before its /N
    bool has_os = false, multiuser = false;
    uint16_t probe_ax = 0, dos_version = 0;
    bool has_chain = false;
    uint8_t chain_end = 0;  // capture_format::kChainEndsAtFFFF, kChainTooLong, kChainLoops
    std::vector<capture_format::chain_entry> chain;
    // The values of a damaged site that the capture reader listed (what a
    // replay refuses): the capture each is of (0-based, -1 the file's own
    // sections) and what.
    std::vector<std::pair<int, std::string>> damage;
    // Header i's name, its bytes outside printable ASCII as '.', trailing blanks dropped.
    std::string header_name(size_t i) const;
    bool lines() const { return (flags & capture_format::kFlagLines) != 0; }
    bool private_() const { return (flags & capture_format::kFlagPrivate) != 0; }
};

// A line of evidence: the prose, and the numbers it states for a desk's
// own tools.
struct Evidence {
    Evidence() = default;
    Evidence(std::string t, int f = -1, int l = -1, std::vector<std::pair<std::string, int64_t>> v = {})
        : text(std::move(t)), from(f), to(l), values(std::move(v))
    {
    }
    std::string text;
    int from = -1, to = -1;  // the captures it speaks of (0-based); -1 none
    std::vector<std::pair<std::string, int64_t>> values;  // {"fill", 119}, {"size", 1024}, ...
};

struct Finding {
    // Most serious first.  A rule's finding has the rule's severity while it
    // holds at the last capture, warning when it cleared before it, note
    // when the captures cannot decide it (one capture where two would).
    enum Severity { kFault = 0, kWarning = 1, kNote = 2 };
    enum Status { kHolds = 0, kCleared = 1, kUndecided = 2 };
    Severity severity = kFault;
    Status status = kHolds;
    std::string rule;  // its name in the registry and docs/diagnose.md
    int driver = -1;   // index in Diagnosis::drivers, -1 the site
    int port = -1;     // as the monitor shows it, -1 the whole driver
    std::string what;  // one line
    std::vector<Evidence> evidence;
    std::string check;  // what to check on site
    // The captures it stands on (0-based): the run, or the one capture.
    // Holds: from `from` to the last capture; cleared: up to `to`, no longer
    // at `to` + 1.
    int from = -1, to = -1;
    std::string status_text;  // "since capture 2 (2.0 s), 4.0 s to the last capture", ...
    // The port's other rules that its damaged values kept from applying.
    std::vector<std::string> not_applied;
};

// Findings alike but for the port: one rule, driver, severity, status and
// check (the text and the page show them as one, listing the ports; the
// JSON keeps each its own entry).
struct FindingGroup {
    std::vector<size_t> members;  // indexes in Diagnosis::findings, ports ascending
};

// A rule the captures did not let apply, and why.
struct NotApplied {
    std::string rule;
    int driver = -1;  // index in Diagnosis::drivers, -1 the site
    int port = -1;    // as the monitor shows it, -1 every port
    std::string why;      // "needs 2 captures", "needs /L", "/P: no traffic", ...
    std::string command;  // the MPSNAP command that lets it apply; "" when none would
};

// The registry's public view: one row a rule, most serious first within a
// severity (the order of the findings).
enum Need : uint8_t {
    kNeedsCaptures = 0x01,  // two captures or more (a value seen to stand still)
    kNeedsLines = 0x02,     // the line states (MPSNAP /L)
    kNeedsTraffic = 0x04,   // the traffic bytes (not /P)
};
enum class Scope : uint8_t { site, driver, dovik_driver, dovik_port, veldrane_driver, veldrane_port };
struct RuleInfo {
    const char* name;
    Finding::Severity severity;  // while it holds
    uint8_t needs;               // Need bits
    Scope scope;
    const char* looks_at;  // what it reads
    const char* text;      // one line: what it finds
};
std::span<const RuleInfo> diagnosis_rules();
const RuleInfo* find_rule(std::string_view name);
std::string scope_text(Scope s);     // "Dovik port"
std::string needs_text(uint8_t needs);  // "2 captures, /L"; "" none

struct Diagnosis {
    const Capture* capture = nullptr;  // for the layers on top; the rules read `site`
    SiteState site;
    std::vector<double> seconds;  // of each capture from the first
    std::vector<DriverView> drivers;
    std::vector<Finding> findings;  // most serious first
    std::vector<FindingGroup> groups;  // all findings, in the same order
    std::vector<NotApplied> not_applied;
    // What the reader should know of the series itself: "stopped by Esc
    // after 3 of 10 captures", "taken with /P: no traffic bytes".
    std::vector<std::string> remarks;

    size_t count(Finding::Severity s) const;
    // clean: nothing wrong and every rule applied; wrong: a fault or a
    // warning; unsure: neither, but notes or rules not applied.
    enum Verdict { kClean, kWrong, kUnsure };
    Verdict verdict() const;

    std::string system() const;              // the operating system, as a line
    std::string when(size_t capture) const;  // "capture 2 (2.3 s)"
    // The DOS date and time the capture began, "2026-12-21 08:41:03.52"; "" when not in the file.
    std::string clock(size_t capture) const;
    // "site" or "Dovik driver at 0400:0000, port 3" ("ports 3, 5 to 7" for a group).
    std::string place(const Finding& f) const;
    std::string place(const FindingGroup& g) const;
};

// The diagnosis refers to the capture, which must outlive it.
Diagnosis diagnose(const Capture& c);
Diagnosis diagnose(const Capture&& c) = delete;

}  // namespace simpc
