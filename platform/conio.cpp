// The text console on colour text video memory.
//
// How it is realised:
// - Characters go straight into video memory at B800:0000 (80x25, two bytes
//   a cell: character, attribute), one word write a cell, through far.h.
//   Scrolling a window and clearing it are word copies and fills in video
//   memory as well, so that only the window's own cells are touched.
// - The cursor is kept here (screen coordinates) and handed to the BIOS
//   (INT 10h AH=02h, page 0) once at the end of each console call.  The
//   first call that needs it reads the BIOS cursor (INT 10h AH=03h), so
//   output continues where DOS left it.
// - Cursor shape: INT 10h AH=01h; hidden = CX 2000h, solid = 0007h,
//   normal = 0607h (colour adapter scan lines).
// - Bell (character 7): the BIOS teletype (INT 10h AH=0Eh AL=07h), which
//   sounds the bell and neither writes nor moves the cursor.
// - Every BIOS call here is one INT in place (runtime/hotcall.h), not the
//   register block: a keyboard poll that finds no key is 13 instructions.
// - A frame (frame_window) goes into video memory like text, the cursor
//   set once at the end.
// - Keyboard: INT 16h AH=01h (peek, consumes nothing) and AH=00h (read).
//   A key whose character byte is 0 (function, cursor and paging keys) is
//   returned as 0 and, by the next getch, its scan code.
// - delay: the BIOS wait INT 15h AH=86h, CX:DX microseconds.
// - Line feed (10) moves down in the same column, carriage return (13) to
//   the window's first column, backspace (8) one column left unless at the
//   left edge.  Writing the window's last column moves the cursor to the
//   next row at once; below the last row the window scrolls up one row
//   (blank row in the current colour) when _wscroll is 1, and otherwise the
//   cursor goes back to the window's top row.
// - window() with corners off the screen or crossed is ignored; a valid one
//   puts the cursor at its (1, 1).  gotoxy() outside the window is ignored.
// - textcolor() sets the foreground (low four bits) and the blink bit and
//   keeps the background.
#include "platform/conio.h"

#include <stdarg.h>

#include "runtime/far.h"
#include "runtime/fmt.h"
#include "runtime/hotcall.h"

uint8_t _wscroll = 1;

namespace {

constexpr uint16_t kVideoSeg = 0xB800;
constexpr uint8_t kCols = 80, kRows = 25;
constexpr uint8_t kLightGrey = 7;

// Cell contents as words in a caller's buffer of any alignment.
typedef uint16_t __attribute__((may_alias, aligned(1))) cell_word;

// All in 0-based screen coordinates.
struct console_state {
    uint8_t left, top, right, bottom;  // current window
    uint8_t attr;
    uint8_t x, y;         // cursor
    uint8_t known;        // cursor taken over from the BIOS
    uint8_t pending;      // scan code of an extended key still to be returned
};
console_state con = {0, 0, kCols - 1, kRows - 1, kLightGrey, 0, 0, 0, 0};

far_ptr cell(uint8_t x, uint8_t y) { return make_far(kVideoSeg, uint16_t((uint16_t(y) * kCols + x) * 2)); }

void sync_cursor()
{
    if (con.known) return;
    uint16_t pos = bios_get_cursor();
    con.x = uint8_t(pos);
    con.y = uint8_t(pos >> 8);
    con.known = 1;
}

void place_cursor() { bios_set_cursor(con.x, con.y); }

void blank_row(uint8_t y)
{
    uint16_t blank = uint16_t(con.attr << 8 | ' ');
    for (uint8_t x = con.left; x <= con.right; ++x) pokew(cell(x, y), blank);
}

[[gnu::noinline]] void scroll_window()
{
    for (uint8_t y = con.top; y < con.bottom; ++y)
        for (uint8_t x = con.left; x <= con.right; ++x) pokew(cell(x, y), peekw(cell(x, uint8_t(y + 1))));
    blank_row(con.bottom);
}

// The cursor went below the window's last row.
[[gnu::noinline]] void past_bottom()
{
    if (_wscroll) {
        scroll_window();
        con.y = con.bottom;
    } else {
        con.y = con.top;
    }
}

// Bell, backspace and carriage return: nothing written, no new row.
[[gnu::noinline]] void control(uint8_t c)
{
    if (c == 7)
        bios_teletype(7);
    else if (c == 8) {
        if (con.x > con.left) --con.x;
    } else {
        con.x = con.left;
    }
}

// One character at the cursor.  A cell written is the path that counts:
// kept short, the rare ones out of line.
constexpr uint16_t kControls = 1u << 7 | 1u << 8 | 1u << 10 | 1u << 13;

void put_one(uint8_t c)
{
    if (c > 13 || !((kControls >> c) & 1)) {
        pokew(cell(con.x, con.y), uint16_t(con.attr << 8 | c));
        if (++con.x <= con.right) return;
        con.x = con.left;
    } else if (c != 10) {
        control(c);
        return;
    }
    if (++con.y > con.bottom) past_bottom();
}

void put_sink(fmt_sink*, char c) { put_one(uint8_t(c)); }

}  // namespace

void window(int left, int top, int right, int bottom)
{
    if (left < 1 || top < 1 || right > kCols || bottom > kRows || left > right || top > bottom) return;
    con.left = uint8_t(left - 1);
    con.top = uint8_t(top - 1);
    con.right = uint8_t(right - 1);
    con.bottom = uint8_t(bottom - 1);
    gotoxy(1, 1);
}

void gotoxy(int col, int row)
{
    int x = con.left + col - 1, y = con.top + row - 1;
    if (col < 1 || row < 1 || x > con.right || y > con.bottom) return;
    con.x = uint8_t(x);
    con.y = uint8_t(y);
    con.known = 1;
    place_cursor();
}

