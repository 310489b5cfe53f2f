// The driver overview: where the driver sits, its date and port count, the
// board's window, I/O port, model and memory address, the first port's
// queue sizes, and the message the board keeps in its memory.  Drawn once;
// it returns when a key is waiting, leaving the key for the caller.
#include "dovikx/dovikx.h"

#include "platform/conio.h"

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

void label(uint8_t row, const char* text)
{
    gotoxy(3, row);
    cputs(text);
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

void key_hint(const char* key, const char* what)
{
    textcolor(15);
    cputs(key);
    textcolor(7);
    cputs(what);
}

}  // namespace

void display_overview()
{
    drain_keys();
    window(8, 2, 73, 24);
    boxit();

    textcolor(15);
    gotoxy(22, 2);
    cputs("Driver Overview");
    textcolor(7);

    // The date is plain text: up to its first NUL, at most its 10 bytes.
    label(4, "Driver Date.........");
    put_far_text(DOVIK_FIELD(dovik_driver, dovik_driver_data, last_mod_str), 10);
    label(5, "Driver Location.....");
    cprintf("%04X:%04X", dovik_driver.seg, dovik_driver.off);
    label(6, "Driver end..........");
    cprintf("%04X:%04X", dovik_driver.seg, DRIVER_WORD(resident_ptr));
    label(7, "Ports Supported.....");
    cprintf("%1d", DRIVER_BYTE(nports));
    // The window segment found at start-up, where the sizes and the message
    // below are read, not the driver's field read anew.
    label(8, "Data Window.........");
    cprintf("%04X:0000", dovik_board.seg);
    label(9, "Sysdat (OS Data)....");
    cprintf("%04X:0000", DRIVER_WORD(sysdat));
    label(10, "Board IO Port.......");
    cprintf("%03X", DRIVER_WORD(ioport));
    label(11, "First Port..........");
    cprintf("%1d", DRIVER_BYTE(first_port));
    label(12, "Board Type..........");
    cputs(board_name(DRIVER_BYTE(board_type)));
    label(13, "Board Location......");
    cprintf("%03X00:0", uint16_t(DRIVER_BYTE(address) * 16 + DRIVER_BYTE(more_address)));
    label(14, "Port 1 Input Size...");
    cprintf("%u", peekw(DOVIK_FIELD(dovik_board, dovik, channel[0].input.size)));
    label(15, "Port 1 Output Size..");
    cprintf("%u", peekw(DOVIK_FIELD(dovik_board, dovik, channel[0].output.size)));
    label(16, "Dovik Software Msg..");

    gotoxy(2, 21);
    for (uint8_t i = 0; i < 64; ++i) putch(0xC4);
    gotoxy(3, 22);
    key_hint("Esc", " = Exit to DOS, ");
    key_hint("Any Key", " = Display Port Info");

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
