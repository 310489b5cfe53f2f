// The text console on colour text video memory.
//
// How it is realised:
// - Characters go straight into video memory at B800:0000 (80x25, two bytes
//   a cell: character, attribute), one word write a cell, through far.h.
//   Scrolling a window and clearing it are word copies and fills in video
//   memory as well, so that only the window's own cells are touched.
// - The cursor is kept here, as its cell in video memory and the cells left
//   to the window's right edge, and handed to the BIOS (INT 10h AH=02h,
//   page 0) once at the end of each console call; the fast path of cells
//   (cell_*) leaves that to cell_cursor(), once at the end of a refresh.
//   The first call that needs the cursor reads the BIOS cursor (INT 10h
//   AH=03h), so output continues where DOS left it.
// - Plain bytes (above 13) that stay in the cursor's row go into the cells
//   as a run (LODSB, STOSW, LOOP); a control, a row's last cell and
//   whatever wraps or scrolls go through put_one, one character at a time.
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
//   (blank row in the current colour) when window_scroll is 1, and otherwise the
//   cursor goes back to the window's top row.
// - window() with corners off the screen or crossed is ignored; a valid one
//   puts the cursor at its (1, 1).  gotoxy() outside the window is ignored.
// - textcolor() sets the foreground (low four bits) and the blink bit and
//   keeps the background.
#include "platform/conio.h"

#include <stdarg.h>
#include <stddef.h>

#include "runtime/far.h"
#include "runtime/fmt.h"
#include "runtime/hotcall.h"

uint8_t window_scroll = 1;

namespace {

constexpr uint16_t kVideoSeg = 0xB800;
constexpr uint8_t kCols = 80, kRows = 25;
constexpr uint8_t kLightGrey = 7;

// Cell contents as words in a caller's buffer of any alignment.
typedef uint16_t __attribute__((may_alias, aligned(1))) cell_word;

// All in 0-based screen coordinates.  The cursor is kept as the cell it
// stands on (its offset in video memory, with the segment after it, so that
// one LFS loads both) and the cells left from it to the window's right
// edge, its own included: a plain cell written is a store, an add and a
// count, and its column is right + 1 - remain.
struct console_state {
    uint16_t at;          // the cursor's cell: offset in video memory
    uint16_t at_high;     // 0: at as the 32-bit offset of the far pointer LFS loads
    uint16_t seg;         // kVideoSeg
    uint8_t remain;       // cells from the cursor to the window's right edge (1 or more)
    uint8_t y;            // the cursor's row
    uint8_t left, top, right, bottom;  // current window
    uint8_t attr;
    uint8_t known;        // cursor taken over from the BIOS
    uint8_t pending;      // scan code of an extended key still to be returned
};
static_assert(offsetof(console_state, seg) == offsetof(console_state, at) + 4, "the far pointer LFS loads");
console_state con = {0, 0, kVideoSeg, kCols, 0, 0, 0, kCols - 1, kRows - 1, kLightGrey, 0, 0};

// The offset of cell (x, y) in video memory, (y * 80 + x) * 2, as a byte
// product (MUL r/m8 gives AX): no 32-bit work.
[[gnu::noinline]] uint16_t offset_of(uint8_t x, uint8_t y)
{
    uint16_t at = y;
    asm("mulb %b1" : "+a"(at) : "qm"(uint8_t(kCols * 2)) : "cc");
    uint16_t xx = x;
    return uint16_t(at + xx + xx);
}

far_ptr video(uint16_t off) { return make_far(kVideoSeg, off); }

uint8_t cursor_x() { return uint8_t(con.right + 1 - con.remain); }

[[gnu::noinline]] void set_cursor(uint8_t x, uint8_t y)
{
    con.y = y;
    con.remain = uint8_t(con.right + 1 - x);
    con.at = offset_of(x, y);
}

void sync_cursor()
{
    if (con.known) return;
    uint16_t pos = bios_get_cursor();
    set_cursor(uint8_t(pos), uint8_t(pos >> 8));
    con.known = 1;
}

void place_cursor() { bios_set_cursor(cursor_x(), con.y); }

// Row y of the window in blanks of the current colour.
void blank_row(uint8_t y)
{
    uint16_t blank = uint16_t(con.attr << 8 | ' ');
    uint16_t at = offset_of(con.left, y), end = uint16_t(at + 2 * (con.right - con.left));
    for (;; at = uint16_t(at + 2)) {
        pokew(video(at), blank);
        if (at == end) break;
    }
}

[[gnu::noinline]] void scroll_window()
{
    uint16_t width = uint16_t(2 * (con.right - con.left));
    for (uint8_t y = con.top; y < con.bottom; ++y) {
        uint16_t at = offset_of(con.left, y), end = uint16_t(at + width);
        for (;; at = uint16_t(at + 2)) {
            pokew(video(at), peekw(video(uint16_t(at + 2 * kCols))));
            if (at == end) break;
        }
    }
    blank_row(con.bottom);
}

// The cursor one row down, at column x; below the window's last row the
// window scrolls up one row (blank row in the current colour) when window_scroll
// is 1, and otherwise the cursor goes back to the window's top row.
[[gnu::noinline]] void next_row(uint8_t x)
{
    uint8_t y = uint8_t(con.y + 1);
    if (y > con.bottom) {
        if (window_scroll) {
            scroll_window();
            y = con.bottom;
        } else {
            y = con.top;
        }
    }
    set_cursor(x, y);
}

// Bell, backspace, line feed and carriage return act; the other
// characters below 32 are written as they stand.
constexpr uint8_t kControl[14] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1};

