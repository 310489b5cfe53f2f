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
#include "runtime/fmt.h"
#include "runtime/str.h"

namespace {

// The baud-rate texts of codes 0 to 21, one after another.
const char kBaud[] = "50\0" "62.5\0" "75\0" "110\0" "134.5\0" "150\0" "200\0" "300\0" "600\0" "1200\0" "1800\0"
                     "2000\0" "2400\0" "3600\0" "4800\0" "7200\0" "9600\0" "19200\0" "38400\0" "56000\0"
                     "76800\0" "115200\0";
constexpr uint8_t kBaudCodes = 22;

const char* baud_text(uint8_t code)
{
    if (code >= kBaudCodes) return "ERROR!";
    const char* p = kBaud;
    while (code--) p += strlen(p) + 1;
    return p;
}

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

// A last character as shown in parentheses: itself, or a point below 20h.
uint8_t printable(uint8_t c) { return c >= 0x20 ? c : '.'; }

// The usable port count: the driver's, but never beyond its 32-entry tables.
uint8_t port_count()
{
    uint8_t n = DRIVER_BYTE(nports);
    return n > kDovikPorts ? uint8_t(kDovikPorts) : n;
}

// A driver that reports no ports: a framed note until Esc.
void no_ports()
{
    window(2, 2, 79, 24);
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

void update_user_instructions(uint8_t get_line_status, uint8_t paused)
{
    gotoxy(14, 3);
    draw(paused ? kWhiteText "DISPLAY PAUSED" : "              ");
    draw(kAt "\x03\x15" kWhiteText "Esc" kGreyText " = Exit, " kWhiteText "PgDn" kGreyText " = Next port, "
         kWhiteText "PgUp" kGreyText " = Prior Port, ");
    draw(paused ? kWhiteText "Any Key" kGreyText " = Resume Display" : kWhiteText "P" kGreyText " = Pause Display       ");
    draw(kAt "\x03\x16" kWhiteText "Home" kGreyText " = First port, " kWhiteText "End" kGreyText " = Last Port, "
         kWhiteText "B" kGreyText " = Buffers, " kWhiteText "L" kGreyText " = Line State ");
    cputs(get_line_status ? "OFF" : "ON ");
}

void draw_channel_frame(uint8_t get_line_status, uint8_t paused)
{
    window(2, 2, 79, 24);
    boxit();
    gotoxy(2, 20);
    putch_run(0xC4, 76);
    draw(kLabels);
    update_user_instructions(get_line_status, paused);
}

void display_channel_info(uint16_t chan, uint8_t get_line_status)
{
    // The eight values of the sample, consistent with one another: nothing
    // but the reads themselves between masking and unmasking.
    // Head and tail of a queue lie side by side, so each pair is one read:
    // six reads in all, with interrupts masked.
    far_sample s = far_read_sample<offsetof(dovik_driver_data, last_read),
                                   offsetof(dovik_driver_data, iowait) + offsetof(wait_record, input_wait),
                                   offsetof(dovik_driver_data, last_wrote),
                                   offsetof(dovik_driver_data, iowait) + offsetof(wait_record, output_wait)>(
        dovik_board.seg, dovik_board.off + offsetof(dovik, channel) + chan * sizeof(ioqs), dovik_driver.seg,
        uint32_t(dovik_driver.off) + chan, chan);
    static_assert(offsetof(ioqs, input.head) == 4 && offsetof(ioqs, output.head) == 12, "the sampled pairs");
    static_assert(offsetof(queue, tail) == offsetof(queue, head) + 2, "tail follows head");
    uint16_t in_head = uint16_t(s.in), in_tail = uint16_t(s.in >> 16);
    uint16_t out_head = uint16_t(s.out), out_tail = uint16_t(s.out >> 16);
    uint8_t in_last = uint8_t(s.in_bytes), in_wait = uint8_t(s.in_bytes >> 8);
    uint8_t out_last = uint8_t(s.out_bytes), out_wait = uint8_t(s.out_bytes >> 8);

    // Every value at its place, the port number with two blanks that wipe
    // a digit left by a longer number.
    char text[256];
    snformat(text, sizeof text,
             kGreyText kAt "\x09\x03" "%1u  " kAt "\x1d\x04" "%04X" kAt "\x1d\x05" "%04X" kAt "\x1d\x06" "%02X (%1c)"
             kAt "\x1d\x07" "%04X" kAt "\x1d\x08" "%04X" kAt "\x1d\x09" "%02X (%1c)",
             chan + 1, in_head, in_tail, in_last, printable(in_last), out_tail, out_head, out_last,
             printable(out_last));
    draw(text);

    // The three line states, or why they could not be had this time.
    uint8_t lines[3];  // CTS, DSR, CD
    const char* why = get_line_status ? send_status_request(chan, &lines[0], &lines[1], &lines[2])
                                      : "Press \"L\" If Wanted";
    // A key came during the request: it is acted on first, and the rest
    // of the page waits for the next refresh.
    if (why == status_key_pressed) return;
    const char* state[3];
    for (uint8_t i = 0; i < 3; ++i) state[i] = why ? why : lines[i] ? "Up" : "Down";

    // A console port's terminal: bit 3 of mu_vs set is a dumb terminal.
    // Both texts are 16 characters, so neither leaves a stray character.
    uint8_t vs = driver_byte(uint16_t(offsetof(dovik_driver_data, mu_vs) + chan));
    uint8_t prot = driver_byte(uint16_t(offsetof(dovik_driver_data, mu_prot) + chan));
    uint8_t baud = driver_byte(uint16_t(offsetof(dovik_driver_data, mu_baud) + chan));
    uint8_t word = driver_byte(uint16_t(offsetof(dovik_driver_data, mu_word) + chan));
    uint8_t parity = uint8_t((word >> 3) & 3);
    snformat(text, sizeof text,
             // 19 characters a line state, 27 blanks to clear the handshaking.
             kAt "\x1d\x0a" "%-19s" kAt "\x1d\x0b" "%-19s" kAt "\x1d\x0c" "%-19s" kAt "\x1d\x0e" "%s"
             kAt "\x1d\x0f" "%27s" kAt "\x1d\x0f" "%s%s%s%s"
             kAt "\x1d\x11" "%s" kAt "\x1d\x12" "%s" kAt "\x1d\x13" "%s (%c%s%c)     ",
             state[0], state[1], state[2], !(vs & 7) ? "AUX/Printer       " : vs & 8 ? "Console - Dumb  " : "Console - PCTERM", "",
             prot & 4 ? "XON/XOFF " : "", prot & 1 ? "DTR/DSR " : "", prot & 2 ? "RTS/CTS " : "",
             prot & 7 ? "" : "None", in_wait ? "Yes" : "No ", out_wait ? "Yes" : "No ",
             baud_text(baud), '5' + (word & 3),
             parity == 1 ? "/Odd/" : parity == 3 ? "/Even/" : "/None/", word & 4 ? '2' : '1');
    draw(text);
}

void show_channels()
{
    uint8_t nports = port_count();
    if (!nports) {
        no_ports();
        return;
    }
    uint16_t current_channel = 0;
    uint8_t paused = 0, get_line_status = 0, exit_req = 0, translate = 0;
    draw_channel_frame(get_line_status, paused);
    uint8_t inkey = 0x20;
    for (;;) {
        if (inkey) {
            display_channel_info(current_channel, get_line_status);
            cdos_delay(6);
        }
        if (paused || kbhit()) {
            inkey = uint8_t(getch());
            translate = 0xFF;
        }
        if (translate) {
            translate = 0;
            uint8_t instructions = 0xFF;
            uint16_t last = uint16_t(nports - 1);
            // The keys two by two: first port, last, prior, next, dump,
            // line state, pause; Esc and 00h apart; any other byte last.
            static const char kKeys[] = "7G1O9I3QBbLlPp";
            uint8_t action = 0;
            while (kKeys[action] && uint8_t(kKeys[action]) != inkey) ++action;
            action = uint8_t(action / 2);
            if (inkey == 0x00) {
                instructions = 0;
            } else if (inkey == 0x1B) {
                exit_req = 0xFF;
                instructions = 0;
            } else if (action < 4) {
                paused = 0;
                if (action == 0) current_channel = 0;
                else if (action == 1) current_channel = last;
                else if (action == 2) current_channel = current_channel ? current_channel - 1 : last;
                else current_channel = current_channel == last ? 0 : current_channel + 1;
                get_line_status = 0;
            } else if (action == 4) {
                instructions = 0;
                if (paused) {
                    paused = 0;
                    update_user_instructions(get_line_status, 0);
                }
                if (dump_buffers(current_channel)) {
                    // A window that could not save the cells beneath it:
                    // the whole page is drawn again.
                    window(2, 2, 79, 24);
                    clrscr();
                    draw_channel_frame(get_line_status, paused);
                }
                window(2, 2, 79, 24);
            } else if (action == 5) {
                paused = 0;
                get_line_status ^= 0xFF;
                status_request_restart();
            } else if (action == 6) {
                paused ^= 0xFF;
            } else if (paused) {
                paused = 0;
            } else {
                putch(7);
                instructions = 0;
            }
            if (instructions) update_user_instructions(get_line_status, paused);
        }
        if (exit_req) {
            clrscr();
            return;
        }
    }
}
