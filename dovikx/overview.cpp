// The driver overview: where the driver sits, its date and port count, the
// board's window, I/O port, model and memory address, the first port's
// queue sizes, and the message the board keeps in its memory.  Drawn once;
// it returns when a key is waiting, leaving the key for the caller.
#include "dovikx/dovikx.h"

#include "platform/conio.h"
#include "runtime/fmt.h"

namespace {

const char* board_name(uint8_t type)
{
    switch (type) {
    case 0: return "Corvane";
    case 1: return "Modular Corvane";
    case 2: return "Corvane/2 or Corvane Plus";
    default: return "Unknown";
    }
}

uint16_t driver_word(uint16_t offset) { return peekw(far_add(dovik_driver, offset)); }

#define DRIVER_WORD(member) driver_word(uint16_t(offsetof(dovik_driver_data, member)))

// Writes far text as plain text (no format): up to its first NUL, at most
// max bytes.  It goes to the console in small pieces, each one call.
void put_far_text(far_ptr p, uint16_t max)
{
    char piece[33];
    while (max) {
        uint16_t n = 0;
        while (n < sizeof piece - 1 && n < max) {
            char c = char(peekb(far_add(p, n)));
            if (!c) break;
            piece[n++] = c;
        }
        piece[n] = 0;
        cputs(piece);
        if (n < sizeof piece - 1 && n < max) return;  // the NUL
        p = far_add(p, n);
        max = uint16_t(max - n);
    }
}

}  // namespace

void display_overview()
{
    drain_keys();
    window(8, 2, 73, 24);
    boxit();

    // The labels and values in one text, positions and colours in it.
    char text[640];
    snformat(text, sizeof text,
             kAt "\x16\x02" kWhiteText "Driver Overview" kGreyText
             kAt "\x03\x05" "Driver Location.....%04X:%04X"
             kAt "\x03\x06" "Driver end..........%04X:%04X"
             kAt "\x03\x07" "Ports Supported.....%1d"
             kAt "\x03\x08" "Data Window.........%04X:0000"
             kAt "\x03\x09" "Sysdat (OS Data)....%04X:0000"
             kAt "\x03\x0a" "Board IO Port.......%03X"
             kAt "\x03\x0b" "First Port..........%1d"
             kAt "\x03\x0c" "Board Type..........%s"
             kAt "\x03\x0d" "Board Location......%03X00:0"
             kAt "\x03\x0e" "Port 1 Input Size...%u"
             kAt "\x03\x0f" "Port 1 Output Size..%u"
             kAt "\x03\x10" "Dovik Software Msg.."
             kAt "\x03\x16" kWhiteText "Esc" kGreyText " = Exit to DOS, " kWhiteText "Any Key" kGreyText
             " = Display Port Info"
             kAt "\x03\x04" "Driver Date.........",
             dovik_driver.seg, dovik_driver.off, dovik_driver.seg, DRIVER_WORD(resident_ptr), DRIVER_BYTE(nports),
             // The window segment found at start-up, where the sizes and
             // the message below are read, not the driver's field read anew.
             dovik_board.seg, DRIVER_WORD(sysdat), DRIVER_WORD(ioport), DRIVER_BYTE(first_port),
             board_name(DRIVER_BYTE(board_type)), uint16_t(DRIVER_BYTE(address) * 16 + DRIVER_BYTE(more_address)),
             board_word(uint16_t(offsetof(dovik, channel[0].input.size))),
             board_word(uint16_t(offsetof(dovik, channel[0].output.size))));
    draw(text);
    // The date is plain text, at the cursor the last label left: up to its
    // first NUL, at most its 10 bytes.
    put_far_text(DOVIK_FIELD(dovik_driver, dovik_driver_data, last_mod_str), 10);

    gotoxy(2, 21);
    putch_run(0xC4, 64);

    // The board's message, in a window of its own so that a long text
    // wraps and scrolls there alone.  It ends at its first NUL, and the
    // reading stops at the end of the window segment in any case.
    window(30, 17, 72, 22);
    gotoxy(1, 1);
    put_far_text(make_far(dovik_board.seg, kBoardMessage), uint16_t(0x10000 - kBoardMessage));

    window(8, 2, 73, 24);
    while (!kbhit()) {
    }
    clrscr();
}
