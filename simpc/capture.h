// The capture file that mpsnap writes (docs/capture-format.md): its reader,
// which checks every section and refuses a damaged or hostile file, and the
// plain-text summary of simpc --capture-info.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/capture_format.h"
#include "simpc/scenario.h"

namespace simpc {

// A capture file that cannot be used: the message names the file, the
// section and the byte offset.  A scenario error (exit code 123).
class CaptureError : public ScenarioError {
public:
    using ScenarioError::ScenarioError;
};

namespace capture {

// The section numbers, the bodies and their limits: shared/capture_format.h,
// the one definition that mpsnap writes by.
using namespace capture_format;
constexpr uint16_t kReaderOwnVersion = kVersion;  // the version this reader reads in full
constexpr size_t kMaxFileBytes = 64u << 20;
constexpr size_t kMaxPages = 256;  // of board memory; a capture holds one driver of each kind
constexpr uint8_t kDovik = kKindDovik, kVeldrane = kKindVeldrane;

const char* section_name(uint16_t type);

}  // namespace capture

struct CaptureSection {
    uint16_t type = 0;
    uint32_t length = 0;
    uint64_t offset = 0;  // of its section header in the file
    bool crc_ok = true;
};

struct CaptureBlock {
    uint32_t address = 0;
    uint8_t space = 0;  // 0 low memory (linear), 1 board memory (physical, at or above 1 MB)
    std::vector<uint8_t> bytes;
    uint64_t offset = 0;  // of its section
};

struct DovikSample {
    uint16_t in_head, in_tail, out_head, out_tail;
    uint8_t in_last, in_wait, out_last, out_wait;
};
struct DovikLine {
    uint8_t result;  // 0 replied, 1 lock held, 2 board queue stalled, 3 no reply, 4 not asked (a key waited)
    uint8_t bits;
};
// What dovikx's dump shows of a port: the last 75 bytes received, the last
// 150 sent, oldest first (leading zeros where the ring is shorter).
using PortTraffic = capture_format::port_traffic;
struct VeldraneDiag {
    uint16_t result;  // FFFFh answered, 0 not offered
    std::array<uint8_t, 4> bytes;
};

struct CaptureDriver {
    uint8_t kind = 0, ports = 0;
    uint16_t off = 0, seg = 0, chain_index = 0, window_seg = 0;
    uint16_t ptbl_seg = 0;      // Dovik: the page table's segment
    uint16_t serial_entry = 0;  // Veldrane: the entry point's offset in its segment
    uint32_t board = 0;
    uint64_t offset = 0;
    std::vector<DovikSample> samples;
    bool has_traffic = false;
    std::vector<PortTraffic> traffic;
    bool has_lines = false;
    std::vector<DovikLine> lines;
    bool has_diag = false;
    std::vector<VeldraneDiag> diag;
    bool has_msr = false;
    std::vector<uint16_t> msr;
};

struct CaptureStep {
    uint16_t index = 0;
    uint32_t ticks = 0;
    // The DOS date and time when it began.
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, hundredths = 0;
    uint64_t offset = 0;
    std::vector<CaptureBlock> blocks;
    std::vector<CaptureDriver> drivers;
};

struct ChainHeader {
    uint16_t off = 0, seg = 0;
    std::array<uint8_t, 18> bytes{};
};

struct Capture {
    std::string name;  // the file, as messages name it
    uint64_t file_bytes = 0;
    uint16_t version = 0, reader_version = 0, flags = 0, count = 0, interval = 0;  // flags: capture::kFlag...
    bool has_os = false, multiuser = false;
    uint8_t chain_source = 2;
    uint16_t probe_ax = 0, dos_version = 0, sysdat_seg = 0, first_off = 0, first_seg = 0;
    bool has_chain = false;
    uint8_t chain_end = 0;
    std::vector<ChainHeader> chain;
    std::vector<CaptureStep> steps;
    std::vector<CaptureSection> sections;
    bool complete = false;
    uint16_t end_status = 0;
    // Lenient reads (--capture-info) only: the first fault, else "".
    std::string fault;
};

// Whether the file begins as a capture does (its header section and
// signature); false when it cannot be read.
bool is_capture_file(const std::string& path);

// Reads and checks a capture file, and every address, segment, size and
// position in it against the machine a replay rebuilds (the one check that
// both the replay and --capture-info make); throws CaptureError naming the
// file, the section and the byte offset.  Lenient: checksum faults and the
// first fault that ends the reading are recorded in fault instead (for the
// summary).
Capture read_capture(const std::string& path, bool lenient = false);
Capture parse_capture(const std::vector<uint8_t>& data, const std::string& name, bool lenient = false);

// The summary of simpc --capture-info.
std::string capture_info(const Capture& c);

// Seconds from the first capture to capture n, by the BIOS ticks (which
// restart at midnight: a count below the one before is the next day's).
double capture_seconds(const Capture& c, size_t n);

// Traffic bytes the file holds (the dovik_traffic sections' port records).
size_t traffic_bytes(const Capture& c);

}  // namespace simpc
