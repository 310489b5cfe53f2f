// A board's memory at or above 1 MB, read through 64 KB of the program's own
// memory whose 16 page-table entries are pointed at the board's pages for
// the time of one capture.
#pragma once
#include <stdint.h>

#include "runtime/far.h"

// What runs while the board is mapped: seg is the segment at which the
// board's 64 KB (the window record first) can be read.  Called with
// interrupts masked; it makes no call of DOS, the BIOS or the system.
typedef void (*remap_fn)(uint16_t seg, void* ctx);

// One remapped capture: a DOS block of 69631 bytes (64 KB plus 4095, so
// that a 4 KB boundary lies in it with 64 KB after it) is taken; then, with
// interrupts masked, the 16 entries of its pages in the page table at
// ptbl_seg are saved and replaced by the 16 at entries, the page-table
// refresh call is made, fn runs, the entries are put back, the refresh call
// is made again and the block is freed; then interrupts are unmasked.
// False, with nothing done, when the block cannot be had.
bool remap_capture(uint16_t ptbl_seg, far_ptr entries, remap_fn fn, void* ctx);
