// VELDRAX: diagnostic of the resident Veldrane multiport driver.
//
//   VELDRAX [/l] [/x]      /l  the last column shows the modem lines
//                          /x  x seconds (1 to 255) between two passes
//
// Start-up (options, the system, the driver), the overview and the port
// table.  Everything before the first screen goes to standard output, so it
// can be redirected; the screens go to the console.
//
// Exit codes: 0 help shown, or Esc on a screen; 1 a parameter error, not
// the multiuser system, or the driver not loaded.
#include "veldrax/diag.h"
#include "veldrax/exit_codes.h"

#include "platform/chain.h"
#include "platform/conio.h"
#include "platform/os.h"
#include "platform/sysdat.h"
#include "runtime/dos.h"
#include "runtime/fmt.h"
#include "runtime/out.h"
#include "runtime/str.h"
#include "shared/board.h"
#include "shared/monitor.h"
#include "shared/port_texts.h"

uint16_t delay_factor;
uint8_t display_line_state;
const char veldrane_name[9] = "VELDRN2$";
far_ptr driver_ptr;
far_ptr ep_ptr;

namespace {

constexpr int kEsc = 27;
#define COPYRIGHT "VELDRAX.EXE (C) 2026 Multiport Tools"

// A chain longer than this, or one that comes back to a header, is not a
// real device chain: the walk ends there as at the end of the chain.
constexpr uint16_t kChainBound = 256;
uint32_t visited[kChainBound];

[[noreturn]] void fail(const char* message)
{
    signon();
    out_puts(message);
    exit(kVeldraxFailed);
}

// The number after the slash, read as a decimal integer (blanks, a sign,
// digits up to the first non-digit; none reads as 0).  True when it is 1 to
// 255; however many digits there are, a larger number never wraps into range.
bool read_delay(const char* s, uint16_t* out)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    uint16_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = uint16_t(v * 10 + (*s - '0'));
        if (v > 255) return false;
    }
    *out = v;
    return !negative && v >= 1;
}

bool is_help(const char* a) { return !stricmp(a, "/help") || !stricmp(a, "/h") || !stricmp(a, "help"); }

}  // namespace

void signon()
{
    out_puts("\n" COPYRIGHT " \n"
           "Diagnostic Utility for Veldrane Multiports on IMS REAL/32 & MDOS (5.00\xC4\xC4"
           "7.51)   \n"
           "Counters, flow control and line state of each port.\n");
}

void interpret_parameters(uint16_t argc, const char* const* argv)
{
    for (uint16_t i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (is_help(a)) {
            signon();
            out_puts("Parameters:\n"
                   "  /H: Display this message.\n"
                   "  /l: Display line state.\n"
                   "      DANGER: Do not select if data is being transmitted. Channel may freeze.\n"
                   "  /x: Delay x seconds between screen updates.\n"
                   "      Legal values are 1 through 255.\n");
            exit(kVeldraxDone);
        }
        if (!stricmp(a, "/l")) {
            display_line_state = 0xFF;
            continue;
        }
        if (a[0] != '/') fail("ERROR: Error in paramter list. For help VELDRAX /H  \a\n");
        if (!read_delay(a + 1, &delay_factor))
            fail("ERROR: Error in paramter list. For help type VELDRAX /H.\a\n");
    }
}

void verify_environment()
{
    if (!os_multiuser_present())
        fail("ERROR: This program must be run on IMS REAL/32 or MDOS (5.00\xC4\xC4"
             "7.51)  \n");
    far_ptr cur = chain_find(chain_devhead(os_sysdat_segment()), veldrane_name, kChainBound, visited);
    if (cur.seg != kChainEndSegment) {
        driver_ptr = cur;
        e_ptr = make_far(cur.seg, FAR_FIELD(cur, veldrane_driver, more_data));
        ep_ptr = make_far(cur.seg, FAR_FIELD(e_ptr, extra_struct, extra_ptr));
        return;
    }
    fail(" Driver is Not Loaded   \a\n");
}

// --- the overview -----------------------------------------------------

