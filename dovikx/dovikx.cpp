// dovikx: live monitor of the resident Dovik driver and its Corvane board.
// Start-up, sign-on, the search of the device chain for the driver, the two
// error windows, and the routines shared by the monitor's screens.
//
// The program takes no arguments; any given are ignored.  Its exit status
// carries no meaning (always 0).
#include "dovikx/dovikx.h"

#include "platform/conio.h"
#include "platform/os.h"
#include "runtime/str.h"

far_ptr dovik_driver;
far_ptr dovik_board;
far_ptr sysdat;
uint16_t sysdat_seg;

const char dovik_name[9] = "$$DOVIK2";

namespace {

// The notice fills its 34-character field with 1 leading and 3 trailing blanks.
constexpr char kCopyright[] = " Copyright 2026 Multiport Tools   ";
static_assert(sizeof kCopyright - 1 == 34, "the notice is 34 characters");

}  // namespace

void drain_keys()
{
    while (kbhit()) getch();
}

void initialize()
{
    _wscroll = 1;
    _setcursortype(_NOCURSOR);
}

void signon()
{
    clrscr();
    window(22, 10, 58, 15);
    boxit();
    gotoxy(2, 3);
    cputs("       dovikx.exe  01/11/97 ");
    gotoxy(2, 4);
    cputs(kCopyright);
    delay_for_key(5);
    clrscr();
}

uint8_t verify_environment()
{
    if (!os_multiuser_present()) {
        window(12, 9, 68, 14);
        boxit();
        gotoxy(3, 3);
        cputs("Dovik Diags Require IMS REAL/32 or MDOS (5.00\xC4\xC4" "7.6x)");
        gotoxy(3, 4);
        cputs("Please Press Esc Key To Exit...\a\a");
        delay_for_key(30);
        clrscr();
        return 0;
    }

    sysdat_seg = os_sysdat_segment();
    sysdat = make_far(sysdat_seg, 0);
    far_ptr cur = peek_far(far_add(sysdat, uint16_t(offsetof(sysdat_struct, devhead))));
    while (cur.seg != kChainEndSegment) {
        char name[8];
        far_copy_in(name, DOVIK_FIELD(cur, device_header, name), sizeof name);
        if (strncmp(name, dovik_name, 8) == 0) {
            dovik_driver = cur;
            dovik_board = make_far(peekw(DOVIK_FIELD(cur, dovik_driver_data, window_seg)), 0);
            return 0xFF;
        }
        cur = peek_far(DOVIK_FIELD(cur, device_header, next_device));
    }

    window(15, 8, 66, 15);
    boxit();
    gotoxy(3, 3);
    cputs("Dovik Corvane Multiuser Driver is Not Loaded  ");
    gotoxy(3, 4);
    cputs("IMS REAL/32 OS.  Run DOVIK For More Help.     ");
    gotoxy(3, 5);
    cputs("                   ");
    gotoxy(3, 6);
    cputs("Please Press Esc Key to Exit...\a\a");
    delay_for_key(90);
    clrscr();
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
    _setcursortype(_NORMALCURSOR);
}

void cdos_delay(uint16_t ticks) { os_tick_delay(ticks); }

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
        }
    }
    restore();
    return 0;
}
