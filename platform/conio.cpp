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
#include "runtime/intcall.h"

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

void video(regs* r) { intcall_10(r, r); }

void sync_cursor()
{
    if (con.known) return;
    regs r;
    initregs(&r);
    r.ah = 0x03;
    video(&r);
    con.x = r.dl;
    con.y = r.dh;
    con.known = 1;
}

void place_cursor()
{
    regs r;
    initregs(&r);
    r.ah = 0x02;
    r.dl = con.x;
    r.dh = con.y;
    video(&r);
}

void blank_row(uint8_t y)
{
    uint16_t blank = uint16_t(con.attr << 8 | ' ');
    for (uint8_t x = con.left; x <= con.right; ++x) pokew(cell(x, y), blank);
}

void scroll_window()
{
    for (uint8_t y = con.top; y < con.bottom; ++y)
        for (uint8_t x = con.left; x <= con.right; ++x) pokew(cell(x, y), peekw(cell(x, uint8_t(y + 1))));
    blank_row(con.bottom);
}

void put_one(uint8_t c)
{
    switch (c) {
    case 7: {
        regs r;
        initregs(&r);
        r.ax = 0x0E07;
        video(&r);
        return;
    }
    case 8:
        if (con.x > con.left) --con.x;
        return;
    case 10:
        ++con.y;
        break;
    case 13:
        con.x = con.left;
        return;
    default:
        pokew(cell(con.x, con.y), uint16_t(con.attr << 8 | c));
        if (++con.x > con.right) {
            con.x = con.left;
            ++con.y;
        }
        break;
    }
    if (con.y > con.bottom) {
        if (_wscroll) {
            scroll_window();
            con.y = con.bottom;
        } else {
            con.y = con.top;
        }
    }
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

int kbhit()
{
    if (con.pending) return 1;
    regs r;
    initregs(&r);
    r.ah = 0x01;
    intcall_16(&r, &r);
    return (r.eflags & FLAG_ZF) ? 0 : 1;
}

int getch()
{
    if (uint8_t scan = con.pending) {
        con.pending = 0;
        return scan;
    }
    regs r;
    initregs(&r);
    r.ah = 0x00;
    intcall_16(&r, &r);
    if (r.al == 0) con.pending = r.ah;
    return r.al;
}

void _setcursortype(int shape)
{
    regs r;
    initregs(&r);
    r.ah = 0x01;
    r.cx = shape == _NOCURSOR ? 0x2000 : shape == _SOLIDCURSOR ? 0x0007 : 0x0607;
    video(&r);
}

// Where the BIOS wait reports failure (carry set), the wait runs on the
// BIOS tick count at 0040:006Ch (18.2 ticks a second) instead.  What one
// wait overshoots is taken off the next, so that a run of short waits keeps
// its length in total.
void delay(uint16_t milliseconds)
{
    uint32_t us = uint32_t(milliseconds) * 1000u;
    regs r;
    initregs(&r);
    r.ah = 0x86;
    r.cx = uint16_t(us >> 16);
    r.dx = uint16_t(us);
    intcall_15(&r, &r);
    if (!carry(r)) return;
    static int32_t ahead_us;  // waited beyond what was asked, so far
    far_ptr ticks = make_far(0x0040, 0x006C);
    uint16_t start = peekw(ticks);
    int32_t want = int32_t(us) - ahead_us;
    int32_t waited = 0;
    while (waited < want) waited = int32_t(uint16_t(peekw(ticks) - start)) * 54925;
    ahead_us = waited - want;
}
