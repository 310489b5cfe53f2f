// mpsnap: captures what dovikx and VELDRAX read on this machine into one
// file, for support to replay in the simulated PC.
//
//   MPSNAP [/N:count] [/I:seconds] [/L] [file]
//
//   /N:count    captures to take, 1 to 100 (default 1)
//   /I:seconds  seconds between them, 1 to 3600 (default 1)
//   /L          ask every port for its line state as well (Dovik: the
//               master-queue request; Veldrane: the modem-status query)
//   file        default MPSNAP.DAT in the current directory
//
// It finds the Dovik and the Veldrane driver as the monitors do, and writes,
// for each capture, the memory they read (driver data, board window, rings,
// SYSDAT, the Veldrane tables), each Dovik port's pointer set as one masked
// sample, and each Veldrane port's diagnostic status; the device chain and
// the system's values once.  Format: docs/capture-format.md.
//
// Exit codes: 0 a file with at least one driver; 1 a bad command line;
// 2 no driver found (the file is written all the same); 3 the file could
// not be written in full (none is left).
#include "dovikx/dovikx.h"
#include "platform/chain.h"
#include "platform/os.h"
#include "platform/remap.h"
#include "runtime/dos.h"
#include "runtime/hotcall.h"
#include "runtime/out.h"
#include "runtime/str.h"
#include "veldrax/board.h"
#include "veldrax/veldran.h"

// What the shared routines of the monitors link against: the line-state
// request of dovikx (dovikx/request.cpp) and the board queries of VELDRAX
// (veldrax/board.S) reach the driver through these.
far_ptr dovik_driver;
far_ptr dovik_board;
far_ptr e_ptr;
uint16_t board_word(uint16_t offset) { return peekw(far_add(dovik_board, offset)); }
void cdos_delay(uint16_t ticks) { os_tick_delay(ticks); }

