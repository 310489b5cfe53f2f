// dovikx: live monitor of the resident Dovik driver and its Corvane board.
// Start-up, sign-on, the search of the device chain for the driver, the two
// error windows, and the routines shared by the monitor's screens.
//
// The program takes no arguments; any given are ignored.  Its exit status
// carries no meaning (always 0).
#include "dovikx/dovikx.h"

#include "platform/chain.h"
#include "platform/conio.h"
#include "platform/os.h"
#include "runtime/str.h"

far_ptr sysdat;
uint16_t sysdat_seg;

const char dovik_name[9] = "$$DOVIK2";

namespace {

// The notice fills its 34-character field with 1 leading and 3 trailing blanks.
#define COPYRIGHT_NOTICE " Copyright 2026 Multiport Tools   "
static_assert(sizeof COPYRIGHT_NOTICE - 1 == 34, "the notice is 34 characters");

constexpr uint16_t kMaxHeaders = 512;

}  // namespace

void drain_keys()
{
    while (kbhit()) getch();
}

void draw_text(const char* s)
{
    for (;;) {
        char c = *s;
        if (!c) return;
        if (c == 1) {
            textcolor(15);
            ++s;
        } else if (c == 2) {
            textcolor(7);
            ++s;
        } else if (c == 3) {
            cell_goto(uint8_t(s[1]), uint8_t(s[2]));
            s += 3;
        } else {
            s = cell_text_to(s);
        }
    }
}

void draw(const char* s)
{
    draw_text(s);
    cell_cursor();
}

void field_at(uint8_t col, uint8_t row, const char* s)
{
    cell_goto(col, row);
    cell_text(s);
}

uint8_t driver_byte(uint16_t offset) { return peekb(far_add(dovik_driver, offset)); }
uint16_t driver_word(uint16_t offset) { return peekw(far_add(dovik_driver, offset)); }

void initialize()
{
    window_scroll = 1;
    set_cursor_shape(kNoCursor);
}

void signon()
{
    clrscr();
    timed_window(22, 10, 58, 15, kAt "\x02\x03" "       dovikx.exe  01/11/97 " kAt "\x02\x04" COPYRIGHT_NOTICE, 5);
}

// A framed window cleared, its text (with its bells), the timed wait, the
// window cleared: the sign-on, the start-up errors, the dump's memory error.
void timed_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, const char* text, uint16_t seconds)
{
    window(left, top, right, bottom);
    clrscr();
    boxit();
    draw(text);
    delay_for_key(seconds);
    clrscr();
}

uint8_t verify_environment()
{
    if (!os_multiuser_present()) {
        timed_window(12, 9, 68, 14,
                     kAt "\x03\x03" "Dovik Diags Require IMS REAL/32 or MDOS (5.00\xC4\xC4" "7.6x)"
                     kAt "\x03\x04" "Please Press Esc Key To Exit...\a\a", 30);
        return 0;
    }

    sysdat_seg = os_sysdat_segment();
    sysdat = make_far(sysdat_seg, 0);
    // A chain that loops or runs into garbage ends after more headers than
    // any real chain has.
    far_ptr cur = chain_find(chain_devhead(sysdat_seg), dovik_name, kMaxHeaders, nullptr);
    if (cur.seg != kChainEndSegment) {
        dovik_driver = cur;
        dovik_board = make_far(FAR_FIELD(cur, dovik_driver_data, window_seg), 0);
        return 0xFF;
    }

    timed_window(15, 8, 66, 15,
                 kAt "\x03\x03" "Dovik Corvane Multiuser Driver is Not Loaded  "
                 kAt "\x03\x04" "IMS REAL/32 OS.  Run DOVIK For More Help.     "
                 kAt "\x03\x05" "                   "
                 kAt "\x03\x06" "Please Press Esc Key to Exit...\a\a", 90);
    return 0;
}

// Frames the current window on its own outermost cells.  The temporary
// window is one column wider and one row taller, so that the bottom-right
// corner leaves the cursor inside it and nothing wraps or scrolls.
void boxit() { frame_window(); }

// Waits up to max_delay seconds in steps of 100 ms; a key ends the wait
// after the current step and is consumed (one byte of it).
void delay_for_key(uint16_t max_delay)
{
    uint16_t steps = uint16_t(max_delay * 10);
    for (uint16_t i = 1; i <= steps; ++i) {
        delay(100);
        if (kbhit()) {
            getch();
            return;
        }
    }
}

void restore()
{
    drain_keys();
    set_cursor_shape(kNormalCursor);
}


int main()
{
    initialize();
    signon();
    if (verify_environment()) {
        display_overview();
        if (getch() != kEsc) {
            // Every further pending key goes, the second byte of an
            // extended key included.
            drain_keys();
            show_channels();
        }
    }
    restore();
    return 0;
}