namespace {

uint8_t driver_byte(uint16_t off) { return peekb(far_add(driver_ptr, off)); }
uint16_t driver_word(uint16_t off) { return peekw(far_add(driver_ptr, off)); }
// A field of the driver's header at the width of its type.
#define DRIVER_FIELD(member) \
    field_read<FAR_TYPE(veldrane_driver, member)>(driver_byte, driver_word, uint16_t(offsetof(veldrane_driver, member)))

// A line of n fill characters between two end pieces (0: none).
void rule(uint8_t col, uint8_t row, char left, uint8_t n, char right, char fill = char(0xCD))
{
    char line[80];
    char* p = line;
    if (left) *p++ = left;
    memset(p, fill, n);
    p += n;
    if (right) *p++ = right;
    cell_goto(col, row);
    cell_chars(line, uint16_t(p - line));
}

// A text at (col, row), the cursor left to the console (cell_cursor).
void at(uint8_t col, uint8_t row, const char* text)
{
    cell_goto(col, row);
    cell_text(text);
}

const char* board_type(uint8_t id)
{
    if (id == 0) return "8 port non-expandable";
    if (id == 1) return "4 port non-expandable";
    return (id & 0x40) ? "Expandable" : "";
}

// "SSSS:OOOO"
void seg_off(uint16_t seg, uint16_t off)
{
    cell_hex(seg, 4);
    cell_chars(":", 1);
    cell_hex(off, 4);
}

const char* bus_width(uint8_t bits)
{
    switch (bits) {
    case 0x00: return "No";
    case 0x10: return "No. 16 bit board in 8 bit slot";
    case 0x20: return "No. Board set for 8 bit operation";
    case 0x30: return "Yes";
    default: return "";
    }
}

}  // namespace

void display_overview()
{
    clrscr();
    at(1, 2, COPYRIGHT "  VELDRAN.SYS Overview");
    rule(1, 3, 0, 79, 0);
    at(1, 4, "VELDRAN.SYS Overview");
    // Rows 6 to 18, one below the other, each at column 1 (a carriage
    // return and a line feed before each label but the first).
    at(1, 6, "Driver location.... ");
    seg_off(driver_ptr.seg, driver_ptr.off);
    cell_text("\r\nDriver end......... ");
    seg_off(driver_ptr.seg, DRIVER_FIELD(resident_ptr));
    cell_text("\r\nDriver revision.... ");
    cell_far_field(VELDRAN_FIELD(driver_ptr, veldrane_driver, modification_data), 10);  // its 10 bytes
    cell_text("\r\nSupported ports.... ");
    cell_dec(DRIVER_FIELD(nports));
    cell_text("\r\nBoard ports........ ");
    cell_dec(DRIVER_FIELD(board_ports));
    cell_text("\r\nTotal boxes........ ");
    cell_dec(DRIVER_FIELD(total_boxes));
    cell_text("\r\nSysdat............. ");
    cell_hex(DRIVER_FIELD(sysdat), 4);
    cell_text("\r\nBoard port......... ");
    cell_hex(DRIVER_FIELD(ioport), 3);
    cell_text("\r\nFIFO size.......... ");
    cell_dec(DRIVER_FIELD(max_fifo));  // the word, not the byte fifo_size
    cell_text("\r\nOutput FIFO room... ");
    cell_dec(DRIVER_FIELD(instruct_counter));
    cell_text("\r\nBoard type......... ");
    cell_text(board_type(DRIVER_FIELD(product_id)));
    cell_text("\r\n16 bit............. ");
    cell_text(bus_width(DRIVER_FIELD(bit16)));
    cell_text("\r\nDownload version... ");
    cell_dec(DRIVER_FIELD(load_version));
    cell_chars(".", 1);
    cell_dec(DRIVER_FIELD(load_rev));
    cell_chars(".", 1);
    cell_dec(DRIVER_FIELD(load_subrev));
    rule(1, 24, 0, 79, 0);
    at(1, 25, "ESC = Exit, Any key = port info");
    cell_cursor();
    // One code: of an extended key only the 0 is read here.
    if (getch() == kEsc) exit(kVeldraxDone);
}

// --- the port table ---------------------------------------------------

// Global symbols in the map, whole-program build or not (a debugger and the
// tests read them by name).
[[gnu::externally_visible]] uint8_t diag_ret1, diag_ret2, diag_ret3, diag_ret4;