namespace {

// --- the file ---------------------------------------------------------

// Section types.
enum : uint16_t {
    kSecHeader = 1, kSecOs = 2, kSecChain = 3, kSecCapture = 4, kSecMemory = 5, kSecDriver = 6,
    kSecDovikPorts = 7, kSecDovikLines = 8, kSecVeldraneDiag = 9, kSecVeldraneMsr = 10, kSecEnd = 0xFFFF,
};
constexpr uint16_t kBlock = 4096;      // bytes of memory a section at most
constexpr uint16_t kMaxHeaders = 512;  // of the chain
constexpr uint16_t kMaxRanges = 80;

uint32_t crc_table[256];

// The bodies of the sections, laid out as docs/capture-format.md gives them.
struct __attribute__((packed)) header_rec {
    char signature[8];
    uint16_t version, reader_version, flags, count, interval;
};
struct __attribute__((packed)) os_rec {
    uint8_t multiuser, chain_source;
    uint16_t probe_ax, dos_version, sysdat_seg;
    far_ptr first;
    uint16_t reserved;
};
struct __attribute__((packed)) chain_rec {
    uint16_t count;
    uint8_t end, reserved;
    struct __attribute__((packed)) {
        far_ptr address;
        device_header header;
    } entry[kMaxHeaders];
};
struct __attribute__((packed)) capture_rec {
    uint16_t index;
    uint32_t ticks;
    uint16_t reserved;
};
struct __attribute__((packed)) memory_rec {
    uint32_t address;
    uint8_t space, reserved;
    uint8_t bytes[kBlock];
};
struct __attribute__((packed)) driver_rec {
    uint8_t kind, ports;
    far_ptr header;
    uint16_t chain_index, window_seg, entry;
    uint32_t board;
};
// A port's pointer set as far_read_sample gives it: the queues' head and
// tail, then the last character and wait flag of each direction.
struct __attribute__((packed)) ports_rec {
    uint16_t count;
    far_sample port[kDovikPorts];
};
static_assert(sizeof(far_sample) == 12, "a port sample is 12 bytes");
struct __attribute__((packed)) lines_rec {
    uint16_t count;
    struct __attribute__((packed)) {
        uint8_t result, bits;
    } port[kDovikPorts];
};
struct __attribute__((packed)) diag_rec {
    uint16_t count;
    struct __attribute__((packed)) {
        uint16_t result;
        uint32_t bytes;  // BL, BH, CL, CH
    } port[kVeldranePorts];
};
struct __attribute__((packed)) msr_rec {
    uint16_t count;
    uint16_t port[kVeldranePorts];
};
struct __attribute__((packed)) end_rec {
    uint16_t captures;
    uint32_t sections;
    uint16_t status;
};
static_assert(sizeof(chain_rec) == 4 + 22 * kMaxHeaders, "22 bytes a header");

// The section being written.
union {
    uint8_t raw[sizeof(chain_rec)];
    header_rec header;
    os_rec os;
    chain_rec chain;
    capture_rec capture;
    memory_rec memory;
    driver_rec driver;
    ports_rec ports;
    lines_rec lines;
    diag_rec diag;
    msr_rec msr;
    end_rec end;
} body;

int32_t handle = -1;
bool write_failed;
uint32_t file_bytes, sections;

void crc_init()
{
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
}

uint32_t crc32(const uint8_t* p, uint16_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    while (n--) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

void put_bytes(const void* p, uint16_t n)
{
    if (write_failed) return;
    if (dos_write(uint16_t(handle), p, n) != n) write_failed = true;
    file_bytes += n;
}

// A section: its header (type, length, CRC), then the body.
void put_section(uint16_t type, const void* data, uint16_t n)
{
    struct __attribute__((packed)) {
        uint16_t type;
        uint32_t length, crc;
    } h{type, n, crc32(static_cast<const uint8_t*>(data), n)};
    static_assert(sizeof h == 10, "a section header is 10 bytes");
    put_bytes(&h, sizeof h);
    put_bytes(data, n);
    ++sections;
}

// The section in body, its length n.
void put_body(uint16_t type, uint16_t n) { put_section(type, body.raw, n); }

// Copies n bytes from seg:off by string moves, four bytes a step (the
// remapped capture keeps its masked span short).
__attribute__((noinline)) void far_copy_fast(uint8_t* dst, uint16_t seg, uint16_t off, uint16_t n)
{
    uint16_t rest = n & 3;
    n >>= 2;
    asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\trep movsl\n\tmovw %w4, %%cx\n\trep movsb\n\tpopw %%ds"
                 : "+D"(dst), "+S"(off), "+c"(n)
                 : "r"(seg), "r"(rest)
                 : "memory");
}

// --- memory ranges of a capture ------------------------------------------

struct range {
    uint32_t lin;  // linear address (space 0)
    uint32_t len;
};
range ranges[kMaxRanges];
uint16_t range_count;

void add_range(uint32_t lin, uint32_t len)
{
    if (len && range_count < kMaxRanges) ranges[range_count++] = range{lin, len};
}
void add_far(far_ptr p, uint32_t len) { add_range(far_linear(p), len); }

// Each range once: sorted, merged where they overlap or touch, written in
// blocks of at most 4096 bytes.
void put_ranges()
{
    for (uint16_t i = 1; i < range_count; ++i)
        for (uint16_t j = i; j > 0 && ranges[j - 1].lin > ranges[j].lin; --j) {
            range t = ranges[j];
            ranges[j] = ranges[j - 1];
            ranges[j - 1] = t;
        }
    uint16_t n = 0;
    for (uint16_t i = 0; i < range_count; ++i) {
        if (n && ranges[i].lin <= ranges[n - 1].lin + ranges[n - 1].len) {
            uint32_t end = ranges[i].lin + ranges[i].len;
            if (end > ranges[n - 1].lin + ranges[n - 1].len) ranges[n - 1].len = end - ranges[n - 1].lin;
        } else {
            ranges[n++] = ranges[i];
        }
    }
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t lin = ranges[i].lin, left = ranges[i].len;
        while (left) {
            uint16_t k = left > kBlock ? kBlock : uint16_t(left);
            body.memory.address = lin;
            body.memory.space = body.memory.reserved = 0;
            far_copy_fast(body.memory.bytes, uint16_t(lin >> 4), uint16_t(lin & 15), k);
            put_body(kSecMemory, uint16_t(6 + k));
            lin += k;
            left -= k;
        }
    }
    range_count = 0;
}

// --- the Dovik driver -----------------------------------------------------

