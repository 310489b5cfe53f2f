// mpsnap: captures what dovikx and VELDRAX read on this machine into one
// file, for support to replay in the simulated PC.
//
//   MPSNAP [/N:count] [/I:seconds] [/L] [/P] [file]
//
//   /N:count    captures to take, 1 to 100 (default 1)
//   /I:seconds  seconds from the start of one to the start of the next,
//               1 to 3600 (default 1), kept from the first: capture k
//               starts k x /I seconds after capture 0, to the BIOS tick
//   /L          ask every port for its line state as well (Dovik: the
//               master-queue request; Veldrane: the modem-status query)
//   /P          private: no byte of the ports' traffic in the file (nor the
//               last character each way of a Dovik or a Veldrane port)
//   file        default MPSNAP.DAT in the current directory
//
// It finds the Dovik and the Veldrane driver as the monitors do, and writes,
// for each capture, its DOS date and time, the memory the monitors read
// (driver data, board window record and message up to the first ring,
// SYSDAT, the Veldrane tables), each Dovik port's pointer set as one masked
// sample and, unless /P, the traffic of the port as dovikx's dump shows it
// (the last 75 bytes received, the last 150 sent: nothing else of the
// rings), and each Veldrane port's diagnostic status; the device chain and
// the system's values once.
// Format: docs/capture-format.md (shared/capture_format.h).
//
// Exit codes: 0 a file with at least one driver; 1 a bad command line;
// 2 no driver found (the file is written all the same); 3 the file could
// not be written in full (none is left; the line gives DOS's reason).
#include "dovikx/driver.h"
#include "mpsnap/exit_codes.h"
#include "platform/chain.h"
#include "platform/os.h"
#include "platform/remap.h"
#include "runtime/dos.h"
#include "runtime/hotcall.h"
#include "runtime/out.h"
#include "runtime/str.h"
#include "shared/board.h"
#include "shared/capture_format.h"
#include "shared/monitor.h"
#include "dovikx/port_sample.h"
#include "veldrax/veldran.h"

using namespace capture_format;

static_assert(kMaxDovikPorts == kDovikPorts && kMaxVeldranePorts == kVeldranePorts, "the drivers' ports");
static_assert(kResultReplied == kLineReplied && kResultLockHeld == kLineLockHeld &&
                  kResultQueueStalled == kLineQueueStalled && kResultNoReply == kLineNoReply &&
                  kResultNotAsked == kLineKeyPressed,
              "the line-state codes are the file's");
static_assert(sizeof(far_sample) == sizeof(port_sample), "a port sample as far_read_sample gives it");
static_assert(sizeof(far_ptr) == sizeof(capture_far), "a far pointer");
static_assert(sizeof(device_header) == sizeof(chain_entry::header), "a device header");

