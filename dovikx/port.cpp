// The port information screen: one port of the driver at a time, its queue
// pointers, last characters, line state on request, settings and wait flags,
// refreshed every 6 ticks until the user pauses it; keys move between ports,
// pause, switch the line state, open the buffer dump, or leave.
//
// Port counts: the driver's tables hold 32 ports, so a count above 32 shows
// ports 1 to 32 only; a count of 0 shows a framed note until Esc.
#include "dovikx/dovikx.h"

#include "platform/conio.h"
#include "runtime/cpu.h"
#include "runtime/str.h"
#include "dovikx/port_sample.h"
#include "shared/port_texts.h"

namespace {

namespace pt = port_texts;

// The frame's labels, each at its place and in its colour.
const char kLabels[] =
    kAt "\x1e\x02" kWhiteText "Port Information"
    kAt "\x03\x03" "Port:"
    kAt "\x03\x04" "Data In"
    kAt "\x0e\x04" kGreyText "Host ptr......."
    kAt "\x0e\x05" "Board ptr......"
    kAt "\x0e\x06" "Last OS read..."
    kAt "\x03\x07" kWhiteText "Data Out"
    kAt "\x0e\x07" kGreyText "Host PTR......."
    kAt "\x0e\x08" "Board PTR......"
    kAt "\x0e\x09" "Last OS Write.."
    kAt "\x03\x0a" kWhiteText "Line State " kGreyText "CTS............"
    kAt "\x0e\x0b" "DSR............"
    kAt "\x0e\x0c" "CD............."
    kAt "\x03\x0e" kWhiteText "OS Data "
    kAt "\x0e\x0e" kGreyText "Channel type..."
    kAt "\x0e\x0f" "Handshaking...."
    kAt "\x03\x11" kWhiteText "Driver"
    kAt "\x0e\x11" kGreyText "Reader Waits..."
    kAt "\x0e\x12" "Writer Waits..."
    kAt "\x0e\x13" "Baud Rate......";

// A queue pointer: four hexadecimal digits at column 29 of its row.
void hex_at(uint8_t row, uint16_t v)
{
    cell_goto(29, row);
    cell_hex(v, 4);
}

// A last character at column 29 of its row: two hexadecimal digits, then
// the character in parentheses, or a point below 20h.
void last_at(uint8_t row, uint8_t c)
{
    cell_goto(29, row);
    cell_hex(c, 2);
    char shown[4] = {' ', '(', char(c >= 0x20 ? c : '.'), ')'};
    cell_chars(shown, 4);
}

// The usable port count: the driver's, but never beyond its 32-entry tables.
uint8_t port_count()
{
    uint8_t n = DRIVER_FIELD(nports);
    return n > kDovikPorts ? uint8_t(kDovikPorts) : n;
}

// A driver that reports no ports: a framed note until Esc.
void no_ports()
{
    port_window();
    boxit();
    draw(kAt "\x1e\x02" kWhiteText "Port Information"
         kAt "\x03\x04" kGreyText "The driver reports no ports."
         kAt "\x03\x15" kWhiteText "Esc" kGreyText " = Exit");
    for (;;) {
        int c = getch();
        if (c == kEsc) break;
        if (c) putch(7);  // not the first byte of an extended key
    }
    clrscr();
}

}  // namespace

void port_window() { window(2, 2, 79, 24); }

void update_user_instructions(uint8_t get_line_status, uint8_t paused)
{
    cell_goto(14, 3);
    draw_text(paused ? kWhiteText "DISPLAY PAUSED" : "              ");
    draw_text(kAt "\x03\x15" kWhiteText "Esc" kGreyText " = Exit, " kWhiteText "PgDn" kGreyText " = Next port, "
              kWhiteText "PgUp" kGreyText " = Prior Port, ");
    draw_text(paused ? kWhiteText "Any Key" kGreyText " = Resume Display"
                     : kWhiteText "P" kGreyText " = Pause Display       ");
    draw_text(kAt "\x03\x16" kWhiteText "Home" kGreyText " = First port, " kWhiteText "End" kGreyText
              " = Last Port, " kWhiteText "B" kGreyText " = Buffers, " kWhiteText "L" kGreyText " = Line State ");
    cputs(get_line_status ? "OFF" : "ON ");
}

void draw_channel_frame(uint8_t get_line_status, uint8_t paused)
{
    port_window();
    boxit();
    cell_goto(2, 20);
    cell_fill(0xC4, 76);
    draw_text(kLabels);
    update_user_instructions(get_line_status, paused);
}