struct remap_copy {
    uint16_t off, n;
};

void copy_remapped(uint16_t seg, void* ctx)
{
    const remap_copy& c = *static_cast<const remap_copy*>(ctx);
    far_copy_fast(body.memory.bytes, seg, c.off, c.n);
}

// The window's bytes [off, off + n) through the remap, a block a page.
// False when the remap memory cannot be had.
bool put_remapped(uint16_t off, uint32_t n)
{
    far_ptr entries = DOVIK_FIELD(dovik_driver, dovik_driver_data, board_entries);
    uint16_t ptbl_seg = peekw(DOVIK_FIELD(dovik_driver, dovik_driver_data, ptbl_seg));
    uint32_t end = off + n;
    if (end > 0x10000) end = 0x10000;
    for (uint32_t at = off; at < end;) {
        uint32_t page_end = (at | 0xFFF) + 1;
        remap_copy c{uint16_t(at), uint16_t((page_end < end ? page_end : end) - at)};
        if (!remap_capture(ptbl_seg, entries, copy_remapped, &c)) return false;
        uint32_t frame = peekl(far_add(entries, uint16_t((at >> 12) * 4))) & 0xFFFFF000u;
        body.memory.address = frame + (at & 0xFFF);
        body.memory.space = 1;
        body.memory.reserved = 0;
        put_body(kSecMemory, uint16_t(6 + c.n));
        at += c.n;
    }
    return true;
}

uint16_t queue_word(uint16_t q, uint16_t field) { return board_word(uint16_t(q + field)); }

// Bytes [off, off + n) of the window segment, never past its end (a queue
// whose start and size run past it, on a board gone wrong, is cut there).
void add_window(uint32_t off, uint32_t n)
{
    if (off + n > 0x10000) n = 0x10000 - off;
    add_range(far_linear(dovik_board) + off, n);
}

uint8_t dovik_ports()
{
    uint8_t n = peekb(DOVIK_FIELD(dovik_driver, dovik_driver_data, nports));
    return n > kDovikPorts ? uint8_t(kDovikPorts) : n;
}

// One capture of the Dovik driver found: false when the remap memory of a
// board above 1 MB could not be had (what could be read is written).
bool capture_dovik(uint16_t chain_index, bool lines)
{
    const uint8_t ports = dovik_ports();
    const bool above = peekb(DOVIK_FIELD(dovik_driver, dovik_driver_data, address)) >= 16;
    far_ptr entries = DOVIK_FIELD(dovik_driver, dovik_driver_data, board_entries);

    driver_rec& d = body.driver;
    d.kind = 1;
    d.ports = peekb(DOVIK_FIELD(dovik_driver, dovik_driver_data, nports));
    d.header = dovik_driver;
    d.chain_index = chain_index;
    d.window_seg = dovik_board.seg;
    d.entry = peekw(DOVIK_FIELD(dovik_driver, dovik_driver_data, ptbl_seg));
    d.board = above ? peekl(entries) & 0xFFFFF000u : 0;
    put_body(kSecDriver, sizeof(driver_rec));

    // The driver data, the window record, the message up to its NUL, the
    // master rings; the port rings too when the window shows them.
    add_far(dovik_driver, sizeof(dovik_driver_data));
    add_far(dovik_board, sizeof(dovik));
    uint32_t msg = kBoardMessage;
    while (msg < 0x10000 && peekb(make_far(dovik_board.seg, uint16_t(msg)))) ++msg;
    add_window(kBoardMessage, msg - kBoardMessage + 1);  // the NUL too
    for (uint16_t q = offsetof(dovik, master_input); q <= offsetof(dovik, master_output); q += sizeof(queue))
        add_window(queue_word(q, offsetof(queue, start)), queue_word(q, offsetof(queue, size)));
    if (!above)
        for (uint16_t q = offsetof(dovik, channel); q < offsetof(dovik, channel) + ports * sizeof(ioqs); q += sizeof(queue))
            add_window(queue_word(q, offsetof(queue, start)), queue_word(q, offsetof(queue, size)));
    put_ranges();

    bool ok = true;
    if (above) {
        // As the dump reads them: the record and each port's rings through the remap.
        ok = put_remapped(0, sizeof(dovik));
        for (uint16_t c = 0; ok && c < ports; ++c)
            for (uint16_t side = 0; ok && side < 2; ++side) {
                uint16_t q = uint16_t(offsetof(dovik, channel) + c * sizeof(ioqs) + side * sizeof(queue));
                ok = put_remapped(queue_word(q, offsetof(queue, start)), queue_word(q, offsetof(queue, size)));
            }
    }

    // Each port's pointer set, consistent in itself: the port page's sample.
    body.ports.count = ports;
    for (uint16_t c = 0; c < ports; ++c) {
        body.ports.port[c] = far_read_sample<offsetof(dovik_driver_data, last_read),
                                       offsetof(dovik_driver_data, iowait) + offsetof(wait_record, input_wait),
                                       offsetof(dovik_driver_data, last_wrote),
                                       offsetof(dovik_driver_data, iowait) + offsetof(wait_record, output_wait)>(
            dovik_board.seg, dovik_board.off + offsetof(dovik, channel) + c * sizeof(ioqs), dovik_driver.seg,
            uint32_t(dovik_driver.off) + c, c);
    }
    put_body(kSecDovikPorts, uint16_t(2 + 12 * ports));

    if (lines) {
        body.lines.count = ports;
        for (uint16_t c = 0; c < ports; ++c) {
            uint8_t cts = 0, dsr = 0, cd = 0;
            const char* why = send_status_request(c, &cts, &dsr, &cd);
            // The reason by its first letter: "Lock held ...", "Board queue ...", "No reply ...".
            body.lines.port[c].result = !why ? 0 : why[0] == 'L' ? 1 : why[0] == 'B' ? 2 : 3;
            body.lines.port[c].bits = why ? 0 : uint8_t((cts ? 0 : 0x01) | (cd ? 0 : 0x04) | (dsr ? 0 : 0x10));
        }
        put_body(kSecDovikLines, uint16_t(2 + 2 * ports));
    }
    return ok;
}