[[gnu::noinline]] void control(uint8_t c)
{
    if (c == 10) {
        next_row(cursor_x());
    } else if (c == 7) {
        bios_teletype(7);
    } else if (c == 8) {
        if (con.remain <= uint8_t(con.right - con.left)) {  // not at the left edge
            con.at = uint16_t(con.at - 2);
            ++con.remain;
        }
    } else {
        set_cursor(con.left, con.y);
    }
}

// One character at the cursor.  A plain cell is the path that counts: the
// test, the cell's word stored through FS (one LFS loads the cell's far
// pointer), the cursor advanced and its count down, the row's end out of
// line.  Nine instructions.
[[gnu::noinline]] void put_one(uint8_t c)
{
    if (c <= 13 && kControl[c]) {
        control(c);
        return;
    }
    asm goto("movb %[attr], %%ah\n\t"
             "lfsl %[at], %%edx\n\t"
             "movw %%ax, %%fs:(%%edx)\n\t"
             "addw $2, %[at]\n\t"
             "decb %[remain]\n\t"
             "jz %l[end_of_row]"
             : "+a"(c), [at] "+m"(con.at), [remain] "+m"(con.remain)
             : [attr] "m"(con.attr), "m"(con.at_high), "m"(con.seg)
             : "edx", "cc"
             : end_of_row);
    return;
end_of_row:
    next_row(con.left);
}

// Up to max bytes of s straight into the cells from the cursor, while they
// are plain (above 13): LODSB, the test, STOSW, LOOP, five instructions a
// cell.  The cursor moves on past them; returns the first byte not
// written.  max must leave the cursor in its row.
[[gnu::noinline]] const char* put_plain(const char* s, uint16_t max)
{
    if (!max) return s;
    uint16_t left = max, di = con.at, ax;
    asm volatile("movw %[seg], %%es\n\t"
                 "movb %[attr], %%ah\n"
                 "1:\tlodsb\n\t"
                 "cmpb $13, %%al\n\t"
                 "jbe 2f\n\t"
                 "stosw\n\t"
                 "loopw 1b\n\t"
                 "jmp 3f\n"
                 "2:\tdecw %%si\n"
                 "3:\tmovw %%ds, %%ax\n\t"
                 "movw %%ax, %%es"
                 : "+S"(s), "+D"(di), "+c"(left), "=&a"(ax)
                 : [seg] "m"(con.seg), [attr] "m"(con.attr)
                 : "memory", "cc");
    con.at = di;
    con.remain = uint8_t(con.remain - (max - left));
    return s;
}

