// The text console shared by both monitors: windows in 1-based screen
// corners, output confined to the window, colours, cursor shape, rectangle
// save and restore, and the keyboard without echo.
#pragma once
#include <stdint.h>

#include "runtime/far.h"

struct text_info {
    uint8_t winleft, wintop, winright, winbottom;  // current window, 1-based screen corners
    uint8_t attribute, normattr;
    uint8_t currmode;
    uint8_t screenheight, screenwidth;
    uint8_t curx, cury;                             // cursor, 1-based inside the window
};
static_assert(sizeof(text_info) == 11, "text_info is eleven bytes");

// The cursor shapes of set_cursor_shape.
constexpr int kNoCursor = 0;
constexpr int kSolidCursor = 1;
constexpr int kNormalCursor = 2;

// 1: output at the bottom of a window scrolls that window; 0: it wraps to the top row.
extern uint8_t window_scroll;

void window(int left, int top, int right, int bottom);
void gotoxy(int col, int row);
int wherex();
int wherey();
[[gnu::format(printf, 1, 2)]] int cprintf(const char* fmt, ...);
void putch(int c);
// count times putch(c), the cursor handed to the BIOS once at the end.
void putch_run(int c, int count);
void cputs(const char* s);
void textcolor(int colour);
void gettextinfo(text_info* info);
// Rectangles in screen coordinates; 2 bytes a cell (character, attribute).
void gettext(int left, int top, int right, int bottom, void* buf);
void puttext(int left, int top, int right, int bottom, const void* buf);
void clrscr();
// Draws a double-line frame on the outermost cells of the current window in
// the current colour, cell for cell as the corners (C9h, BBh, C8h, BCh),
// then the top and bottom lines (CDh) column by column, then the sides (BAh)
// row by row, each put with gotoxy and putch in a window one column wider
// and one row taller, would draw it; the cursor ends at the window's (1, 1).
void frame_window();
// The fast path of the screens' refreshes.  Each writes what the call named
// beside it writes, cell for cell, wrapping and scrolling at the window's
// edges included, and moves the console's cursor the same way, but does not
// hand the cursor to the BIOS: cell_cursor() does that once at the end (so
// does any of the calls above that moves it).  Plain bytes (above 13) that
// stay in the cursor's row go straight into the cells.
bool cell_goto(uint8_t col, uint8_t row);   // gotoxy(col, row); false (nothing moved) outside the window
void cell_text(const char* s);               // cputs(s)
// cputs of s up to its first byte below 4 (a NUL, or a code of the
// caller's own in the text); returns where it stopped.
const char* cell_text_to(const char* s);
void cell_chars(const char* s, uint16_t n);  // the first n bytes of s, as putch would put each
void cell_hex(uint16_t v, uint8_t width);    // cprintf("%0*X", width, v), width 1 to 4
void cell_dec(uint16_t v);                   // cprintf("%u", v)
void cell_fill(uint8_t c, uint16_t count);   // putch_run(c, count)
// A text field of a driver's record: up to its first NUL, at most max bytes
// (at most 16), each byte one cell, a byte below 20h a blank, so that none
// moves the cursor, wipes a row or rings the bell.
void cell_far_field(far_ptr p, uint8_t max);
void cell_cursor();                          // the cursor handed to the BIOS

// Nonzero when a key is waiting (consumes nothing).  Out of line: it is the
// poll that the figures measure from its entry to its return.
[[gnu::noinline]] int kbhit();
int getch();
void set_cursor_shape(int shape);
void delay(uint16_t milliseconds);