namespace {

// --- the file ---------------------------------------------------------

constexpr uint16_t kMaxRanges = 16;

// The section being written.
union {
    uint8_t raw[sizeof(chain_rec)];
    header_rec header;
    os_rec os;
    chain_rec chain;
    capture_rec capture;
    memory_rec memory;
    driver_rec driver;
    dovik_ports_rec ports;
    dovik_traffic_rec traffic;
    dovik_lines_rec lines;
    veldrane_diag_rec diag;
    veldrane_msr_rec msr;
    end_rec end;
} body;
static_assert(sizeof(dovik_traffic_rec) <= sizeof(chain_rec), "the traffic fits the section buffer");

bool lines, private_file;  // /L, /P
int32_t handle = -1;
// Why the file could not be written: DOS's error code of the create or the
// write that failed, kDiskFull for a write that DOS cut short; 0 while none.
constexpr uint16_t kDiskFull = 0xFF;
uint16_t write_failed;
uint32_t file_bytes, sections;

void put_bytes(const void* p, uint16_t n)
{
    if (write_failed) return;
    uint16_t ax = 0x4000;
    if (dos_call(&ax, uint16_t(handle), n, uint16_t(uintptr_t(p)))) write_failed = ax;
    else if (ax != n) write_failed = kDiskFull;
    file_bytes += n;
}

// A section: its header (type, length, CRC), then the body.
void put_section(uint16_t type, const void* data, uint16_t n)
{
    capture_section_header h{type, n, capture_crc(static_cast<const uint8_t*>(data), n)};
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
static_assert(sizeof(veldrane_driver) + sizeof(extra_struct) + sizeof(extra_ports) <= kMaxBlock,
              "the Veldrane ranges, merged, are one block: the counters table lies whole in it");
static_assert(offsetof(port_struct, r_char) == offsetof(port_struct, t_char) + 1, "a port's last characters, one word");

void add_range(uint32_t lin, uint32_t len)
{
    if (len && range_count < kMaxRanges) ranges[range_count++] = range{lin, len};
}
void add_far(far_ptr p, uint32_t len) { add_range(far_linear(p), len); }

// Each range once (those that overlap or touch merged into one), written
// in blocks of at most 4096 bytes.
void put_ranges()
{
    uint16_t n = range_count;
    for (uint16_t i = 0; i < n; ++i)
        for (uint16_t j = uint16_t(i + 1); j < n;) {
            range& a = ranges[i];
            const range b = ranges[j];
            uint32_t a_end = a.lin + a.len, b_end = b.lin + b.len;
            if (b.lin <= a_end && a.lin <= b_end) {
                if (b.lin < a.lin) a.lin = b.lin;
                a.len = (a_end > b_end ? a_end : b_end) - a.lin;
                ranges[j] = ranges[--n];
                j = uint16_t(i + 1);  // a grew: each of the rest again
            } else {
                ++j;
            }
        }
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t lin = ranges[i].lin, left = ranges[i].len;
        while (left) {
            uint16_t k = left > kMaxBlock ? kMaxBlock : uint16_t(left);
            body.memory.address = lin;
            body.memory.space = body.memory.reserved = 0;
            far_copy_fast(body.memory.bytes, uint16_t(lin >> 4), uint16_t(lin & 15), k);
            // With /P no port's last characters (t_char, r_char) of the
            // Veldrane counters table (at e_ptr: 0000:0000, in no block,
            // until the driver is captured).
            if (uint32_t at = far_linear(e_ptr) + offsetof(extra_struct, port[0].t_char) - lin; private_file && at < k)
                for (uint16_t n = kVeldranePorts; n--; at += sizeof(port_struct))
                    *reinterpret_cast<uint16_t*>(body.memory.bytes + at) = 0;
            put_body(kSecMemory, body_bytes<kSecMemory>(k));
            lin += k;
            left -= k;
        }
    }
    range_count = 0;
}

// --- the Dovik driver -----------------------------------------------------

// Where each port's traffic is walked back from, as its sample gives it:
// the input tail and the output head (the dump's two pointers).
uint16_t walk_from[kDovikPorts][2];

// The bytes just before pointer of the queue record at q, newest last, as
// the dump walks them: at most `most`, and no more than the ring holds.
void walk_queue(uint16_t q, uint16_t pointer, uint8_t* end, uint16_t most)
{
    uint16_t size = fs_read<uint16_t>(q + offsetof(queue, size));
    fs_walk_back(q, uint16_t(fs_read<uint16_t>(q + offsetof(queue, start)) + pointer), end, size < most ? size : most);
}

// Port *ctx's traffic into body.traffic, the window record at seg:0000
// (the board's own segment, or the remapped view of a board above 1 MB): a
// port a remapped capture, so that each masked span stays as short as the
// dump's own.
void walk_port(uint16_t seg, void* ctx)
{
    const uint16_t c = *static_cast<const uint16_t*>(ctx);
    const uint16_t q = uint16_t(offsetof(dovik, channel) + c * sizeof(ioqs));
    far_load_fs(seg);
    walk_queue(q, walk_from[c][0], body.traffic.port[c].input + kInputShown, kInputShown);
    walk_queue(uint16_t(q + offsetof(ioqs, output)), walk_from[c][1], body.traffic.port[c].output + kOutputShown,
               kOutputShown);
}

// The driver section of the Dovik driver: its nports (as the driver has
// it), its segments, and of a board above 1 MB its own address (the board
// entries' first page).
void put_dovik_driver(uint16_t chain_index, uint8_t nports, uint16_t ptbl_seg, bool above, far_ptr entries)
{
    driver_rec& d = body.driver;  // until put_body: body holds the next section after
    d.kind = kKindDovik;
    d.ports = nports;
    d.header = capture_far{dovik_driver.off, dovik_driver.seg};
    d.chain_index = chain_index;
    d.window_seg = dovik_board.seg;
    d.ptbl_seg = ptbl_seg;
    d.serial_entry = 0;
    d.board = above ? peekl(entries) & 0xFFFFF000u : 0;
    put_body(kSecDriver, body_bytes<kSecDriver>());
}

// The driver data, the window record, the message up to its NUL: no ring
// (the traffic the dump shows follows in its own section).  Of a board
// above 1 MB the view at window_seg shows the first page, the record and
// the message with it.  Without traffic (/P) not the last characters
// (last_read, last_wrote: the newest traffic bytes), nor in the samples.
void put_dovik_memory(uint8_t ports, bool traffic)
{
    constexpr uint16_t kLast = offsetof(dovik_driver_data, last_read), kAfter = offsetof(dovik_driver_data, acr_choice);
    const uint32_t data = far_linear(dovik_driver);
    add_range(data, traffic ? kAfter : kLast);
    add_range(data + kAfter, sizeof(dovik_driver_data) - kAfter);  // merged with the first unless /P
    add_far(dovik_board, sizeof(dovik));
    // The message, up to and with its NUL, but never into a ring (the
    // master queues' and each served port's; a queue of size 0 has none):
    // at most up to the first that begins at or after it, none when one
    // covers its first byte, at most to the end of the window segment.
    uint32_t end = 0x10000;
    far_load_fs(dovik_board.seg);
    for (uint16_t q = 0; q < offsetof(dovik, channel) + ports * sizeof(ioqs); q += sizeof(queue)) {
        const uint16_t start = fs_read<uint16_t>(q), size = fs_read<uint16_t>(q + offsetof(queue, size));
        if (start >= kBoardMessage) {
            if (size && start < end) end = start;
        } else if (uint32_t(start) + size > kBoardMessage) {
            end = kBoardMessage;
        }
    }
    uint32_t msg = kBoardMessage;
    while (msg < end && fs_read<uint8_t>(uint16_t(msg))) ++msg;
    add_range(far_linear(dovik_board) + kBoardMessage, msg - kBoardMessage + (msg < end));  // the NUL too
    put_ranges();
}

// Each port's pointer set, consistent in itself: the port page's sample
// (without traffic, /P, not its last characters); where its traffic is
// walked back from.
void put_dovik_samples(uint8_t ports, bool traffic)
{
    body.ports.count = ports;
    for (uint16_t c = 0; c < ports; ++c) {
        far_sample s = sample_port(c);
        *reinterpret_cast<far_sample*>(&body.ports.port[c]) = s;
        if (!traffic) body.ports.port[c].in_last = body.ports.port[c].out_last = 0;

        walk_from[c][0] = body.ports.port[c].in_tail;
        walk_from[c][1] = body.ports.port[c].out_head;
    }
    put_body(kSecDovikPorts, body_bytes<kSecDovikPorts>(ports));
}

// What the dump would show of each port, a board above 1 MB through the
// remap: false, and no section, when its memory could not be had.
bool put_dovik_traffic(uint8_t ports, bool above, uint16_t ptbl_seg, far_ptr entries)
{
    bool ok = true;
    const uint16_t n = body_bytes<kSecDovikTraffic>(ports);
    memset(body.raw, 0, n);
    body.traffic.count = ports;
    for (uint16_t c = 0; ok && c < ports; ++c) {
        if (above) ok = remap_capture(ptbl_seg, entries, walk_port, &c);
        else walk_port(dovik_board.seg, &c);
    }
    if (ok) put_body(kSecDovikTraffic, n);
    return ok;
}

// Each port's line state (/L), as the port page asks for it.
void put_dovik_lines(uint8_t ports)
{
    body.lines.count = ports;
    for (uint16_t c = 0; c < ports; ++c) {
        uint8_t cts = 0, dsr = 0, cd = 0;
        uint8_t result = send_status_request(c, &cts, &dsr, &cd);
        body.lines.port[c].result = result;
        body.lines.port[c].bits = result ? 0 : uint8_t((cts ? 0 : port_texts::kLineCtsDown) | (cd ? 0 : port_texts::kLineCdDown) | (dsr ? 0 : port_texts::kLineDsrDown));
    }
    put_body(kSecDovikLines, body_bytes<kSecDovikLines>(ports));
}

// One capture of the Dovik driver found: false when the remap memory of a
// board above 1 MB could not be had (what could be read is written).
bool capture_dovik(uint16_t chain_index, bool lines, bool traffic)
{
    const uint8_t nports = peekb(DOVIK_FIELD(dovik_driver, dovik_driver_data, nports));
    const uint8_t ports = nports > kDovikPorts ? uint8_t(kDovikPorts) : nports;
    const bool above = peekb(DOVIK_FIELD(dovik_driver, dovik_driver_data, address)) >= 16;
    far_ptr entries = DOVIK_FIELD(dovik_driver, dovik_driver_data, board_entries);
    const uint16_t ptbl_seg = peekw(DOVIK_FIELD(dovik_driver, dovik_driver_data, ptbl_seg));

    put_dovik_driver(chain_index, nports, ptbl_seg, above, entries);
    put_dovik_memory(ports, traffic);
    put_dovik_samples(ports, traffic);
    bool ok = true;
    if (traffic) ok = put_dovik_traffic(ports, above, ptbl_seg, entries);  // unless /P
    if (lines) put_dovik_lines(ports);
    return ok;
}

// --- the Veldrane driver --------------------------------------------------

far_ptr veldrane;

void capture_veldrane(uint16_t chain_index, bool lines)
{
    uint8_t nports = peekb(VELDRAN_FIELD(veldrane, veldrane_driver, nports));
    uint16_t ports = nports > kVeldranePorts ? kVeldranePorts : nports;
    uint16_t entry = uint16_t(veldrane.off + peekw(VELDRAN_FIELD(veldrane, veldrane_driver, serial_entry)));
    e_ptr = make_far(veldrane.seg, peekw(VELDRAN_FIELD(veldrane, veldrane_driver, more_data)));
    far_ptr ep_ptr = make_far(veldrane.seg, peekw(VELDRAN_FIELD(e_ptr, extra_struct, extra_ptr)));

    driver_rec& d = body.driver;
    d.kind = kKindVeldrane;
    d.ports = nports;
    d.header = capture_far{veldrane.off, veldrane.seg};
    d.chain_index = chain_index;
    d.window_seg = 0;
    d.ptbl_seg = 0;
    d.serial_entry = entry;
    d.board = 0;
    put_body(kSecDriver, body_bytes<kSecDriver>());

    add_far(veldrane, sizeof(veldrane_driver));
    add_far(e_ptr, sizeof(extra_struct));
    add_far(ep_ptr, sizeof(extra_ports));
    put_ranges();

    body.diag.count = ports;
    far_ptr ret = far_to(&body.diag.port[0].bytes);
    for (uint16_t p = 0; p < ports; ++p, ret.off = uint16_t(ret.off + sizeof(diag_result))) {
        *reinterpret_cast<uint32_t*>(body.diag.port[p].bytes) = 0;
        body.diag.port[p].result =
            get_diags(veldrane.seg, entry, p, ret, far_add(ret, 1), far_add(ret, 2), far_add(ret, 3));
    }
    put_body(kSecVeldraneDiag, body_bytes<kSecVeldraneDiag>(ports));
    if (lines) {
        body.msr.count = ports;
        for (uint16_t p = 0; p < ports; ++p) body.msr.port[p] = get_msr(veldrane.seg, entry, p);
        put_body(kSecVeldraneMsr, body_bytes<kSecVeldraneMsr>(ports));
    }
}

// --- the command line -------------------------------------------------------

// What a file holds of the traffic: the help's last line and the closing
// line; with /P the closing line is the second.
const char kTrafficLine[] = "The file holds the last 75/150 bytes of each port's traffic; /P leaves them out\n";
const char kPrivateLine[] = "The file holds no byte of the ports' traffic (/P)\n";

char tail[128];
const char* file_name = "MPSNAP.DAT";
uint16_t count = 1, interval = 1;

// The help (why null), or a bad command line's one line (why, then what:
// the argument it was about, or "") and the usage line.
[[noreturn]] void usage(const char* why, const char* what = "")
{
    if (why) printf("MPSNAP: %s%s\n", why, what);
    out_puts("MPSNAP [/N:count] [/I:seconds] [/L] [/P] [file]\n");
    if (why) exit(kMpsnapUsage);
    out_puts("  Captures the multiport drivers' state into file (MPSNAP.DAT).\n"
             "  /N: 1 to 100 captures (Esc stops), /I: 1 to 3600 s start to start,\n"
             "  /L: line states too (not while data is sent), /P: private.\n");
    out_puts(kTrafficLine);
    exit(kMpsnapWritten);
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
            else if (o == 'P' && !a[2]) private_file = true;
            else if (o == 'N') {
                if (!option_number(a, 1, 100, &count)) usage("/N:count: 1 to 100");
            } else if (o == 'I') {
                if (!option_number(a, 1, 3600, &interval)) usage("/I:seconds: 1 to 3600");
            } else {
                usage("unknown option ", a);
            }
        } else {
            if (have_file) usage("one file only");
            file_name = a;
            have_file = true;
        }
    }
}