// n bytes at the cursor as put_one would write them one by one: the plain
// ones that leave the cursor in its row straight into the cells, the rest
// (a control, a row's last cell) through put_one.
[[gnu::noinline]] void put_run(const char* s, uint16_t n)
{
    while (n) {
        const char* e = put_plain(s, n < con.remain ? n : uint16_t(con.remain - 1));
        n = uint16_t(n - (e - s));
        if (!n) return;
        put_one(uint8_t(*e));
        s = e + 1;
        --n;
    }
}

// count cells of c (above 13) straight into the row, the rest through put_one.
[[gnu::noinline]] void put_fill(uint8_t c, uint16_t count)
{
    while (count) {
        uint16_t fast = c > 13 ? (count < con.remain ? count : uint16_t(con.remain - 1)) : 0;
        if (fast) {
            uint16_t left = fast, di = con.at, ax = uint16_t(con.attr << 8 | c);
            asm volatile("movw %[seg], %%es\n\t"
                         "rep stosw\n\t"
                         "movw %%ds, %%ax\n\t"
                         "movw %%ax, %%es"
                         : "+D"(di), "+c"(left), "+a"(ax)
                         : [seg] "m"(con.seg)
                         : "memory", "cc");
            con.at = di;
            con.remain = uint8_t(con.remain - fast);
            count = uint16_t(count - fast);
            if (!count) return;
        }
        put_one(c);
        --count;
    }
}

