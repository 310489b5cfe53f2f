// The capture file that mpsnap writes (docs/capture-format.md): its reader,
// which checks every section and refuses a damaged or hostile file, and the
// plain-text summary of simpc --capture-info.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/capture_format.h"
#include "simpc/machine/scenario_error.h"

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
constexpr size_t kMaxBlocks = 1024;  // memory sections a capture
constexpr size_t kUnknownListed = 8;  // sections of unknown types listed one by one, the rest counted
constexpr uint8_t kDovik = kKindDovik, kVeldrane = kKindVeldrane;

const char* section_name(uint16_t type);

}  // namespace capture

// What a reading of a capture is for.  A fault of the file itself (its
// signature, versions, lengths, counts, checksums, the order and presence
// of its sections, a value given twice that disagrees) is refused by every
// use.  A value that describes a damaged site (a ring position past its
// ring, a window that reads FFh, a chain into memory a replay cannot
// place, an entry point into no code) is refused by the replay alone: the
// other uses read it and list it in Capture::damage.
enum class CaptureUse {
    replay,    // simpc -s: the file must rebuild a machine
    diagnose,  // --diagnose: every value as the site had it
    info,      // --capture-info: as diagnose, and a fault of the file is kept in Capture::fault, not thrown
};

struct CaptureSection {
    enum Crc : uint8_t { kHolds, kFails, kCut };  // kCut: its body runs past the end of the file
    uint16_t type = 0;
    uint32_t length = 0;
    uint64_t offset = 0;  // of its section header in the file
    uint64_t index = 0;   // its place in the file, 0 the header
    Crc crc = kHolds;
    bool read = false;  // its body was taken (not after a fault, not of an unknown type)
};

// A value of a damaged site: what the replay would refuse, with the
// section and the byte offset of the field.
struct SiteDamage {
    size_t capture = 0;  // 0-based; kWholeFile for the file's own sections (os, chain)
    std::string what;
    uint64_t section = 0, offset = 0;  // of its section header, and of the field, in the file
    std::string message;               // the file, the section, the offset and what
    static constexpr size_t kWholeFile = size_t(-1);
};

struct CaptureBlock {
    uint32_t address = 0;
    uint8_t space = 0;  // 0 low memory (linear), 1 board memory (physical, at or above 1 MB)
    std::vector<uint8_t> bytes;
    uint64_t offset = 0;  // of its section
};

// The per-port records of the file, kept as the file holds them
// (shared/capture_format.h): a Dovik port's masked sample, its line state
// (result kResultReplied ... kResultNotAsked, bits), what dovikx's dump
// shows of its traffic (the last 75 bytes received, the last 150 sent,
// oldest first, leading zeros where the ring is shorter), a Veldrane port's
// diagnostic result (kDiagAnswered or kDiagNotOffered, four bytes).
using DovikSample = capture_format::port_sample;
using DovikLine = capture_format::line_state;
using PortTraffic = capture_format::port_traffic;
using VeldraneDiag = capture_format::diag_result;

// A driver section as the file holds it (kind, ports, header, chain_index,
// window_seg, ptbl_seg, serial_entry, board), and the lists that follow it.
struct CaptureDriver : capture_format::driver_rec {
    uint64_t offset = 0;  // of its section
    // The sections of its per-port lists (0: none).
    uint64_t ports_offset = 0, lines_offset = 0, traffic_offset = 0, diag_offset = 0, msr_offset = 0;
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

// A capture section as the file holds it (index, BIOS ticks, the DOS date
// and time it began), and what belongs to the capture.
struct CaptureStep : capture_format::capture_rec {
    uint64_t offset = 0;
    std::vector<CaptureBlock> blocks;
    std::vector<CaptureDriver> drivers;
};

// A device header of the chain as the file holds it: its address, its 18 bytes.
using ChainHeader = capture_format::chain_entry;
// Its name as every view shows it (--capture-info, the report page): the 8
// bytes, each one outside printable ASCII as "."; and its attribute word.
// The chain is numbered from 0 everywhere, as chain_index counts it.
std::string device_name_shown(const ChainHeader& h);
uint16_t device_attribute(const ChainHeader& h);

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
    std::vector<CaptureSection> sections;  // every known one, and the first kUnknownListed of unknown types
    uint64_t section_count = 0;            // all of them
    uint64_t unknown_sections = 0, unknown_bytes = 0;
    bool complete = false;
    uint16_t end_status = 0;
    std::vector<SiteDamage> damage;  // CaptureUse::diagnose and info only (the replay refuses the first)
    // Bytes of the ports' traffic in a file taken with /P (an earlier mpsnap kept the last characters).
    size_t private_traffic = 0;
    // CaptureUse::info only: the first fault of the file, else "".
    std::string fault;
};

// What a file given as a machine holds, by its first bytes: JSON text (a
// "{" or a comment after blanks and a UTF-8 byte-order mark) or blanks
// alone is a scenario, as is a file that cannot be read (its reading says
// why); an empty file, or one whose first line is printable text that is
// not JSON, is neither (*why: "it is empty", "it begins with \"...\"");
// anything else is read as a capture, so that a capture damaged at its
// start is still refused as a capture.
enum class MachineFile { scenario, capture, neither };
MachineFile machine_file(const std::string& path, std::string* why);

// Reads and checks a capture file, and every address, segment, size and
// position in it against the machine a replay rebuilds (the one check of
// the replay, --diagnose and --capture-info); throws CaptureError naming
// the file, the section and the byte offset of the faulty field.  What the
// use takes of a damaged site: CaptureUse.
Capture read_capture(const std::string& path, CaptureUse use = CaptureUse::replay);
Capture parse_capture(const std::vector<uint8_t>& data, const std::string& name, CaptureUse use = CaptureUse::replay);

// The summary of simpc --capture-info.
std::string capture_info(const Capture& c);

// Seconds from the first capture to capture n, by the BIOS ticks (which
// restart at midnight: a count below the one before is the next day's).
double capture_seconds(const Capture& c, size_t n);

// Traffic bytes the file holds (the dovik_traffic sections' port records).
size_t traffic_bytes(const Capture& c);

}  // namespace simpc
