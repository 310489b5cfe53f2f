// What the programs of the suite share beyond the runtime and the platform:
// the globals that the shared routines reach the drivers through, the
// line-state request of a Dovik port (dovikx/line_state.cpp: dovikx and
// mpsnap), and the far address of a variable of our own.  The Veldrane
// board calls (shared/board.S: VELDRAX and mpsnap) are in shared/board.h.
//
// Each program that links a shared routine links shared/monitor.cpp too,
// which defines these globals; the program sets them before the first call.
#pragma once
#include <stdint.h>

#include "runtime/far.h"

// The Dovik driver's data (its device header) and the board window record.
extern far_ptr dovik_driver;
extern far_ptr dovik_board;
// The Veldrane driver's counters table (extra_struct), read by get_msr.
extern far_ptr e_ptr;

// A word of the board window record at an offset.
uint16_t board_word(uint16_t offset);
// The system's tick delay (a tick is a sixtieth of a second).
void cdos_delay(uint16_t ticks);

// The far address of p, one of the program's own variables (DS is its one
// segment): what a driver is given to write into.
inline far_ptr far_to(const void* p)
{
    uint16_t seg;
    asm("movw %%ds, %0" : "=rm"(seg));
    return make_far(seg, uint16_t(uintptr_t(p)));
}

// What a line-state request came to.  The numbers are those a capture
// file records (kLineReplied ... kLineNotAsked there).
constexpr uint8_t kLineReplied = 0;       // the flags are filled
constexpr uint8_t kLineLockHeld = 1;      // the driver held its master lock for the whole wait
constexpr uint8_t kLineQueueStalled = 2;  // the board did not take the request
constexpr uint8_t kLineNoReply = 3;       // the board took it and did not answer
constexpr uint8_t kLineKeyPressed = 4;    // a key came during a wait: nothing was asked or learnt

// The line-state request for port chan: fills the three flags (FFh up, 0
// down) and returns kLineReplied, or returns why no line state could be
// had (the flags are then left as they were).  After a time-out the board
// is left alone for a while: the calls meanwhile return the same reason at
// once.  A key pressed during a wait ends the exchange with kLineKeyPressed.
uint8_t send_status_request(uint16_t chan, uint8_t* cts_ptr, uint8_t* dsr_ptr, uint8_t* cd_ptr);
// The next request asks the board at once, whatever the last one met.
void status_request_restart();