namespace {

// The queue pointers and last characters of a sample, each at its place,
// the port number first with two blanks that wipe a digit left by a longer
// number.
void show_queues(uint16_t chan, const far_sample& s)
{
    uint16_t in_head = uint16_t(s.in), in_tail = uint16_t(s.in >> 16);
    uint16_t out_head = uint16_t(s.out), out_tail = uint16_t(s.out >> 16);
    uint8_t in_last = uint8_t(s.in_bytes), out_last = uint8_t(s.out_bytes);
    textcolor(7);
    cell_goto(9, 3);
    cell_dec(uint16_t(chan + 1));
    cell_chars("  ", 2);
    hex_at(4, in_head);
    hex_at(5, in_tail);
    last_at(6, in_last);
    hex_at(7, out_tail);
    hex_at(8, out_head);
    last_at(9, out_last);
}

// The three line states (19 characters each), or why they could not be had
// this time.  False when a key came during the request: it is acted on
// first, and the rest of the page waits for the next refresh.
bool show_line_state(uint16_t chan, uint8_t get_line_status)
{
    uint8_t lines[3];  // CTS, DSR, CD
    static_assert(kLineLockHeld == 1 && kLineQueueStalled == 2 && kLineNoReply == 3, "the reasons' order");
    const char* why = pt::kLineNotWanted;
    if (get_line_status) {
        uint8_t result = send_status_request(chan, &lines[0], &lines[1], &lines[2]);
        // A key came during the request: it is acted on first, and the
        // rest of the page waits for the next refresh.
        if (result == kLineKeyPressed) return false;
        why = result ? pt::kLineWhy[result - 1] : nullptr;
    }
    for (uint8_t i = 0; i < 3; ++i)
        field_at(29, uint8_t(10 + i), why ? why : lines[i] ? pt::kLineUp : pt::kLineDown);
    return true;
}

// The port's settings in the driver data: the terminal of a console port,
// the handshaking, the wait flags of the sample, the baud rate and the line
// format.
void show_settings(uint16_t chan, const far_sample& s)
{
    uint8_t in_wait = uint8_t(s.in_bytes >> 8), out_wait = uint8_t(s.out_bytes >> 8);
    // A console port's terminal: bit 3 of mu_vs set is a dumb terminal.
    // Both texts are 16 characters, so neither leaves a stray character.
    uint8_t vs = DRIVER_ENTRY(mu_vs, chan);
    uint8_t prot = DRIVER_ENTRY(mu_prot, chan);
    uint8_t baud = DRIVER_ENTRY(mu_baud, chan);
    uint8_t word = DRIVER_ENTRY(mu_word, chan);
    field_at(29, 14, pt::channel_type(vs));

    // The handshaking texts side by side, and blanks to the field's 27
    // characters: the cells that clearing the field and writing the texts
    // leave.
    cell_goto(29, 15);
    uint8_t shown = 0;
    for (const pt::handshake_name& h : pt::kHandshakes)
        if (prot & h.bit) cell_text(h.text), shown = uint8_t(shown + h.length);
    if (!shown) cell_text(pt::kNoHandshake), shown = pt::kNoHandshakeLength;
    cell_fill(' ', uint8_t(27 - shown));

    field_at(29, 17, in_wait ? "Yes" : "No ");
    field_at(29, 18, out_wait ? "Yes" : "No ");
    // The baud rate and the line format, and blanks that wipe a longer
    // format left by the last refresh.
    field_at(29, 19, pt::baud_text(baud));
    char format[pt::kLineFormatLength + 5];
    char* end = pt::line_format(format, word);
    for (uint8_t i = 0; i < 5; ++i) *end++ = ' ';
    cell_chars(format, uint16_t(end - format));
}

}  // namespace

void display_channel_info(uint16_t chan, uint8_t get_line_status)
{
    far_sample s = sample_port(chan);

    // Every value at its place, straight into the cells, the cursor handed
    // to the BIOS once at the end.
    show_queues(chan, s);
    if (!show_line_state(chan, get_line_status)) return;
    show_settings(chan, s);
    cell_cursor();
}

namespace {

// What the port page shows between refreshes.
struct port_page {
    uint16_t channel;  // 0-based
    uint8_t paused, get_line_status;
};

// Acts on a key of the port page; false for Esc (leave the page).  The keys
// two by two: first port, last, prior, next, dump, line state, pause; Esc
// and 00h (the first byte of an extended key) apart; any other byte
// resumes a paused page, or rings the bell.
bool act_on_key(port_page& pg, uint8_t inkey, uint16_t last)
{
    static const char kKeys[] = "7G1O9I3QBbLlPp";
    uint8_t instructions = 0xFF;
    uint8_t action = 0;
    while (kKeys[action] && uint8_t(kKeys[action]) != inkey) ++action;
    action = uint8_t(action / 2);
    if (inkey == 0x00) {
        instructions = 0;
    } else if (inkey == 0x1B) {
        return false;
    } else if (action < 4) {
        pg.paused = 0;
        if (action == 0) pg.channel = 0;
        else if (action == 1) pg.channel = last;
        else if (action == 2) pg.channel = pg.channel ? pg.channel - 1 : last;
        else pg.channel = pg.channel == last ? 0 : pg.channel + 1;
        pg.get_line_status = 0;
    } else if (action == 4) {
        instructions = 0;
        if (pg.paused) {
            pg.paused = 0;
            update_user_instructions(pg.get_line_status, 0);
        }
        if (dump_buffers(pg.channel)) {
            // A window that could not save the cells beneath it: the whole
            // page is drawn again.
            port_window();
            clrscr();
            draw_channel_frame(pg.get_line_status, pg.paused);
        }
        port_window();
    } else if (action == 5) {
        pg.paused = 0;
        pg.get_line_status ^= 0xFF;
        status_request_restart();
    } else if (action == 6) {
        pg.paused ^= 0xFF;
    } else if (pg.paused) {
        pg.paused = 0;
    } else {
        putch(7);
        instructions = 0;
    }
    if (instructions) update_user_instructions(pg.get_line_status, pg.paused);
    return true;
}

}  // namespace

void show_channels()
{
    uint8_t nports = port_count();
    if (!nports) {
        no_ports();
        return;
    }
    port_page pg{0, 0, 0};
    draw_channel_frame(pg.get_line_status, pg.paused);
    uint8_t inkey = 0x20;
    for (;;) {
        if (inkey) {
            display_channel_info(pg.channel, pg.get_line_status);
            cdos_delay(6);
        }
        if (pg.paused || kbhit()) {
            inkey = uint8_t(getch());
            if (!act_on_key(pg, inkey, uint16_t(nports - 1))) {
                clrscr();
                return;
            }
        }
    }
}