// --- the run ------------------------------------------------------------------

// The BIOS tick count as last read, and the ticks passed from the first
// capture's start to that read: each read adds the ticks since the one
// before (the count restarts at midnight), so that a run of days adds up.
uint32_t ticks_read, ticks_passed;

uint32_t bios_ticks() { return peekl(make_far(0x40, 0x6C)); }

// Waits until capture k is due, k x /I seconds after the first capture's
// start at 18.2065 ticks a second, to the nearest tick (k x /I, at most
// 360,000, times 182,065 would not fit 32 bits: the whole ticks, 18 a
// second, and the ten-thousandths, 2,065 a second, are counted apart), in
// steps of a sixtieth of a second (the system's tick delay, or on plain DOS
// the BIOS wait); true when Esc was pressed (other keys are read and
// ignored).
bool wait_or_esc(uint16_t k, bool multiuser)
{
    const uint32_t s = uint32_t(k) * interval, due = s * 18 + (s * 2065 + 5000) / 10000;
    for (;;) {
        while (bios_key_waiting())
            if (uint8_t(bios_key_read()) == 27) return true;
        const uint32_t now = bios_ticks();
        ticks_passed += now >= ticks_read ? now - ticks_read : now + kTicksPerDay - ticks_read;
        ticks_read = now;
        if (ticks_passed >= due) return false;
        if (multiuser) os_tick_delay(1);
        else bios_wait_us(16667);
    }
}

