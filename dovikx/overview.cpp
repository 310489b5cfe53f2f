// The driver overview: where the driver sits, its date and port count, the
// board's window, I/O port, model and memory address, the first port's
// queue sizes, and the message the board keeps in its memory.  Drawn once;
// it returns when a key is waiting, leaving the key for the caller.
#include "dovikx/dovikx.h"

#include "platform/conio.h"
#include "shared/port_texts.h"

namespace {

// Writes far text as plain text (no format): up to its first NUL, at most
// max bytes, in pieces of a small buffer, the cursor left to the console.
void put_far_text(far_ptr p, uint16_t max)
{
    char piece[32];
    while (max) {
        uint16_t n = 0;
        while (n < sizeof piece && n < max) {
            char c = char(peekb(far_add(p, n)));
            if (!c) break;
            piece[n++] = c;
        }
        cell_chars(piece, n);
        if (n < sizeof piece && n < max) return;  // the NUL
        p = far_add(p, n);
        max = uint16_t(max - n);
    }
}

// The cursor at the value of a row: just after its 20-character label.
void value_at(uint8_t row) { cell_goto(23, row); }

// "SSSS:OOOO" and "SSSS:0000".
void seg_off(uint16_t seg, uint16_t off)
{
    cell_hex(seg, 4);
    cell_chars(":", 1);
    cell_hex(off, 4);
}

}  // namespace

void display_overview()
{
    drain_keys();
    window(8, 2, 73, 24);
    boxit();

    // The labels, then each value after its label (column 23), straight
    // into the cells.
    draw_text(kAt "\x16\x02" kWhiteText "Driver Overview" kGreyText
              kAt "\x03\x04" "Driver Date........."
              kAt "\x03\x05" "Driver Location....."
              kAt "\x03\x06" "Driver end.........."
              kAt "\x03\x07" "Ports Supported....."
              kAt "\x03\x08" "Data Window........."
              kAt "\x03\x09" "Sysdat (OS Data)...."
              kAt "\x03\x0a" "Board IO Port......."
              kAt "\x03\x0b" "First Port.........."
              kAt "\x03\x0c" "Board Type.........."
              kAt "\x03\x0d" "Board Location......"
              kAt "\x03\x0e" "Port 1 Input Size..."
              kAt "\x03\x0f" "Port 1 Output Size.."
              kAt "\x03\x10" "Dovik Software Msg.."
              kAt "\x03\x16" kWhiteText "Esc" kGreyText " = Exit to DOS, " kWhiteText "Any Key" kGreyText
              " = Display Port Info");
    // The values in the rows' order.  The date: its 10 bytes as cells.
    value_at(4);
    cell_far_field(DOVIK_FIELD(dovik_driver, dovik_driver_data, last_mod_str), 10);
    value_at(5);
    seg_off(dovik_driver.seg, dovik_driver.off);
    value_at(6);
    seg_off(dovik_driver.seg, DRIVER_FIELD(resident_ptr));
    value_at(7);
    cell_dec(DRIVER_FIELD(nports));
    // The window segment found at start-up, where the sizes and the
    // message below are read, not the driver's field read anew.
    value_at(8);
    seg_off(dovik_board.seg, 0);
    value_at(9);
    seg_off(DRIVER_FIELD(sysdat), 0);
    value_at(10);
    cell_hex(DRIVER_FIELD(ioport), 3);
    value_at(11);
    cell_dec(DRIVER_FIELD(first_port));
    value_at(12);
    cell_text(port_texts::board_type(DRIVER_FIELD(board_type)));
    value_at(13);
    cell_hex(uint16_t(DRIVER_FIELD(address) * 16 + DRIVER_FIELD(more_address)), 3);
    cell_chars("00:0", 4);
    value_at(14);
    cell_dec(board_word(uint16_t(offsetof(dovik, channel[0].input.size))));
    value_at(15);
    cell_dec(board_word(uint16_t(offsetof(dovik, channel[0].output.size))));

    cell_goto(2, 21);
    cell_fill(0xC4, 64);

    // The board's message, in a window of its own so that a long text
    // wraps and scrolls there alone.  It ends at its first NUL, and the
    // reading stops at the end of the window segment in any case.
    window(30, 17, 72, 22);
    put_far_text(make_far(dovik_board.seg, kBoardMessage), uint16_t(0x10000 - kBoardMessage));

    window(8, 2, 73, 24);
    while (!kbhit()) {
    }
    clrscr();
}
