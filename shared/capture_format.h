// The capture file that mpsnap writes and simpc reads (docs/capture-format.md):
// the section types and the packed bodies, defined once for both.  Free-
// standing: fixed-width integers only, no pointer, no type of either program,
// so that the 16-bit writer and the host reader lay every body out alike.
//
// The file is a row of sections, each a capture_section_header and its body.
// Numbers are little endian; both builds are (x86).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "shared/port_texts.h"

namespace capture_format {

constexpr uint16_t kVersion = 2;        // the version of the files written
constexpr uint16_t kReaderVersion = 2;  // the oldest reader that reads them in full

// Section types.
enum : uint16_t {
    kSecHeader = 1, kSecOs = 2, kSecChain = 3, kSecCapture = 4, kSecMemory = 5, kSecDriver = 6, kSecDovikPorts = 7,
    kSecDovikLines = 8, kSecVeldraneDiag = 9, kSecVeldraneMsr = 10, kSecDovikTraffic = 11, kSecEnd = 0xFFFF,
};

// Limits of the bodies.
constexpr uint16_t kMaxBlock = 4096;      // bytes of memory a memory section
constexpr uint16_t kMaxHeaders = 512;     // of the chain
constexpr uint16_t kMaxCaptures = 100;   // /N
constexpr uint16_t kMaxInterval = 3600;  // /I, seconds
constexpr uint16_t kMaxDovikPorts = 32;      // the Dovik driver's per-port arrays
constexpr uint16_t kMaxVeldranePorts = 64;   // the Veldrane driver's ports
constexpr uint16_t kInputShown = 75, kOutputShown = 150;  // of each port's traffic, as the dump shows it

// header.flags
constexpr uint16_t kFlagLines = 0x0001;    // /L: line states asked for
constexpr uint16_t kFlagPrivate = 0x0002;  // /P: no traffic byte kept
// driver.kind, and the name in the device header of each
constexpr uint8_t kKindDovik = 1, kKindVeldrane = 2;
constexpr char kDovikName[9] = "$$DOVIK2", kVeldraneName[9] = "VELDRN2$";
// memory.space
constexpr uint8_t kSpaceLow = 0, kSpaceBoard = 1;
// dovik_lines result: what the line-state request of a port came to.
constexpr uint8_t kResultReplied = 0, kResultLockHeld = 1, kResultQueueStalled = 2, kResultNoReply = 3,
                  kResultNotAsked = 4;
// dovik_lines bits: the reply's line bits (port_texts: set = the line is down), no others.
constexpr uint8_t kLineBits = port_texts::kLineCtsDown | port_texts::kLineCdDown | port_texts::kLineDsrDown;
// veldrane_diag result
constexpr uint16_t kDiagAnswered = 0xFFFF, kDiagNotOffered = 0;
// veldrane_msr: the port had too little transmit room to be asked.
constexpr uint16_t kMsrNotAsked = 0xFF00;

struct __attribute__((packed)) capture_far {
    uint16_t off;  // 0
    uint16_t seg;  // 2
};
static_assert(sizeof(capture_far) == 4, "capture_far is 4 bytes");

struct __attribute__((packed)) capture_section_header {
    uint16_t type;    // 0
    uint32_t length;  // 2 bytes of the body
    uint32_t crc;     // 6 CRC-32 of the body
};
static_assert(offsetof(capture_section_header, type) == 0, "section.type");
static_assert(offsetof(capture_section_header, length) == 2, "section.length");
static_assert(offsetof(capture_section_header, crc) == 6, "section.crc");
static_assert(sizeof(capture_section_header) == 10, "a section header is 10 bytes");

struct __attribute__((packed)) header_rec {
    uint8_t signature[8];     // 0 "MPSNAP", 1Ah, 00h
    uint16_t version;         // 8
    uint16_t reader_version;  // 10
    uint16_t flags;           // 12 kFlagLines, kFlagPrivate
    uint16_t count;           // 14 /N
    uint16_t interval;        // 16 /I
};
static_assert(offsetof(header_rec, signature) == 0, "header.signature");
static_assert(offsetof(header_rec, version) == 8, "header.version");
static_assert(offsetof(header_rec, reader_version) == 10, "header.reader_version");
static_assert(offsetof(header_rec, flags) == 12, "header.flags");
static_assert(offsetof(header_rec, count) == 14, "header.count");
static_assert(offsetof(header_rec, interval) == 16, "header.interval");
static_assert(sizeof(header_rec) == 18, "header is 18 bytes");

struct __attribute__((packed)) os_rec {
    uint8_t multiuser;      // 0
    uint8_t chain_source;   // 1 0 SYSDAT devhead, 1 DOS's NUL device, 2 none
    uint16_t probe_ax;      // 2
    uint16_t dos_version;   // 4
    uint16_t sysdat_seg;    // 6
    capture_far first;      // 8
    uint16_t reserved;      // 12
};
static_assert(offsetof(os_rec, multiuser) == 0, "os.multiuser");
static_assert(offsetof(os_rec, chain_source) == 1, "os.chain_source");
static_assert(offsetof(os_rec, probe_ax) == 2, "os.probe_ax");
static_assert(offsetof(os_rec, dos_version) == 4, "os.dos_version");
static_assert(offsetof(os_rec, sysdat_seg) == 6, "os.sysdat_seg");
static_assert(offsetof(os_rec, first) == 8, "os.first");
static_assert(offsetof(os_rec, reserved) == 12, "os.reserved");
static_assert(sizeof(os_rec) == 14, "os is 14 bytes");

struct __attribute__((packed)) chain_entry {
    capture_far address;  // 0
    uint8_t header[18];   // 4 the device header as read
};
static_assert(offsetof(chain_entry, address) == 0, "chain_entry.address");
static_assert(offsetof(chain_entry, header) == 4, "chain_entry.header");
static_assert(sizeof(chain_entry) == 22, "a chain entry is 22 bytes");
// In a device header: its attribute word, its name (8 bytes, no terminator).
constexpr size_t kHeaderAttribute = 4, kHeaderName = 10, kHeaderNameBytes = 8;
// chain.end: how the walk ended
constexpr uint8_t kChainEndsAtFFFF = 0, kChainTooLong = 1, kChainLoops = 2;
struct __attribute__((packed)) chain_rec {
    uint16_t count;    // 0
    uint8_t end;       // 2 kChainEndsAtFFFF, kChainTooLong, kChainLoops
    uint8_t reserved;  // 3
    chain_entry entry[kMaxHeaders];  // 4
};
static_assert(offsetof(chain_rec, count) == 0, "chain.count");
static_assert(offsetof(chain_rec, end) == 2, "chain.end");
static_assert(offsetof(chain_rec, reserved) == 3, "chain.reserved");
static_assert(offsetof(chain_rec, entry) == 4, "chain.entry");

// The date and time as DOS gives them, its registers' bytes in order.
struct __attribute__((packed)) capture_rec {
    uint16_t index;      // 0
    uint32_t ticks;      // 2 BIOS ticks since midnight (0040:006Ch)
    uint16_t year;       // 6 DOS date (INT 21h AH=2Ah): CX
    uint8_t day;         // 8 DL
    uint8_t month;       // 9 DH
    uint8_t minute;      // 10 DOS time (INT 21h AH=2Ch): CL
    uint8_t hour;        // 11 CH
    uint8_t hundredths;  // 12 DL
    uint8_t second;      // 13 DH
};
static_assert(offsetof(capture_rec, index) == 0, "capture.index");
static_assert(offsetof(capture_rec, ticks) == 2, "capture.ticks");
static_assert(offsetof(capture_rec, year) == 6, "capture.year");
static_assert(offsetof(capture_rec, day) == 8, "capture.day");
static_assert(offsetof(capture_rec, month) == 9, "capture.month");
static_assert(offsetof(capture_rec, minute) == 10, "capture.minute");
static_assert(offsetof(capture_rec, hour) == 11, "capture.hour");
static_assert(offsetof(capture_rec, hundredths) == 12, "capture.hundredths");
static_assert(offsetof(capture_rec, second) == 13, "capture.second");
static_assert(sizeof(capture_rec) == 14, "capture is 14 bytes");
constexpr uint32_t kTicksPerDay = 0x1800B0;  // the BIOS count runs 0 to 1800AFh, then midnight

struct __attribute__((packed)) memory_rec {
    uint32_t address;  // 0
    uint8_t space;     // 4 kSpaceLow, kSpaceBoard
    uint8_t reserved;  // 5
    uint8_t bytes[kMaxBlock];  // 6
};
static_assert(offsetof(memory_rec, address) == 0, "memory.address");
static_assert(offsetof(memory_rec, space) == 4, "memory.space");
static_assert(offsetof(memory_rec, reserved) == 5, "memory.reserved");
static_assert(offsetof(memory_rec, bytes) == 6, "memory.bytes");

struct __attribute__((packed)) driver_rec {
    uint8_t kind;           // 0 kKindDovik, kKindVeldrane
    uint8_t ports;          // 1 nports as read
    capture_far header;     // 2 its device header
    uint16_t chain_index;   // 6 0-based
    uint16_t window_seg;    // 8 Dovik: the board window; Veldrane: 0
    uint16_t ptbl_seg;      // 10 Dovik: the page table; Veldrane: 0
    uint16_t serial_entry;  // 12 Veldrane: offset of the entry point in its segment; Dovik: 0
    uint32_t board;         // 14 Dovik: board memory at or above 1 MB (board_entries[0]), else 0
};
static_assert(offsetof(driver_rec, kind) == 0, "driver.kind");
static_assert(offsetof(driver_rec, ports) == 1, "driver.ports");
static_assert(offsetof(driver_rec, header) == 2, "driver.header");
static_assert(offsetof(driver_rec, chain_index) == 6, "driver.chain_index");
static_assert(offsetof(driver_rec, window_seg) == 8, "driver.window_seg");
static_assert(offsetof(driver_rec, ptbl_seg) == 10, "driver.ptbl_seg");
static_assert(offsetof(driver_rec, serial_entry) == 12, "driver.serial_entry");
static_assert(offsetof(driver_rec, board) == 14, "driver.board");
static_assert(sizeof(driver_rec) == 18, "driver is 18 bytes");

// A port's pointer set, one masked sample.
struct __attribute__((packed)) port_sample {
    uint16_t in_head;   // 0
    uint16_t in_tail;   // 2
    uint16_t out_head;  // 4
    uint16_t out_tail;  // 6
    uint8_t in_last;    // 8 last_read
    uint8_t in_wait;    // 9
    uint8_t out_last;   // 10 last_wrote
    uint8_t out_wait;   // 11
};
static_assert(offsetof(port_sample, in_head) == 0, "port_sample.in_head");
static_assert(offsetof(port_sample, in_tail) == 2, "port_sample.in_tail");
static_assert(offsetof(port_sample, out_head) == 4, "port_sample.out_head");
static_assert(offsetof(port_sample, out_tail) == 6, "port_sample.out_tail");
static_assert(offsetof(port_sample, in_last) == 8, "port_sample.in_last");
static_assert(offsetof(port_sample, in_wait) == 9, "port_sample.in_wait");
static_assert(offsetof(port_sample, out_last) == 10, "port_sample.out_last");
static_assert(offsetof(port_sample, out_wait) == 11, "port_sample.out_wait");
static_assert(sizeof(port_sample) == 12, "a port sample is 12 bytes");
struct __attribute__((packed)) dovik_ports_rec {
    uint16_t count;                     // 0
    port_sample port[kMaxDovikPorts];      // 2
};
static_assert(offsetof(dovik_ports_rec, port) == 2, "dovik_ports.port");

struct __attribute__((packed)) line_state {
    uint8_t result;  // 0 kResultReplied ... kResultNotAsked
    uint8_t bits;    // 1 the reply's argue1 (01h CTS, 04h CD, 10h DSR: set = down)
};
static_assert(sizeof(line_state) == 2, "a line state is 2 bytes");
struct __attribute__((packed)) dovik_lines_rec {
    uint16_t count;                  // 0
    line_state port[kMaxDovikPorts];    // 2
};
static_assert(offsetof(dovik_lines_rec, port) == 2, "dovik_lines.port");

// What the dump shows of a port: the last 75 bytes received and the last
// 150 sent, oldest first; when a ring is shorter, its bytes stand at the
// end and the rest is 0.
struct __attribute__((packed)) port_traffic {
    uint8_t input[kInputShown];    // 0
    uint8_t output[kOutputShown];  // 75
};
static_assert(offsetof(port_traffic, input) == 0, "port_traffic.input");
static_assert(offsetof(port_traffic, output) == 75, "port_traffic.output");
static_assert(sizeof(port_traffic) == 225, "a port's traffic is 225 bytes");
struct __attribute__((packed)) dovik_traffic_rec {
    uint16_t count;                    // 0
    port_traffic port[kMaxDovikPorts];    // 2
};
static_assert(offsetof(dovik_traffic_rec, port) == 2, "dovik_traffic.port");

struct __attribute__((packed)) diag_result {
    uint16_t result;    // 0 FFFFh answered, 0 not offered
    uint8_t bytes[4];   // 2 BL, BH, CL, CH
};
static_assert(offsetof(diag_result, result) == 0, "diag_result.result");
static_assert(offsetof(diag_result, bytes) == 2, "diag_result.bytes");
static_assert(sizeof(diag_result) == 6, "a diagnostic result is 6 bytes");
struct __attribute__((packed)) veldrane_diag_rec {
    uint16_t count;                       // 0
    diag_result port[kMaxVeldranePorts];     // 2
};
static_assert(offsetof(veldrane_diag_rec, port) == 2, "veldrane_diag.port");

struct __attribute__((packed)) veldrane_msr_rec {
    uint16_t count;                   // 0
    uint16_t port[kMaxVeldranePorts];    // 2 0 to 255, or kMsrNotAsked
};
static_assert(offsetof(veldrane_msr_rec, port) == 2, "veldrane_msr.port");

struct __attribute__((packed)) end_rec {
    uint16_t captures;  // 0
    uint32_t sections;  // 2 sections before this one
    uint16_t status;    // 6 0 all taken, 1 stopped by Esc
};
static_assert(offsetof(end_rec, captures) == 0, "end.captures");
static_assert(offsetof(end_rec, sections) == 2, "end.sections");
static_assert(offsetof(end_rec, status) == 6, "end.status");
static_assert(sizeof(end_rec) == 8, "end is 8 bytes");

// The sections, one row a type: its name, and its body's size, `fixed`
// bytes and `entry` bytes for each of the entries its count gives (0: a
// body of `fixed` bytes; a memory section's entries are its bytes).  The
// reader's names and dispatch, the writer's sizes, --capture-info and the
// format's test take them from here.
struct section_info {
    uint16_t type;
    const char* name;
    uint16_t fixed, entry;
};
constexpr section_info kSections[] = {
    {kSecHeader, "header", sizeof(header_rec), 0},
    {kSecOs, "os", sizeof(os_rec), 0},
    {kSecChain, "chain", offsetof(chain_rec, entry), sizeof(chain_entry)},
    {kSecCapture, "capture", sizeof(capture_rec), 0},
    {kSecMemory, "memory", offsetof(memory_rec, bytes), 1},
    {kSecDriver, "driver", sizeof(driver_rec), 0},
    {kSecDovikPorts, "dovik_ports", offsetof(dovik_ports_rec, port), sizeof(port_sample)},
    {kSecDovikLines, "dovik_lines", offsetof(dovik_lines_rec, port), sizeof(line_state)},
    {kSecVeldraneDiag, "veldrane_diag", offsetof(veldrane_diag_rec, port), sizeof(diag_result)},
    {kSecVeldraneMsr, "veldrane_msr", offsetof(veldrane_msr_rec, port), sizeof(veldrane_msr_rec::port[0])},
    {kSecDovikTraffic, "dovik_traffic", offsetof(dovik_traffic_rec, port), sizeof(port_traffic)},
    {kSecEnd, "end", sizeof(end_rec), 0},
};
// The row of a type, or null for a type of a later version.
constexpr const section_info* section_of(uint16_t type)
{
    for (const section_info& s : kSections)
        if (s.type == type) return &s;
    return nullptr;
}
// The body's bytes for n entries of section type T (worked out when
// compiled: the table itself is not in the writer's image).
template <uint16_t T>
constexpr uint16_t body_bytes(uint16_t n = 0)
{
    constexpr section_info s = *section_of(T);
    return uint16_t(s.fixed + s.entry * n);
}

// The CRC-32 of zip and PNG (polynomial EDB88320h reflected, start and final
// XOR FFFFFFFFh), a bit at a time: no table to build or keep (a capture is
// kilobytes, the reader's limit 64 MB).
inline uint32_t capture_crc(const uint8_t* p, uint32_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

}  // namespace capture_format
