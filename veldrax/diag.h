// VELDRAX: the program-wide settings and far pointers, set once at start-up
// and never changed afterwards, and the program's four steps.
#pragma once
#include <stdint.h>

#include "shared/monitor.h"
#include "veldrax/veldran.h"

extern uint16_t delay_factor;       // seconds between two passes of the port table; 0: no pause
extern uint8_t display_line_state;  // FFh with /l: the last column shows the modem lines
extern const char veldrane_name[9];
extern far_ptr driver_ptr;  // the driver's device header (veldrane_driver)
// e_ptr, its counters table (extra_struct): shared/monitor.h
extern far_ptr ep_ptr;      // its settings table (extra_ports)

void interpret_parameters(uint16_t argc, const char* const* argv);
void verify_environment();
void signon();
void display_overview();
[[noreturn]] void display_ports();
