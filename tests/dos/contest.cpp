// Test program of the console: each case, chosen by the first letter of the
// command tail, leaves a screen (or a cursor, or a trace) that the
// end-to-end tests check cell by cell; with 'f' after the letter the screen
// is also written to a file (see dump).  Built for the tests only.
#include "platform/conio.h"
#include "runtime/dos.h"
#include "runtime/far.h"
#include "runtime/intcall.h"

namespace {

constexpr uint16_t kDot = 0x1E00 | '.';  // yellow on blue: the background of the cases

// The whole screen filled with kDot, row by row through puttext.
void fill()
{
    uint16_t row[80];
    for (uint16_t i = 0; i < 80; ++i) row[i] = kDot;
    for (int r = 1; r <= 25; ++r) puttext(1, r, 80, r, row);
}

// A row of n copies of c.
void repeat(char c, int n)
{
    while (n-- > 0) putch(c);
}

void case_window()
{
    fill();
    window(10, 5, 20, 8);  // 11 columns, 4 rows
    textcolor(15);
    clrscr();
    cputs("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    gotoxy(1, 4);
    cprintf("%04X%c%d%%", 0xBEE, 'q', -4);
}

void case_scroll(uint8_t scroll)
{
    fill();
    window_scroll = scroll;
    window(30, 17, 72, 22);  // 43 columns, 6 rows
    textcolor(7);
    clrscr();
    for (char c = 'A'; c <= 'G'; ++c) repeat(c, 43);
    cputs("HHHHH");
}

// The same rows as case_scroll, each as one putch_run, and two empty runs
// that write nothing: the screen must be that of the putch calls.
[[gnu::noinline]] void case_runs(uint8_t scroll)
{
    fill();
    window_scroll = scroll;
    window(30, 17, 72, 22);
    textcolor(7);
    clrscr();
    for (char c = 'A'; c <= 'G'; ++c) putch_run(c, 43);
    putch_run('X', 0);
    putch_run('X', -3);
    cputs("HHHHH");
}

void case_control()
{
    fill();
    window(5, 3, 40, 10);
    clrscr();
    cputs("AB\bC\n");   // row 1 "AC"; line feed keeps the column
    cputs("DD\rE");     // row 2: DD in columns 3 and 4, then E in column 1
    cputs("\b\bF");     // backspace stops at the left edge
    cputs("G\a\aH");    // the bells write nothing and leave the cursor
}

void case_text()
{
    fill();
    gotoxy(3, 2);
    textcolor(14);
    cputs("Hello");
    textcolor(0x8C);
    cputs("!");
    uint8_t buf[7 * 2 * 2];
    gettext(2, 2, 8, 3, buf);
    window(2, 2, 8, 3);
    textcolor(7);
    clrscr();
    window(1, 1, 80, 25);
    puttext(2, 2, 8, 3, buf);     // back where it was
    puttext(40, 10, 46, 11, buf); // and a copy elsewhere
    gotoxy(1, 20);
    cprintf("%02X%02X%02X%02X", buf[0], buf[1], buf[2], buf[3]);
}

void case_info()
{
    window(5, 6, 70, 20);
    gotoxy(7, 3);
    textcolor(12);
    text_info ti;
    gettextinfo(&ti);
    window(1, 1, 80, 25);
    clrscr();
    cprintf("%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", ti.winleft, ti.wintop, ti.winright, ti.winbottom, ti.attribute,
            ti.normattr, ti.currmode, ti.screenheight, ti.screenwidth, ti.curx, ti.cury);
    gotoxy(3, 5);
    cprintf(" %d,%d", wherex(), wherey());
}

void case_keys()
{
    clrscr();
    cprintf("%d%d", kbhit(), kbhit());
    for (;;) {
        int c = getch();
        cprintf(" %02X", c);
        if (c == 0x1B) break;
    }
    cprintf(" %d", kbhit());
}

// An extended key read halfway: its scan code counts as a waiting key.
void case_extended()
{
    clrscr();
    int c = getch();
    cprintf("%02X %d", c, kbhit());
    c = getch();
    cprintf(" %02X %d", c, kbhit());
}

void case_cursor(char shape)
{
    set_cursor_shape(0);
    set_cursor_shape(shape - '0');
    window(11, 6, 30, 9);
    gotoxy(4, 2);
}

void case_delay()
{
    for (int i = 0; i < 4; ++i) delay(250);
}

// Frames: the windows the monitors frame, windows one cell wide or high,
// and windows on the last column or row (no wider temporary window there).
struct Corners {
    uint8_t left, top, right, bottom;
};
constexpr Corners kFrames[] = {
    {22, 10, 58, 15}, {8, 2, 73, 24}, {5, 5, 5, 5},    {5, 3, 5, 9},     {3, 4, 20, 4},
    {40, 12, 41, 13}, {60, 20, 80, 25}, {1, 1, 80, 25}, {70, 3, 80, 10}, {3, 20, 30, 25},
};

// The frame as its pieces: each through gotoxy and putch, in a window one
// column wider and one row taller when there is one.
void frame_by_pieces()
{
    text_info ti;
    gettextinfo(&ti);
    uint8_t right = uint8_t(ti.winright - ti.winleft + 1);
    uint8_t bottom = uint8_t(ti.winbottom - ti.wintop + 1);
    window(ti.winleft, ti.wintop, ti.winright + 1, ti.winbottom + 1);
    auto piece = [](int x, int y, int c) {
        gotoxy(x, y);
        putch(c);
    };
    piece(1, 1, 0xC9);
    piece(right, 1, 0xBB);
    piece(1, bottom, 0xC8);
    piece(right, bottom, 0xBC);
    for (uint8_t x = 2; x < right; ++x) {
        piece(x, 1, 0xCD);
        piece(x, bottom, 0xCD);
    }
    for (uint8_t y = 2; y < bottom; ++y) {
        piece(1, y, 0xBA);
        piece(right, y, 0xBA);
    }
    window(ti.winleft, ti.wintop, ti.winright, ti.winbottom);
}

// One frame, drawn by frame_window ('b') or by its pieces ('r'), over text
// in the window so that a scroll shows; then a mark where the cursor is.
void case_frame(char how, char which)
{
    fill();
    const Corners& w = kFrames[which - '0'];
    window(w.left, w.top, w.right, w.bottom);
    textcolor(11);
    for (char c = 'a'; c <= 'z'; ++c) putch(c);
    textcolor(14);
    if (how == 'b')
        frame_window();
    else
        frame_by_pieces();
    textcolor(12);
    putch('*');
}

// The console's fast path of cells ('F') and what it stands for ('P'): the
// same script, once through cell_goto, cell_text, cell_chars, cell_hex,
// cell_dec and cell_fill with the cursor handed to the BIOS once at the
// end, once through gotoxy, putch one character at a time and cprintf.
// The tests compare the two screens and cursors cell for cell.
struct Writer {
    bool fast;
    void go(uint8_t col, uint8_t row) { fast ? (void)cell_goto(col, row) : gotoxy(col, row); }
    void chars(const char* s, uint16_t n)
    {
        if (fast) cell_chars(s, n);
        else
            for (uint16_t i = 0; i < n; ++i) putch(uint8_t(s[i]));
    }
    void text(const char* s)
    {
        if (fast) cell_text(s);
        else
            while (*s) putch(uint8_t(*s++));
    }
    void hex(uint16_t v, uint8_t width)
    {
        if (fast) cell_hex(v, width);
        else cprintf("%0*X", int(width), unsigned(v));
    }
    void dec(uint16_t v) { fast ? cell_dec(v) : (void)cprintf("%u", unsigned(v)); }
    void fill(uint8_t c, uint16_t n)
    {
        if (fast) cell_fill(c, n);
        else
            for (uint16_t i = 0; i < n; ++i) putch(c);
    }
    void done()
    {
        if (fast) cell_cursor();
    }
};

void case_cells(bool fast, char which)
{
    Writer w{fast};
    fill();
    switch (which) {
    case '1':  // wrapping at the right edge, fields of every width, the window scrolling
        window(10, 5, 20, 8);
        textcolor(15);
        clrscr();
        w.text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
        w.go(1, 4);
        w.hex(0xBEE, 4);
        w.hex(0x1234, 3);  // more digits than the width
        w.hex(0xA, 1);
        w.hex(0, 2);
        w.dec(0);
        w.dec(65535);
        w.dec(10);
        break;
    case '2':  // controls, characters below 32 that are written, a NUL among n bytes
        window(5, 3, 40, 10);
        textcolor(14);
        clrscr();
        w.text("AB\bC\nDD\rE\b\bFG\a\aH");
        w.text("\x01\x0c\x1b\xb0\xff\x09");
        w.chars("X\0Y", 3);
        w.go(36, 2);  // the last column: the next byte wraps
        w.text("LM\r\nN");
        break;
    case '3':  // no scrolling: past the bottom to the top row; runs across rows
        window_scroll = 0;
        window(30, 17, 72, 22);
        textcolor(7);
        clrscr();
        w.fill('A', 43 * 3 + 10);
        w.fill(0xC4, 200);
        w.fill(7, 2);
        w.fill(' ', 0);
        w.text("end");
        break;
    case '4':  // positions outside the window move nothing
        window(10, 5, 20, 8);
        textcolor(10);
        clrscr();
        w.go(3, 2);
        w.go(12, 1);
        w.go(0, 1);
        w.go(1, 5);
        w.text("Q");
        w.go(11, 4);  // the window's last cell: writing it scrolls the window
        w.text("Z");
        break;
    case '5':  // the whole screen as window, the cursor taken over from the BIOS
        w.text("first");
        w.go(78, 25);
        w.text("xyz");  // the last cell of the screen: the screen scrolls
        break;
    }
    w.done();
}

// Video memory (4000 bytes) and the BIOS cursor (column, row, shape) into
// the existing file SCRx.BIN, x the case letter, so that a run on another
// DOS can be compared with one in the simulated PC.
uint8_t dump_buf[80 * 25 * 2 + 4];

void dump(char which)
{
    far_copy_in(dump_buf, make_far(0xB800, 0), 80 * 25 * 2);
    regs r;
    initregs(&r);
    r.ah = 0x03;
    intcall_10(&r, &r);
    dump_buf[4000] = r.dl;
    dump_buf[4001] = r.dh;
    dump_buf[4002] = r.cl;
    dump_buf[4003] = r.ch;
    char name[] = "SCRx.BIN";
    name[3] = which;
    int32_t h = dos_open(name, 1);
    if (h < 0) return;
    dos_write(uint16_t(h), dump_buf, sizeof dump_buf);
    dos_close(uint16_t(h));
}

}  // namespace

int main()
{
    char tail[128];
    dos_command_tail(tail);
    const char* t = tail;
    while (*t == ' ') ++t;
    switch (*t) {
    case 'w': case_window(); break;
    case 's': case_scroll(1); break;
    case 'z': case_scroll(0); break;
    case 'u': case_runs(1); break;
    case 'v': case_runs(0); break;
    case 'c': case_control(); break;
    case 't': case_text(); break;
    case 'i': case_info(); break;
    case 'k': case_keys(); break;
    case 'e': case_extended(); break;
    case 'h': case_cursor(t[1]); break;
    case 'd': case_delay(); break;
    case 'b':
    case 'r':
        if (t[1] < '0' || t[1] > '9') return 1;
        case_frame(*t, t[1]);
        break;
    case 'F':
    case 'P':
        if (t[1] < '1' || t[1] > '5') return 1;
        case_cells(*t == 'F', t[1]);
        break;
    default: return 1;
    }
    // The file is named by the case's letter, or by the script's digit for
    // the fast path (F1f: SCR1.BIN).
    if (t[1] == 'f') dump(*t);
    else if (*t == 'F' && t[2] == 'f') dump(t[1]);
    return 0;
}
