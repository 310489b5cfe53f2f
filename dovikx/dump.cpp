// The buffer dump: the last 75 bytes the board received on a port and the
// last 150 it sent, taken in one snapshot when the window opens and shown
// in hexadecimal or as characters until Esc.
//
// A board at or above 1 MB is read through 64 KB of our own memory whose 16
// page-table entries are pointed at the board for the capture: entries
// replaced, refresh call, capture, entries put back, refresh call, block
// freed, all with interrupts masked.
//
// The cells beneath a window are saved in a DOS block.  When that block
// cannot be had, the window is shown all the same and nothing is saved;
// dump_buffers then returns nonzero so that the port page is drawn again in
// full instead of its cells being put back.
#include "dovikx/dovikx.h"

#include "platform/conio.h"
#include "platform/remap.h"
#include "runtime/dos.h"
#include "runtime/str.h"

namespace {

constexpr uint16_t kInputShown = 75, kOutputShown = 150;

struct saved_rect {
    uint8_t left, top, right, bottom;
    uint16_t seg;  // 0: the cells could not be saved
};

// Copies a saved rectangle's cells between the screen and its DOS block
// (2 bytes a cell), row by row through a row buffer of our own.
void copy_cells(const saved_rect& s, bool save)
{
    uint16_t row_bytes = uint16_t((s.right - s.left + 1) * 2);
    static uint8_t row[160];  // not on the stack, which is the interrupt handlers' too
    far_ptr at = make_far(s.seg, 0);
    for (uint8_t y = s.top; y <= s.bottom; ++y, at.off = uint16_t(at.off + row_bytes)) {
        if (save) {
            gettext(s.left, y, s.right, y, row);
            far_copy_out(at, row, row_bytes);
        } else {
            far_copy_in(row, at, row_bytes);
            puttext(s.left, y, s.right, y, row);
        }
    }
}

// Saves a screen rectangle; seg is 0 when no block could be had for it.
saved_rect save_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom)
{
    saved_rect s{left, top, right, bottom,
                 dos_alloc(uint16_t(((right - left + 1) * 2 * (bottom - top + 1) + 15) / 16))};
    if (s.seg) copy_cells(s, true);
    return s;
}

// Puts the cells back and releases the block; false when nothing was saved.
bool restore_window(const saved_rect& s)
{
    if (!s.seg) return false;
    copy_cells(s, false);
    dos_free(s.seg);
    return true;
}

void open_window(const saved_rect& s)
{
    window(s.left, s.top, s.right, s.bottom);
    clrscr();
    boxit();
}

// Copies the bytes just before the board's pointer of one queue, newest
// last: the walk steps back from start + pointer, wrapping to the ring's
// last byte, reading start anew for every byte and size at every wrap.
// FS holds the segment of the queue record and its ring.
void walk_back(uintptr_t q, uint16_t pointer, uint8_t* out, uint16_t count)
{
    fs_walk_back(uint16_t(q), uint16_t(fs_read<uint16_t>(q + offsetof(queue, start)) + pointer), out, count);
}

struct capture_buffers {
    uint16_t chan;
    uint8_t *input_chars, *output_chars;
};

void capture(uint16_t seg, void* ctx)
{
    const capture_buffers& b = *static_cast<const capture_buffers*>(ctx);
    uint16_t chan = b.chan;
    uint8_t *input_chars = b.input_chars, *output_chars = b.output_chars;
    uintptr_t in = offsetof(dovik, channel) + chan * sizeof(ioqs) + offsetof(ioqs, input);
    uintptr_t out = in + offsetof(ioqs, output);
    far_load_fs(seg);
    uint16_t max_input = kInputShown, max_output = kOutputShown;
    uint16_t tail = fs_read<uint16_t>(in + offsetof(queue, tail));
    uint16_t size = fs_read<uint16_t>(in + offsetof(queue, size));
    if (size < max_input) max_input = size;
    size = fs_read<uint16_t>(out + offsetof(queue, size));
    if (size < max_output) max_output = size;
    walk_back(in, tail, input_chars + kInputShown, max_input);
    walk_back(out, fs_read<uint16_t>(out + offsetof(queue, head)), output_chars + kOutputShown, max_output);
}

void show_bytes(const uint8_t* bytes, uint16_t n, uint8_t row, uint8_t hex_mode)
{
    for (uint16_t i = 0; i < n; ++i) {
        if (i % 15 == 0) cell_goto(12, uint8_t(row + i / 15));
        uint8_t c = bytes[i];
        if (hex_mode) {
            cell_hex(c, 2);
            cell_chars(" ", 1);
        } else {
            char shown[3] = {char(c < 0x20 ? '.' : c), ' ', ' '};
            cell_chars(shown, 3);
        }
    }
    cell_cursor();
}

// The remap memory cannot be had: a window that says so until a key or 30 s.
uint8_t memory_error()
{
    saved_rect s = save_window(12, 9, 68, 14);
    timed_window(s.left, s.top, s.right, s.bottom,
                 kAt "\x03\x03" "Error: Insufficient Memory For Buffer Access."
                 kAt "\x03\x04" "Press Any Key To Continue...\a\a", 30);
    return !restore_window(s);
}

}  // namespace

uint8_t dump_buffers(uint16_t chan)
{
    // The snapshot and the saved page-table entries lie in the BSS: the
    // stack is the interrupt handlers' too.
    static uint8_t input_chars[kInputShown], output_chars[kOutputShown];
    memset(input_chars, 0, sizeof input_chars);
    memset(output_chars, 0, sizeof output_chars);

    capture_buffers buf{chan, input_chars, output_chars};
    if (FAR_FIELD(dovik_driver, dovik_driver_data, address) >= 16) {
        if (!remap_capture(FAR_FIELD(dovik_driver, dovik_driver_data, ptbl_seg),
                           DOVIK_FIELD(dovik_driver, dovik_driver_data, board_entries), capture, &buf))
            return memory_error();
    } else {
        capture(dovik_board.seg, &buf);
    }

    saved_rect s = save_window(5, 2, 77, 24);
    open_window(s);
    cell_goto(2, 21);
    cell_fill(0xC4, 71);
    draw(kAt "\x03\x16" kWhiteText "ESC" kGreyText " = Exit, " kWhiteText "A" kGreyText " = ASCII Display, "
         kWhiteText "H" kGreyText " = HEX Display "
         kAt "\x1e\x02" kWhiteText "Buffers"
         kAt "\x12\x03" kGreyText "Received By Board (75 Displayed)"
         kAt "\x03\x04" "Oldest\xC4\x10"
         kAt "\x39\x08" "\x11\xC4" "Most Recent"
         kAt "\x13\x0a" "Sent By Board (150 Displayed)"
         kAt "\x03\x0b" "Oldest\xC4\x10"
         kAt "\x39\x14" "\x11\xC4" "Most Recent");

    uint8_t hex_mode = 0xFF, refresh = 0xFF;
    for (;;) {
        if (refresh) {
            show_bytes(input_chars, kInputShown, 4, hex_mode);
            show_bytes(output_chars, kOutputShown, 11, hex_mode);
            refresh = 0;
        }
        uint8_t inkey = uint8_t(getch());
        if (inkey == 0) continue;
        if (inkey == kEsc) break;
        if (inkey == 'A' || inkey == 'a') {
            if (hex_mode) hex_mode = 0, refresh = 0xFF;
        } else if (inkey == 'H' || inkey == 'h') {
            if (!hex_mode) hex_mode = 0xFF, refresh = 0xFF;
        } else {
            putch(7);
        }
    }
    return !restore_window(s);
}
