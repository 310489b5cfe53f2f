// dovikx: the monitor's globals, set once at start-up, and the small screen
// and keyboard routines that every screen of the monitor uses.
#pragma once
#include <stdint.h>

#include "dovikx/driver.h"

// Far pointers to the driver data (its device header), the board window
// record and SYSDAT, and the SYSDAT segment.  Set by verify_environment.
extern far_ptr dovik_driver;
extern far_ptr dovik_board;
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
void cdos_delay(uint16_t ticks);

// The port information screen and its parts.
void show_channels();
void draw_channel_frame(uint8_t get_line_status, uint8_t paused);
[[gnu::noinline]] void display_channel_info(uint16_t chan, uint8_t get_line_status);
void update_user_instructions(uint8_t get_line_status, uint8_t paused);

// The line-state request for port chan: fills the three flags (FFh up, 0
// down) and returns null, or returns a 19-character text that says why no
// line state could be had (the flags are then left as they were).  After a
// time-out the board is left alone for a while: the calls meanwhile return
// the same reason at once.  A key pressed during a wait ends the exchange:
// the result is then status_key_pressed, and nothing was learnt.
const char* send_status_request(uint16_t chan, uint8_t* cts_ptr, uint8_t* dsr_ptr, uint8_t* cd_ptr);
extern const char status_key_pressed[];
// The next request asks the board at once, whatever the last one met.
void status_request_restart();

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

// Single reads of the driver data and the board window at an offset.
uint8_t driver_byte(uint16_t offset);
uint16_t driver_word(uint16_t offset);
uint16_t board_word(uint16_t offset);
// A field of the driver data, and entry i of one of its per-port tables, at
// the width of its type.
#define DRIVER_FIELD(member) \
    field_read<FAR_TYPE(dovik_driver_data, member)>(driver_byte, driver_word, uint16_t(offsetof(dovik_driver_data, member)))
#define DRIVER_ENTRY(member, i)                                                                 \
    field_read<FAR_TYPE(dovik_driver_data, member[0])>(                                         \
        driver_byte, driver_word,                                                               \
        uint16_t(offsetof(dovik_driver_data, member) + (i) * sizeof(FAR_TYPE(dovik_driver_data, member[0]))))