// The DOS date (AH=2Ah) or time (AH=2Ch): CX, then DX.
[[gnu::noinline]] uint32_t dos_clock(uint16_t ax)
{
    uint16_t cx, dx, t;
    asm volatile("int $0x21" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax), "=c"(cx), "=d"(dx) : : "cc");
    return cx | uint32_t(dx) << 16;
}

// The capture section's start: the BIOS ticks, the DOS date and time, the
// records' fields in the registers' order.
void put_capture(uint16_t index)
{
    capture_rec& c = body.capture;
    c.index = index;
    c.ticks = ticks_read;
    uint32_t clock[2] = {dos_clock(0x2A00), dos_clock(0x2C00)};
    memcpy(&c.year, clock, sizeof clock);
    put_body(kSecCapture, body_bytes<kSecCapture>());
}

// The file cannot be written in full: the part written is deleted, and the
// line says why, as DOS gave it (its error code; the rarer codes by number).
[[noreturn]] void write_error(uint16_t code)
{
    if (handle >= 0) dos_close(uint16_t(handle));
    dos_delete(file_name);
    // Each code, then its text; an empty entry ends them.
    static const char kReasons[] = "\x03path not found\0\x04too many open files\0\x05" "access denied\0\xFF" "disk full\0";
    static const char kOther[] = "DOS error ";
    const char* why = kOther;
    for (const char* r = kReasons; *r;) {
        if (uint8_t(*r++) == code) why = r;
        while (*r++) {
        }
    }
    printf("MPSNAP: cannot write %s in full: %s", file_name, why);
    if (why == kOther) printf("%u", code);
    printf(", no file written\n");
    exit(kMpsnapNotWritten);
}