// --- the Veldrane driver --------------------------------------------------

far_ptr veldrane;

far_ptr ours(const void* p)
{
    uint16_t seg;
    asm("movw %%ds, %0" : "=rm"(seg));
    return make_far(seg, uint16_t(uintptr_t(p)));
}

void capture_veldrane(uint16_t chain_index, bool lines)
{
    uint8_t nports = peekb(VELDRAN_FIELD(veldrane, veldrane_driver, nports));
    uint16_t ports = nports > kVeldranePorts ? kVeldranePorts : nports;
    uint16_t entry = uint16_t(veldrane.off + peekw(VELDRAN_FIELD(veldrane, veldrane_driver, serial_entry)));
    e_ptr = make_far(veldrane.seg, peekw(VELDRAN_FIELD(veldrane, veldrane_driver, more_data)));
    far_ptr ep_ptr = make_far(veldrane.seg, peekw(VELDRAN_FIELD(e_ptr, extra_struct, extra_ptr)));

    driver_rec& d = body.driver;
    d.kind = 2;
    d.ports = nports;
    d.header = veldrane;
    d.chain_index = chain_index;
    d.window_seg = 0;
    d.entry = entry;
    d.board = 0;
    put_body(kSecDriver, sizeof(driver_rec));

    add_far(veldrane, sizeof(veldrane_driver));
    add_far(e_ptr, sizeof(extra_struct));
    add_far(ep_ptr, sizeof(extra_ports));
    put_ranges();

    body.diag.count = ports;
    far_ptr ret = ours(&body.diag.port[0].bytes);
    for (uint16_t p = 0; p < ports; ++p, ret.off = uint16_t(ret.off + 6)) {
        body.diag.port[p].bytes = 0;
        body.diag.port[p].result =
            get_diags(veldrane.seg, entry, p, ret, far_add(ret, 1), far_add(ret, 2), far_add(ret, 3));
    }
    put_body(kSecVeldraneDiag, uint16_t(2 + 6 * ports));
    if (lines) {
        body.msr.count = ports;
        for (uint16_t p = 0; p < ports; ++p) body.msr.port[p] = get_msr(veldrane.seg, entry, p);
        put_body(kSecVeldraneMsr, uint16_t(2 + 2 * ports));
    }
}

// --- the command line -------------------------------------------------------