namespace {

const char* yes_no(uint8_t bit) { return bit ? "Yes " : "No  "; }
const char* up_down(uint8_t bit) { return bit ? "Up   " : "Down "; }

const char* blocked_reason(uint16_t answered)
{
    if (!answered) return "Needs rev 1.4";
    if (diag_ret1 & 0x04) return "Yes rcvd XOFF";
    if (diag_ret2 & 0x40) return "Yes DCD down ";
    if (diag_ret2 & 0x80) return "Yes DSR down ";
    if (diag_ret3 & 0x20) return "Yes CTS down ";
    if (diag_ret2 & 0x10) return "Yes LCD diags";
    return "No           ";
}

// The table's frame, row by row from 5 to 21: its top, the lines under the
// headings (row 8) and above the hint (row 19), its bottom, and the sides
// with blanks between them; the headings and the hint (with the page keys
// when paging: more than 8 ports).
void draw_frame(bool paging)
{
    clrscr();
    at(32, 4, "Veldrane Ports");
    static const char kFrame[17][4] = {"\xC9\xCD\xBB", "\xBA \xBA", "\xBA \xBA", "\xCC\xCD\xB9", "\xBA \xBA",
                                       "\xBA \xBA",     "\xBA \xBA", "\xBA \xBA", "\xBA \xBA",     "\xBA \xBA",
                                       "\xBA \xBA",     "\xBA \xBA", "\xBA \xBA", "\xBA \xBA",     "\xCC\xCD\xB9",
                                       "\xBA \xBA",     "\xC8\xCD\xBC"};
    for (uint8_t row = 5; row <= 21; ++row) {
        const char* f = kFrame[row - 5];
        rule(5, row, f[0], 67, f[2], f[1]);
    }
    at(7, 6, "Port  Trans  Trans  Recv   Protocol     Last  Last  ");
    cell_text(display_line_state ? "Line State" : "Transmit  ");
    at(7, 7, "Type  Space  Count  Count  CTS DSR XON  Recv  Sent  ");
    cell_text(display_line_state ? "CTS  DSR  DCD" : "Blocked      ");
    at(7, 20, "ESC = Exit ");
    if (paging) cell_text(",PgDn = Next ports, PgUp = Last Ports");
    cell_cursor();
}

// What a page shows that does not change from pass to pass: rows 9 to 16
// blanked, then each port's number and its protocol (CTS, DSR, XON).
// Inlined by force: the inliner's own choice comes out 5 bytes larger.
[[gnu::always_inline]] inline void paint_statics(uint16_t top_of_page, uint16_t page_bottom, uint16_t ports)
{
    for (uint8_t row = 9; row <= 16; ++row) {
        cell_goto(7, row);
        cell_fill(' ', 66);
    }
    for (uint16_t p = top_of_page; p <= page_bottom && p < ports; ++p) {
        uint8_t row = uint8_t(9 + (p - top_of_page));
        cell_goto(7, row);
        if (p < 10) cell_chars(" ", 1);  // "%2u"
        cell_dec(p);
        far_ptr settings = far_add(ep_ptr, uint16_t(sizeof(extra_port_struct) * p));
        uint8_t prot = FAR_FIELD(settings, extra_port_struct, p_prot);
        at(34, row, yes_no(prot & port_texts::kProtCts));
        cell_text(yes_no(prot & port_texts::kProtDsr));
        cell_text(yes_no(prot & port_texts::kProtXon));
    }
}

// Port p's row of a pass, through the driver's entry at seg:entry: the
// three counters (columns 13 to 30), then the two last characters, the
// blanks before column 59 and the last column (the line state with /l, or
// why transmission is blocked), each run written in one piece.
void show_port_row(uint16_t seg, uint16_t entry, uint16_t p, uint8_t row)
{
    far_ptr counters = far_add(e_ptr, uint16_t(offsetof(extra_struct, port) + sizeof(port_struct) * p));
    char text[26];
    char* t = hex_field(text, FAR_FIELD(counters, port_struct, transmit_space), 4);
    t = hex_field(fill_field(t, ' ', 3), FAR_FIELD(counters, port_struct, transmit_counter), 4);
    t = hex_field(fill_field(t, ' ', 3), FAR_FIELD(counters, port_struct, receive_counter), 4);
    cell_goto(13, row);
    cell_chars(text, uint16_t(t - text));
    uint8_t r_char = FAR_FIELD(counters, port_struct, r_char);
    uint8_t t_char = FAR_FIELD(counters, port_struct, t_char);
    t = fill_field(hex_field(text, r_char, 2), ' ', 4);
    t = fill_field(hex_field(t, t_char, 2), ' ', 4);
    if (display_line_state) {
        uint16_t msr = get_msr(seg, entry, p);
        if (msr >> 8) {
            t = text_field(t, port_texts::kCannotRequest);
        } else {
            t = text_field(t, up_down(msr & port_texts::kMsrCts));
            t = text_field(t, up_down(msr & port_texts::kMsrDsr));
            t = text_field(t, (msr & port_texts::kMsrDcd) ? "Up  " : "Down");
        }
    } else {
        t = text_field(t, blocked_reason(get_diags(seg, entry, p, far_to(&diag_ret1), far_to(&diag_ret2),
                                                   far_to(&diag_ret3), far_to(&diag_ret4))));
    }
    cell_goto(47, row);
    cell_chars(text, uint16_t(t - text));
}

// The page a key turns to, of more than 8 ports: PgDn (or 3) the next 8,
// from the last page back to the first; PgUp (or 9) the 8 before, from the
// first to the last.  True when the key was one of them (*top is then the
// new page's first port).
bool turn_page(uint8_t ch, uint16_t ports, uint16_t* top)
{
    if (ch == 0x51 || ch == 0x33) {  // PgDn, or 3
        *top = uint16_t(*top + 8);
        if (*top >= ports) *top = 0;
        return true;
    }
    if (ch == 0x49 || ch == 0x39) {  // PgUp, or 9
        *top = *top >= 8 ? uint16_t(*top - 8) : uint16_t(8 * ((ports - 1) / 8));
        return true;
    }
    return false;
}

}  // namespace

