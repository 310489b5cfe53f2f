// dovikx: the monitor's globals, set once at start-up, and the small screen
// and keyboard routines that every screen of the monitor uses.
#pragma once
#include <stdint.h>

#include "dovikx/driver.h"
#include "shared/monitor.h"

// Far pointers to SYSDAT, and the SYSDAT segment; dovik_driver and
// dovik_board (shared/monitor.h) too.  Set by verify_environment.
extern far_ptr sysdat;
extern uint16_t sysdat_seg;

// The device name searched for; only the first 8 bytes are compared.
extern const char dovik_name[9];

constexpr int kEsc = 27;

void initialize();
void signon();
uint8_t verify_environment();
// Out of line (as display_channel_info below): the figures of the overview
// and of a refresh are measured from their entries.
[[gnu::noinline]] void display_overview();
void boxit();
// A window at the screen corners given, cleared and framed, with text
// (draw) in it, until a key (consumed) or seconds; then cleared.
void timed_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, const char* text, uint16_t seconds);
// The port page's window, the cursor at its (1, 1).
void port_window();
void delay_for_key(uint16_t max_delay);
void restore();

// The port information screen and its parts.
void show_channels();
void draw_channel_frame(uint8_t get_line_status, uint8_t paused);
[[gnu::noinline]] void display_channel_info(uint16_t chan, uint8_t get_line_status);
void update_user_instructions(uint8_t get_line_status, uint8_t paused);


// The buffer dump of port chan.  Nonzero when a window could not save the
// cells beneath it, so that the caller draws its screen again in full.
uint8_t dump_buffers(uint16_t chan);

// Reads and discards every pending key.
void drain_keys();

// Draws a screen text with codes in it: kWhiteText and kGreyText set the
// colour, kAt followed by a column and a row byte moves the cursor inside
// the current window; the rest is written as it stands.
#define kWhiteText "\x01"
#define kGreyText "\x02"
#define kAt "\x03"
void draw(const char* s);
// The same, the cursor left to the console (cell_cursor) for the caller to
// hand to the BIOS once at the end of what it draws.
void draw_text(const char* s);
// A text at (col, row) of the current window, the cursor left to the console.
void field_at(uint8_t col, uint8_t row, const char* s);

// A single read of the driver data at an offset (board_word: shared/monitor.h).
uint8_t driver_byte(uint16_t offset);
uint16_t driver_word(uint16_t offset);
// A field of the driver data, and entry i of one of its per-port tables, at
// the width of its type.
#define DRIVER_FIELD(member) \
    field_read<FAR_TYPE(dovik_driver_data, member)>(driver_byte, driver_word, uint16_t(offsetof(dovik_driver_data, member)))
#define DRIVER_ENTRY(member, i)                                                                 \
    field_read<FAR_TYPE(dovik_driver_data, member[0])>(                                         \
        driver_byte, driver_word,                                                               \
        uint16_t(offsetof(dovik_driver_data, member) + (i) * sizeof(FAR_TYPE(dovik_driver_data, member[0]))))