// The length of a text: REPNE SCASB (ES = DS, as the compiled code keeps it).
uint16_t text_length(const char* s)
{
    uint16_t cx = 0xFFFF;
    asm("repne scasb" : "+D"(s), "+c"(cx) : "a"(0), "m"(*(const char(*)[0x10000])s) : "cc");
    return uint16_t(0xFFFE - cx);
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

// Byte arithmetic throughout: in 16-bit code every 32-bit operation (where
// C++ would promote to int) costs a prefix byte.
bool cell_goto(uint8_t col, uint8_t row)
{
    uint8_t x = uint8_t(col - 1), y = uint8_t(row - 1);  // 0 wraps to 255: outside
    if (x > uint8_t(con.right - con.left) || y > uint8_t(con.bottom - con.top)) return false;
    set_cursor(uint8_t(x + con.left), uint8_t(y + con.top));
    con.known = 1;
    return true;
}

void gotoxy(int col, int row)
{
    if (col < 1 || row < 1 || col > kCols || row > kRows) return;
    if (cell_goto(uint8_t(col), uint8_t(row))) place_cursor();
}

int wherex()
{
    sync_cursor();
    return cursor_x() - con.left + 1;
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

void cell_chars(const char* s, uint16_t n)
{
    sync_cursor();
    put_run(s, n);
}

void cell_text(const char* s) { cell_chars(s, text_length(s)); }

const char* cell_text_to(const char* s)
{
    sync_cursor();
    for (;;) {
        s = put_plain(s, uint16_t(con.remain - 1));
        uint8_t c = uint8_t(*s);
        if (c < 4) return s;
        put_one(c);
        ++s;
    }
}

void cell_hex(uint16_t v, uint8_t width)
{
    // As many digits as the value has, but at least width.
    while (width < 4 && uint16_t(v >> (4 * width))) ++width;
    char digits[4];
    cell_chars(digits, uint16_t(hex_field(digits, v, width) - digits));
}

void cell_dec(uint16_t v)
{
    char digits[5];
    cell_chars(digits, uint16_t(dec_field(digits, v) - digits));
}

void cell_far_field(far_ptr p, uint8_t max)
{
    char text[16];
    uint8_t n = 0;
    for (; n < max && n < sizeof text; ++n) {
        uint8_t c = peekb(far_add(p, n));
        if (!c) break;
        text[n] = char(c < 0x20 ? ' ' : c);
    }
    cell_chars(text, n);
}

void cell_fill(uint8_t c, uint16_t count)
{
    sync_cursor();
    put_fill(c, count);
}

void cell_cursor()
{
    sync_cursor();
    place_cursor();
}

void cputs(const char* s)
{
    cell_text(s);
    place_cursor();
}

// Out of line: its callers are bells and single characters, not refreshes.
[[gnu::noinline]] void putch(int c)
{
    sync_cursor();
    put_one(uint8_t(c));
    place_cursor();
}

void putch_run(int c, int count)
{
    if (count > 0) cell_fill(uint8_t(c), uint16_t(count));
    else sync_cursor();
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
    info->curx = uint8_t(cursor_x() - con.left + 1);
    info->cury = uint8_t(con.y - con.top + 1);
}

void gettext(int left, int top, int right, int bottom, void* buf)
{
    cell_word* p = static_cast<cell_word*>(buf);
    for (uint8_t y = uint8_t(top - 1); y < uint8_t(bottom); ++y) {
        uint16_t at = offset_of(uint8_t(left - 1), y);
        for (uint8_t x = uint8_t(left - 1); x < uint8_t(right); ++x, at = uint16_t(at + 2)) *p++ = peekw(video(at));
    }
}

void puttext(int left, int top, int right, int bottom, const void* buf)
{
    const cell_word* p = static_cast<const cell_word*>(buf);
    for (uint8_t y = uint8_t(top - 1); y < uint8_t(bottom); ++y) {
        uint16_t at = offset_of(uint8_t(left - 1), y);
        for (uint8_t x = uint8_t(left - 1); x < uint8_t(right); ++x, at = uint16_t(at + 2)) pokew(video(at), *p++);
    }
}

void clrscr()
{
    for (uint8_t y = con.top; y <= con.bottom; ++y) blank_row(y);
    gotoxy(1, 1);
}

// The frame straight into video memory, the cursor set once at the end.  A
// window on the last column or row has no wider temporary window (window()
// would refuse it): there the pieces are put as gotoxy and putch in the
// window itself would put them.  Their only effect beyond the cells is at
// the window's last cell: a corner written there scrolls the window (when
// window_scroll is 1) before the next piece; no line piece lands on that cell.
void frame_window()
{
    bool scrolls = window_scroll && (con.right == kCols - 1 || con.bottom == kRows - 1);
    uint16_t a = uint16_t(con.attr << 8);
    // The four corners' cells; the lines between them by steps of a cell
    // (2 bytes) along the rows and of a row (160) down the sides.
    uint16_t tl = offset_of(con.left, con.top), tr = offset_of(con.right, con.top);
    uint16_t bl = offset_of(con.left, con.bottom), br = offset_of(con.right, con.bottom);
    // Corners in this order: in a window one cell wide or high, the later
    // ones are those that stay.
    const uint16_t corner_at[4] = {tl, tr, bl, br};
    static constexpr uint8_t kCorner[4] = {0xC9, 0xBB, 0xC8, 0xBC};
    for (uint8_t i = 0; i < 4; ++i) {
        pokew(video(corner_at[i]), a | kCorner[i]);
        if (scrolls && corner_at[i] == br) scroll_window();
    }
    for (uint16_t top = uint16_t(tl + 2), bottom = uint16_t(bl + 2); top < tr; top = uint16_t(top + 2)) {
        pokew(video(top), a | 0xCD);
        pokew(video(bottom), a | 0xCD);
        bottom = uint16_t(bottom + 2);
    }
    for (uint16_t left = uint16_t(tl + 2 * kCols), right = uint16_t(tr + 2 * kCols); left < bl;
         left = uint16_t(left + 2 * kCols)) {
        pokew(video(left), a | 0xBA);
        pokew(video(right), a | 0xBA);
        right = uint16_t(right + 2 * kCols);
    }
    gotoxy(1, 1);
}

int kbhit()
{
    // 1 computed from the scan code still to be returned, not loaded as a
    // constant: built smallest, the constant would be pushed and popped on
    // the way of every empty poll.
    if (uint8_t scan = con.pending) {
        asm("" : "+q"(scan));
        return scan != 0;
    }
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

void set_cursor_shape(int shape)
{
    bios_cursor_shape(shape == kNoCursor ? 0x2000 : shape == kSolidCursor ? 0x0007 : 0x0607);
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