char tail[128];
const char* file_name = "MPSNAP.DAT";
uint16_t count = 1, interval = 1;
bool lines;

[[noreturn]] void usage(const char* why)
{
    if (why) printf("MPSNAP: %s\n", why);
    printf("MPSNAP [/N:count] [/I:seconds] [/L] [file]\n"
           "  Captures the multiport drivers' state into file (MPSNAP.DAT) for support.\n"
           "  /N: 1 to 100 captures (Esc stops), /I: 1 to 3600 seconds apart,\n"
           "  /L: each port's line state too (not while data is sent)\n");
    exit(why ? 1 : 0);
}

// "/X:number" with the number from lo to hi.
bool option_number(const char* a, uint16_t lo, uint16_t hi, uint16_t* out)
{
    if (a[2] != ':' || !a[3]) return false;
    uint32_t v = 0;
    for (const char* p = a + 3; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint32_t(*p - '0');
        if (v > hi) return false;
    }
    if (v < lo) return false;
    *out = uint16_t(v);
    return true;
}

void parse_arguments()
{
    dos_command_tail(tail);
    bool have_file = false;
    for (char* p = tail; *p;) {
        if (*p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        char* a = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        if (*p) *p++ = 0;
        if (a[0] == '/') {
            char o = char(a[1] & ~0x20);
            if ((o == 'H' || a[1] == '?') && !a[2]) usage(nullptr);
            else if (o == 'L' && !a[2]) lines = true;
            else if (o == 'N') {
                if (!option_number(a, 1, 100, &count)) usage("/N:count: 1 to 100");
            } else if (o == 'I') {
                if (!option_number(a, 1, 3600, &interval)) usage("/I:seconds: 1 to 3600");
            } else {
                usage("unknown option");
            }
        } else {
            if (have_file) usage("one file only");
            file_name = a;
            have_file = true;
        }
    }
}

// --- the run ------------------------------------------------------------------

uint32_t bios_ticks() { return peekl(make_far(0x40, 0x6C)); }

// Waits seconds, in steps of a tenth (the system's tick delay, or on plain
// DOS the BIOS wait); true when Esc was pressed (other keys are read and
// ignored).
bool wait_or_esc(uint16_t seconds, bool multiuser)
{
    for (uint16_t i = 0;; ++i) {
        while (bios_key_waiting())
            if (uint8_t(bios_key_read()) == 27) return true;
        if (i == seconds * 10) return false;
        if (multiuser) os_tick_delay(6);
        else bios_wait_us(100000);
    }
}

[[noreturn]] void write_error()
{
    if (handle >= 0) dos_close(uint16_t(handle));
    dos_delete(file_name);
    printf("MPSNAP: cannot write %s in full: no file written\n", file_name);
    exit(3);
}

uint32_t visited[kMaxHeaders];

// A driver's line: where it was found and its ports (both drivers keep
// nports at offset 32 of their header).
void report(const char* kind, far_ptr at, const char* note)
{
    static_assert(offsetof(dovik_driver_data, nports) == offsetof(veldrane_driver, nports), "nports of both");
    printf("MPSNAP: %s driver at %04X:%04X, %u ports, captured%s\n", kind, at.seg, at.off,
           peekb(DOVIK_FIELD(at, dovik_driver_data, nports)), note);
}

}  // namespace

// INT 21h AH=52h: the list of lists at ES:BX.
far_ptr dos_list_of_lists()
{
    uint16_t es, bx, t;
    asm volatile("movb $0x52, %%ah\n\tint $0x21\n\tmovw %%es, %w[t2]" RT_AFTER_INT
                 : RT_SCRATCH(t), "=b"(bx), [t2] "=&r"(es)
                 :
                 : "eax", "cc", "memory");
    return make_far(es, bx);
}

