// A port's settings and line state in the monitors' own words: the bits of
// the drivers' per-port bytes and the texts dovikx and VELDRAX show for them,
// written once for the monitors and for simpc's report page, which shows the
// captured bytes as the monitors would.  Free-standing: fixed-width integers
// and chars only, so that the 16-bit programs and the host include it alike.
//
// The texts are the screens' own, blanks included where a screen needs them
// to wipe a longer text left by the last refresh; the report trims them.
#pragma once
#include <stdint.h>

namespace port_texts {

// --- Dovik (dovikx's port page) ---------------------------------------

// mu_prot: the handshaking of a port.
constexpr uint8_t kDtrDsr = 0x01, kRtsCts = 0x02, kXonXoff = 0x04;
// The handshaking names in the order the port page shows them, each with
// the blank that follows it there; "None" when no bit is set.
struct handshake_name {
    uint8_t bit;
    uint8_t length;  // of text, its blank included
    char text[10];
};
constexpr handshake_name kHandshakes[3] = {{kXonXoff, 9, "XON/XOFF "}, {kDtrDsr, 8, "DTR/DSR "}, {kRtsCts, 8, "RTS/CTS "}};
constexpr char kNoHandshake[] = "None";
constexpr uint8_t kNoHandshakeLength = 4;

// board_type: the board's model, as the overview names it; a code past
// the table is "Unknown".
constexpr const char* kBoardTypes[] = {"Corvane", "Modular Corvane", "Corvane/2 or Corvane Plus"};
inline const char* board_type(uint8_t code)
{
    return code < sizeof kBoardTypes / sizeof kBoardTypes[0] ? kBoardTypes[code] : "Unknown";
}

// mu_vs: the low three bits set, a console (its terminal dumb with bit 3);
// else an auxiliary or printer port.  Each text as long as the field needs.
constexpr uint8_t kVsConsole = 0x07, kVsDumb = 0x08;
inline const char* channel_type(uint8_t vs)
{
    return !(vs & kVsConsole) ? "AUX/Printer       " : vs & kVsDumb ? "Console - Dumb  " : "Console - PCTERM";
}

// mu_baud: the baud rate's code, 0 to 21; any other shows as "ERROR!".
constexpr char kBaudTexts[] = "50\0" "62.5\0" "75\0" "110\0" "134.5\0" "150\0" "200\0" "300\0" "600\0" "1200\0"
                              "1800\0" "2000\0" "2400\0" "3600\0" "4800\0" "7200\0" "9600\0" "19200\0" "38400\0"
                              "56000\0" "76800\0" "115200";
constexpr uint8_t kBaudCodes = 22;
inline const char* baud_text(uint8_t code)
{
    if (code >= kBaudCodes) return "ERROR!";
    const char* p = kBaudTexts;
    while (code--)
        while (*p++) {
        }
    return p;
}

// mu_word: the line format; bits 0-1 the data bits less 5, bit 2 two stop
// bits, bits 3-4 the parity (1 odd, 3 even, else none).  As the port page
// shows it after the baud rate, " (8/None/1)": written at out, the end
// returned (no NUL); 11 characters at most.
constexpr uint8_t kLineFormatLength = 11;
inline char* line_format(char* out, uint8_t word)
{
    uint8_t parity = uint8_t((word >> 3) & 3);
    const char* p = parity == 1 ? "/Odd/" : parity == 3 ? "/Even/" : "/None/";
    *out++ = ' ';
    *out++ = '(';
    *out++ = char('5' + (word & 3));
    while (*p) *out++ = *p++;
    *out++ = char(word & 4 ? '2' : '1');
    *out++ = ')';
    return out;
}

// The line-state reply: a bit set is the line down.
constexpr uint8_t kLineCtsDown = 0x01, kLineCdDown = 0x04, kLineDsrDown = 0x10;
// The port page's three lines, in its order, and a line's state (19
// characters, the field's width).
struct line_name {
    uint8_t down_bit;
    char text[4];
};
constexpr line_name kLines[3] = {{kLineCtsDown, "CTS"}, {kLineDsrDown, "DSR"}, {kLineCdDown, "CD"}};
constexpr char kLineUp[] = "Up                 ", kLineDown[] = "Down               ";
// Why a request got no line state, by its result code 1 to 3 (19
// characters each), and the fields before any request.
constexpr char kLineWhy[3][20] = {"Lock held by driver", "Board queue stalled", "No reply from board"};
constexpr char kLineNotWanted[] = "Press \"L\" If Wanted";

// --- Veldrane (VELDRAX's port table) ----------------------------------

// p_prot: the Protocol columns, in the table's order.
constexpr uint8_t kProtCts = 0x04, kProtDsr = 0x02, kProtXon = 0x01;
struct protocol_name {
    uint8_t bit;
    char text[4];
};
constexpr protocol_name kProtocols[3] = {{kProtCts, "CTS"}, {kProtDsr, "DSR"}, {kProtXon, "XON"}};
// The modem status (with /l): its lines in the table's order, a bit set the line up.
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrDcd = 0x80;
constexpr protocol_name kModemLines[3] = {{kMsrCts, "CTS"}, {kMsrDsr, "DSR"}, {kMsrDcd, "DCD"}};
// In place of the lines when the port had too little transmit room to be asked.
constexpr char kCannotRequest[] = "Cannot request";

}  // namespace port_texts