// Ports shown: 0 to nports - 1, but no more than the 64 entries of the
// driver's tables; a driver with no ports gets the frame and no rows.
void display_ports()
{
    const uint16_t driver_seg = driver_ptr.seg;
    const uint16_t driver_entry = uint16_t(driver_ptr.off + DRIVER_FIELD(serial_entry));
    uint16_t ports = DRIVER_FIELD(nports);
    if (ports > kVeldranePorts) ports = kVeldranePorts;
    uint16_t top_of_page = 0;
    uint16_t page_bottom = ports < 8 ? uint16_t(ports ? ports - 1 : 0) : 7;
    uint8_t statics_painted = 0;

    draw_frame(ports > 8);
    for (;;) {
        if (!statics_painted) {
            paint_statics(top_of_page, page_bottom, ports);
            statics_painted = 1;
        }
        for (uint16_t p = top_of_page; p <= page_bottom && p < ports; ++p)
            show_port_row(driver_seg, driver_entry, p, uint8_t(9 + (p - top_of_page)));
        cell_cursor();

        if (kbhit()) {
            uint8_t ch = uint8_t(getch());
            if (!ch) ch = uint8_t(getch());  // the scan code of an extended key
            while (kbhit()) getch();
            if (ch == kEsc) {
                gotoxy(1, 25);
                exit(kVeldraxDone);
            }
            if (ports > 8 && turn_page(ch, ports, &top_of_page)) {
                statics_painted = 0;
                page_bottom = uint16_t(top_of_page + 7);
                if (page_bottom > ports - 1) page_bottom = uint16_t(ports - 1);
            }
        }
        os_tick_delay(uint16_t(delay_factor * 60));
    }
}

// --- start-up ---------------------------------------------------------

namespace {

// The command tail split at blanks and tabs into argv[1] on.
char tail[128];
const char* args[65];

uint16_t split_arguments()
{
    dos_command_tail(tail);
    uint16_t argc = 1;
    args[0] = "VELDRAX.EXE";
    for (char* p = tail; *p;) {
        if (*p == ' ' || *p == '\t') {
            *p++ = 0;
            continue;
        }
        args[argc++] = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    return argc;
}

}  // namespace

int main()
{
    uint16_t argc = split_arguments();
    interpret_parameters(argc, args);
    verify_environment();
    display_overview();
    display_ports();
}
