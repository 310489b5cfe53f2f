// The globals of shared/monitor.h, and the two small routines the shared
// routines call.
#include "shared/monitor.h"

#include "platform/os.h"

far_ptr dovik_driver;
far_ptr dovik_board;
far_ptr e_ptr;

uint16_t board_word(uint16_t offset) { return peekw(far_add(dovik_board, offset)); }
void cdos_delay(uint16_t ticks) { os_tick_delay(ticks); }
