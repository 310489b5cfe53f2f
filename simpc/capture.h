// The capture file that mpsnap writes (docs/capture-format.md): its reader,
// which checks every section and refuses a damaged or hostile file, and the
// plain-text summary of simpc --capture-info.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "simpc/scenario.h"

namespace simpc {

// A capture file that cannot be used: the message names the file, the
// section and the byte offset.  A scenario error (exit code 123).
class CaptureError : public ScenarioError {
public:
    using ScenarioError::ScenarioError;
};

namespace capture {

enum : uint16_t {
    kHeader = 1, kOs = 2, kChain = 3, kCapture = 4, kMemory = 5, kDriver = 6, kDovikPorts = 7,
    kDovikLines = 8, kVeldraneDiag = 9, kVeldraneMsr = 10, kEnd = 0xFFFF,
};
constexpr uint16_t kVersion = 1;        // the version this reader reads in full
constexpr size_t kMaxFileBytes = 64u << 20;
constexpr size_t kMaxCaptures = 100, kMaxHeaders = 512, kMaxDrivers = 24, kMaxPages = 256;
constexpr uint32_t kMaxBlock = 4096;
constexpr uint8_t kDovik = 1, kVeldrane = 2;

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
    uint8_t result;  // 0 replied, 1 lock held, 2 board queue stalled, 3 no reply
    uint8_t bits;
};
struct VeldraneDiag {
    uint16_t result;  // FFFFh answered, 0 not offered
    std::array<uint8_t, 4> bytes;
};

struct CaptureDriver {
    uint8_t kind = 0, ports = 0;
    uint16_t off = 0, seg = 0, chain_index = 0, window_seg = 0, entry = 0;
    uint32_t board = 0;
    uint64_t offset = 0;
    std::vector<DovikSample> samples;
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
    uint16_t version = 0, reader_version = 0, flags = 0, count = 0, interval = 0;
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

// Reads and checks a capture file; throws CaptureError naming the file, the
// section and the byte offset.  Lenient: checksum faults and the first fault
// that ends the reading are recorded in fault instead (for the summary).
Capture read_capture(const std::string& path, bool lenient = false);
Capture parse_capture(const std::vector<uint8_t>& data, const std::string& name, bool lenient = false);

// The summary of simpc --capture-info.
std::string capture_info(const Capture& c);

// Seconds from the first capture to capture n, by the BIOS ticks.
double capture_seconds(const Capture& c, size_t n);

}  // namespace simpc