uint32_t visited[kMaxHeaders];

// A driver's line: where it was found and its ports (both drivers keep
// nports at offset 32 of their header).
[[gnu::noinline]] void report(const char* kind, far_ptr at, const char* note)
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

namespace {

// The system as probed: the os section.
os_rec os;

// The system: the probe, SYSDAT and the chain it begins, or DOS's own.
void probe_system()
{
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
    os = os_rec{multiuser, chain_source, probe_ax, dos_version, sysdat_seg, {first.off, first.seg}, 0};
}

// The file's first section: the options, the captures asked for.
void put_header()
{
    memcpy(body.header.signature, "MPSNAP\x1A", 8);
    body.header.version = kVersion;
    body.header.reader_version = kReaderVersion;
    body.header.flags = uint16_t((lines ? kFlagLines : 0) | (private_file ? kFlagPrivate : 0));
    body.header.count = count;
    body.header.interval = interval;
    put_body(kSecHeader, body_bytes<kSecHeader>());
}

// The drivers found in the chain (segment FFFFh: none), each the first of
// its name, and their indexes there.
far_ptr dovik_found;
uint16_t dovik_at, veldrane_at;

// The chain from first, header by header (with a loop check, so that a
// broken chain still ends), and on the multiuser system the drivers in it.
void put_chain(far_ptr first, bool multiuser)
{
    dovik_found = make_far(kChainEndSegment, 0);
    veldrane = dovik_found;
    chain_walk w;
    chain_begin(&w, first, kMaxHeaders, visited);
    uint16_t headers = 0;
    while (chain_next(&w)) {
        chain_entry& e = body.chain.entry[headers];
        e.address = capture_far{w.cur.off, w.cur.seg};
        far_copy_fast(e.header, w.cur.seg, w.cur.off, sizeof e.header);
        const char* name = reinterpret_cast<const char*>(e.header) + offsetof(device_header, name);
        if (multiuser) {
            if (dovik_found.seg == kChainEndSegment && !strncmp(name, "$$DOVIK2", 8)) {
                dovik_found = w.cur;
                dovik_at = headers;
            }
            if (veldrane.seg == kChainEndSegment && !strncmp(name, "VELDRN2$", 8)) {
                veldrane = w.cur;
                veldrane_at = headers;
            }
        }
        ++headers;
    }
    body.chain.count = headers;
    body.chain.end = w.end;
    body.chain.reserved = 0;
    put_body(kSecChain, body_bytes<kSecChain>(headers));
}

// How the captures went: Esc stopped them; a Dovik capture was short of
// remap memory.
bool stopped, remap_short;

// The captures, /N of them unless Esc stops them: each at its time, with
// SYSDAT and each driver found.  The number taken.
uint16_t take_captures(bool multiuser, uint16_t sysdat_seg, bool have_dovik, bool have_veldrane)
{
    uint16_t taken = 0;
    for (; taken < count; ++taken) {
        if (!taken) ticks_read = bios_ticks();
        else if (wait_or_esc(taken, multiuser)) {
            stopped = true;
            break;
        }
        put_capture(taken);
        if (sysdat_seg) add_range(uint32_t(sysdat_seg) * 16, sizeof(sysdat_struct));
        put_ranges();
        if (have_dovik && !capture_dovik(dovik_at, lines, !private_file)) remap_short = true;
        if (have_veldrane) capture_veldrane(veldrane_at, lines);
        if (write_failed) write_error(write_failed);
        if (taken == 0 && count > 1) printf("MPSNAP: capture 1 of %u taken (Esc stops)\n", count);
    }
    return taken;
}

// The end section, the file closed, and the lines that say what it holds.
void finish(uint16_t taken, bool multiuser, bool have_dovik, bool have_veldrane)
{
    body.end = end_rec{taken, sections, uint16_t(stopped ? 1 : 0)};
    put_body(kSecEnd, body_bytes<kSecEnd>());
    if (write_failed) write_error(write_failed);
    dos_close(uint16_t(handle));

    if (!multiuser) printf("MPSNAP: not IMS REAL/32 or MDOS: chain and DOS version only\n");
    if (have_dovik) report("Dovik", dovik_found, remap_short ? " in part (no memory for the remap)" : "");
    if (have_veldrane) report("Veldrane", veldrane, "");
    if (multiuser && !have_dovik && !have_veldrane) printf("MPSNAP: no Dovik or Veldrane driver in the chain\n");
    printf("%s: %u capture%s, %u bytes\n", file_name, taken, taken == 1 ? "" : "s", file_bytes);
    if (private_file && (have_dovik || have_veldrane)) out_puts(kPrivateLine);
    else if (have_dovik) out_puts(kTrafficLine);
}

}  // namespace

int main()
{
    parse_arguments();
    probe_system();
    const bool multiuser = os.multiuser;

    handle = dos_create(file_name);
    if (handle < 0) write_error(uint16_t(-handle));
    put_header();
    body.os = os;
    put_body(kSecOs, body_bytes<kSecOs>());
    put_chain(make_far(os.first.seg, os.first.off), multiuser);

    const bool have_dovik = dovik_found.seg != kChainEndSegment, have_veldrane = veldrane.seg != kChainEndSegment;
    if (have_dovik) {
        dovik_driver = dovik_found;
        dovik_board = make_far(peekw(DOVIK_FIELD(dovik_found, dovik_driver_data, window_seg)), 0);
    }
    const uint16_t taken = take_captures(multiuser, os.sysdat_seg, have_dovik, have_veldrane);
    finish(taken, multiuser, have_dovik, have_veldrane);
    return have_dovik || have_veldrane ? kMpsnapWritten : kMpsnapNoDriver;
}
