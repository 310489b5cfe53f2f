// The board queries: two calls into the resident Veldrane driver through its
// serial entry point (a far call to driver_seg:driver_entry).  They are the
// only place where the diagnostic runs driver code.
//
// Around the call the compiler's assumptions are put back whatever the
// driver does: EBX, ESI, EDI, EBP, DS and ES as they were, the direction
// flag clear, the upper half of ESP zero.
#pragma once
#include <stdint.h>

#include "runtime/far.h"

// Filled by get_diags when the driver answers; kept as they were otherwise.
extern uint8_t diag_ret1, diag_ret2, diag_ret3, diag_ret4;

extern "C" {
// Modem status of the port (8250 layout: 10h CTS, 20h DSR, 80h DCD), 0 to
// 255; or FF00h, without a call, when the port's transmit_space is below 14.
// Interrupts are off from the room test until the driver has returned, and
// on again on both ways out.  Function 9: AX = 9, DX = port, ES = driver_seg,
// BP = a 14-byte scratch area right above the far return address; the
// status comes back in its byte 8.
uint16_t get_msr(uint16_t driver_seg, uint16_t driver_entry, uint16_t port);

// The four diagnostic bytes of the port (function 0Bh: AX = 0Bh, DX = port;
// the driver answers AX = 0 and BL, BH, CL, CH).  FFFFh when stored; 0 when
// the driver lacks the function (AX not 0), the four bytes untouched.  The
// interrupt state is left alone.
// The caller removes the stack arguments (cdecl), in a build with
// callee-popped arguments too.
[[gnu::cdecl]] uint16_t get_diags(uint16_t driver_seg, uint16_t driver_entry, uint16_t port, far_ptr ret1, far_ptr ret2,
                   far_ptr ret3, far_ptr ret4);
}