int wherex()
{
    sync_cursor();
    return con.x - con.left + 1;
}

int wherey()
{
    sync_cursor();
    return con.y - con.top + 1;
}

int cprintf(const char* fmt, ...)
{
    sync_cursor();
    fmt_sink s{put_sink};
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(&s, fmt, ap);
    va_end(ap);
    place_cursor();
    return n;
}

void cputs(const char* s)
{
    sync_cursor();
    while (*s) put_one(uint8_t(*s++));
    place_cursor();
}

void putch(int c)
{
    sync_cursor();
    put_one(uint8_t(c));
    place_cursor();
}

void putch_run(int c, int count)
{
    sync_cursor();
    for (; count > 0; --count) put_one(uint8_t(c));
    place_cursor();
}

void textcolor(int colour) { con.attr = uint8_t((con.attr & 0x70) | (colour & 0x8F)); }

void gettextinfo(text_info* info)
{
    sync_cursor();
    info->winleft = uint8_t(con.left + 1);
    info->wintop = uint8_t(con.top + 1);
    info->winright = uint8_t(con.right + 1);
    info->winbottom = uint8_t(con.bottom + 1);
    info->attribute = con.attr;
    info->normattr = kLightGrey;
    info->currmode = 3;  // 80x25 colour text
    info->screenheight = kRows;
    info->screenwidth = kCols;
    info->curx = uint8_t(con.x - con.left + 1);
    info->cury = uint8_t(con.y - con.top + 1);
}

void gettext(int left, int top, int right, int bottom, void* buf)
{
    cell_word* p = static_cast<cell_word*>(buf);
    for (int y = top - 1; y < bottom; ++y)
        for (int x = left - 1; x < right; ++x) *p++ = peekw(cell(uint8_t(x), uint8_t(y)));
}

void puttext(int left, int top, int right, int bottom, const void* buf)
{
    const cell_word* p = static_cast<const cell_word*>(buf);
    for (int y = top - 1; y < bottom; ++y)
        for (int x = left - 1; x < right; ++x) pokew(cell(uint8_t(x), uint8_t(y)), *p++);
}

void clrscr()
{
    for (uint8_t y = con.top; y <= con.bottom; ++y) blank_row(y);
    gotoxy(1, 1);
}

// The frame straight into video memory, the cursor set once at the end.  A
// window on the last column or row has no wider temporary window (window()
// would refuse it): there the pieces are put as gotoxy and putch in the
// window itself would put them, with its wrapping and scrolling.
void frame_window()
{
    uint8_t w = uint8_t(con.right - con.left + 1), h = uint8_t(con.bottom - con.top + 1);
    if (con.right == kCols - 1 || con.bottom == kRows - 1) {
        // What gotoxy and putch would do, the cursor handed to the BIOS
        // once at the end: every piece lies inside the window.
        auto piece = [](uint8_t x, uint8_t y, uint8_t c) {
            con.x = uint8_t(con.left + x - 1);
            con.y = uint8_t(con.top + y - 1);
            put_one(c);
        };
        piece(1, 1, 0xC9);
        piece(w, 1, 0xBB);
        piece(1, h, 0xC8);
        piece(w, h, 0xBC);
        for (uint8_t x = 2; x < w; ++x) {
            piece(x, 1, 0xCD);
            piece(x, h, 0xCD);
        }
        for (uint8_t y = 2; y < h; ++y) {
            piece(1, y, 0xBA);
            piece(w, y, 0xBA);
        }
        gotoxy(1, 1);
        return;
    }
    uint16_t a = uint16_t(con.attr << 8);
    uint8_t l = con.left, t = con.top, r = con.right, b = con.bottom;
    // Corners in this order: in a window one cell wide or high, the later
    // ones are those that stay.
    pokew(cell(l, t), a | 0xC9);
    pokew(cell(r, t), a | 0xBB);
    pokew(cell(l, b), a | 0xC8);
    pokew(cell(r, b), a | 0xBC);
    for (uint8_t x = uint8_t(l + 1); x < r; ++x) {
        pokew(cell(x, t), a | 0xCD);
        pokew(cell(x, b), a | 0xCD);
    }
    for (uint8_t y = uint8_t(t + 1); y < b; ++y) {
        pokew(cell(l, y), a | 0xBA);
        pokew(cell(r, y), a | 0xBA);
    }
    gotoxy(1, 1);
}

int kbhit()
{
    if (con.pending) return 1;
    return bios_key_waiting();
}

int getch()
{
    if (uint8_t scan = con.pending) {
        con.pending = 0;
        return scan;
    }
    uint16_t key = bios_key_read();
    if (uint8_t(key) == 0) con.pending = uint8_t(key >> 8);
    return uint8_t(key);
}

void _setcursortype(int shape)
{
    bios_cursor_shape(shape == _NOCURSOR ? 0x2000 : shape == _SOLIDCURSOR ? 0x0007 : 0x0607);
}

// Where the BIOS wait reports failure (carry set), the wait runs on the
// BIOS tick count at 0040:006Ch (18.2 ticks a second) instead.  What one
// wait overshoots is taken off the next, so that a run of short waits keeps
// its length in total.
void delay(uint16_t milliseconds)
{
    uint32_t us = uint32_t(milliseconds) * 1000u;
    if (!bios_wait_us(us)) return;
    static int32_t ahead_us;  // waited beyond what was asked, so far
    far_ptr ticks = make_far(0x0040, 0x006C);
    uint16_t start = peekw(ticks);
    int32_t want = int32_t(us) - ahead_us;
    int32_t waited = 0;
    while (waited < want) waited = int32_t(uint16_t(peekw(ticks) - start)) * 54925;
    ahead_us = waited - want;
}
