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
void display_overview();
void boxit();
void delay_for_key(uint16_t max_delay);
void restore();
void cdos_delay(uint16_t ticks);

// Reads and discards every pending key.
void drain_keys();