int main()
{
    parse_arguments();
    crc_init();

    // The system: the probe, SYSDAT and the chain it begins, or DOS's own.
    uint16_t probe_ax = 0x4451;
    const bool multiuser = !dos_call(&probe_ax, 0, 0, 0);
    uint16_t dos_version = 0x3000;
    dos_call(&dos_version, 0, 0, 0);
    uint16_t sysdat_seg = 0;
    far_ptr first = make_far(kChainEndSegment, 0);
    uint8_t chain_source = 2;
    if (multiuser) {
        sysdat_seg = os_sysdat_segment();
        first = chain_devhead(sysdat_seg);
        chain_source = 0;
    } else if ((dos_version & 0xFF) >= 3) {
        // DOS's NUL device header at the list of lists + 22h.
        first = far_add(dos_list_of_lists(), 0x22);
        chain_source = 1;
    }

    handle = dos_create(file_name);
    if (handle < 0) write_error();

    memcpy(body.header.signature, "MPSNAP\x1A", 8);
    body.header.version = 1;
    body.header.reader_version = 1;
    body.header.flags = lines ? 1 : 0;
    body.header.count = count;
    body.header.interval = interval;
    put_body(kSecHeader, sizeof(header_rec));

    body.os = os_rec{multiuser, chain_source, probe_ax, dos_version, sysdat_seg, first, 0};
    put_body(kSecOs, sizeof(os_rec));

    // The chain, header by header (with a loop check, so that a broken
    // chain still ends), and the drivers in it, each the first of its name.
    far_ptr dovik = make_far(kChainEndSegment, 0);
    veldrane = dovik;
    uint16_t dovik_at = 0, veldrane_at = 0;
    chain_walk w;
    chain_begin(&w, first, kMaxHeaders, visited);
    uint16_t headers = 0;
    while (chain_next(&w)) {
        auto& e = body.chain.entry[headers];
        e.address = w.cur;
        far_copy_fast(reinterpret_cast<uint8_t*>(&e.header), w.cur.seg, w.cur.off, sizeof(device_header));
        if (multiuser) {
            if (dovik.seg == kChainEndSegment && !strncmp(e.header.name, "$$DOVIK2", 8)) {
                dovik = w.cur;
                dovik_at = headers;
            }
            if (veldrane.seg == kChainEndSegment && !strncmp(e.header.name, "VELDRN2$", 8)) {
                veldrane = w.cur;
                veldrane_at = headers;
            }
        }
        ++headers;
    }
    body.chain.count = headers;
    body.chain.end = w.end;
    body.chain.reserved = 0;
    put_body(kSecChain, uint16_t(4 + 22 * headers));

    bool found = dovik.seg != kChainEndSegment || veldrane.seg != kChainEndSegment;
    if (dovik.seg != kChainEndSegment) {
        dovik_driver = dovik;
        dovik_board = make_far(peekw(DOVIK_FIELD(dovik, dovik_driver_data, window_seg)), 0);
    }
    uint16_t taken = 0;
    bool stopped = false, remap_short = false;
    for (; taken < count; ++taken) {
        if (taken && wait_or_esc(interval, multiuser)) {
            stopped = true;
            break;
        }
        body.capture = capture_rec{taken, bios_ticks(), 0};
        put_body(kSecCapture, sizeof(capture_rec));
        if (sysdat_seg) add_range(uint32_t(sysdat_seg) * 16, sizeof(sysdat_struct));
        put_ranges();
        if (dovik.seg != kChainEndSegment && !capture_dovik(dovik_at, lines)) remap_short = true;
        if (veldrane.seg != kChainEndSegment) capture_veldrane(veldrane_at, lines);
        if (write_failed) write_error();
        if (taken == 0 && count > 1) printf("MPSNAP: capture 1 of %u taken (Esc stops)\n", count);
    }

    body.end = end_rec{taken, sections, uint16_t(stopped ? 1 : 0)};
    put_body(kSecEnd, sizeof(end_rec));
    if (write_failed) write_error();
    dos_close(uint16_t(handle));

    if (!multiuser) printf("MPSNAP: not IMS REAL/32 or MDOS: the chain and DOS version only\n");
    if (dovik.seg != kChainEndSegment)
        report("Dovik", dovik, remap_short ? " in part (no memory for the remap)" : "");
    if (veldrane.seg != kChainEndSegment) report("Veldrane", veldrane, "");
    if (multiuser && !found) printf("MPSNAP: no Dovik or Veldrane driver in the device chain\n");
    printf("%s: %u capture%s, %u bytes\n", file_name, taken, taken == 1 ? "" : "s", file_bytes);
    return found ? 0 : 2;
}
