// simpc --diagnose: what a capture (simpc/capture.h) says is wrong on the
// site, port by port, with the values that prove it.  The rules are in
// docs/diagnose.md; each reads the capture's own records (driver data,
// board window, the port samples, the line states and the Veldrane
// answers), decoded here at the offsets of the simulated devices' layouts
// (simpc/devices/dovik.h, veldrane.h) and nowhere else.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/capture.h"

namespace simpc {

// One Dovik port at one capture.
struct DovikPortState {
    bool sampled = false;
    DovikSample s{};
    uint16_t in_start = 0, in_size = 0, out_start = 0, out_size = 0;  // from the board window
    uint8_t vs = 0, prot = 0, baud = 0, word = 0;                      // mu_vs, mu_prot, mu_baud, mu_word
    int line_result = -1;                                              // -1 not asked (no /L)
    uint8_t line_bits = 0;
    // Bytes waiting in the queue (the producer's tail ahead of the consumer's head).
    uint32_t in_fill() const;
    uint32_t out_fill() const;
    bool console() const { return (vs & 7) != 0; }
};

// One Veldrane port at one capture.
struct VeldranePortState {
    bool read = false;  // its counters and settings are in the capture
    uint16_t space = 0, tx_count = 0, rx_count = 0;
    uint8_t t_char = 0, r_char = 0, prot = 0;
    bool diag_asked = false;
    uint16_t diag_result = 0;
    std::array<uint8_t, 4> diag{};
    int msr = -1;  // -1 not asked; 0-255; 0xFF00 no room to ask
};

// A driver at one capture.
struct DriverState {
    size_t capture = 0;  // 0-based
    const CaptureDriver* d = nullptr;
    bool read = false;  // its record is in the capture
    uint8_t nports = 0, master_lock = 0;
    uint16_t master_in[4] = {}, master_out[4] = {};  // start, size, head, tail
    std::string date;                                // Dovik date, Veldrane revision
    bool has_message = false, message_ends = false;  // Dovik: the board's message
    std::string message;
    std::vector<DovikPortState> dovik;
    std::vector<VeldranePortState> veldrane;
};

// A driver as the captures show it, found at the same place in each.
struct DriverView {
    uint8_t kind = 0;
    uint16_t seg = 0, off = 0;
    std::vector<DriverState> at;  // one per capture that found it
    std::string name() const;     // "Dovik driver at 0400:0000"
    // Ports as the monitor numbers them: dovikx from 1, VELDRAX from 0.
    int shown_port(size_t index) const { return kind == capture::kDovik ? int(index) + 1 : int(index); }
    size_t ports() const;  // ports with state in the captures (within the driver's tables)
};

struct Finding {
    enum Severity { kFault = 0, kWarning = 1 };
    Severity severity = kFault;
    std::string rule;    // its name in docs/diagnose.md
    int driver = -1;     // index in Diagnosis::drivers, -1 the site
    int port = -1;       // as the monitor shows it, -1 the whole driver
    std::string what;    // one line
    std::vector<std::string> evidence;
    std::string check;   // what to check on site
};

struct Diagnosis {
    const Capture* capture = nullptr;
    std::vector<double> seconds;  // of each capture from the first
    std::vector<DriverView> drivers;
    std::vector<Finding> findings;  // most serious first
    std::string system() const;     // the operating system, as a line
    std::string when(size_t capture) const;  // "capture 2 (2.3 s)"
    // The DOS date and time the capture began, "2026-12-21 08:41:03.52"; "" when not in the file.
    std::string clock(size_t capture) const;
};

// The diagnosis refers to the capture, which must outlive it.
Diagnosis diagnose(const Capture& c);
Diagnosis diagnose(const Capture&& c) = delete;
// The names of the rules (docs/diagnose.md), most serious first.
const std::vector<std::string>& diagnosis_rules();
// The findings as text: a heading line, then each finding with its
// evidence and what to check.
std::string diagnosis_text(const Diagnosis& d);
// The same as a JSON document (docs/diagnose.md).
nlohmann::json diagnosis_json(const Diagnosis& d);

}  // namespace simpc
