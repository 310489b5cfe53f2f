// Calls of the multiuser operating system (one INT each, runtime/hotcall.h).
#pragma once
#include <stdint.h>

// Version probe (INT 21h AX=4451h): true when the carry flag comes back
// clear, i.e. the multiuser system is present.
bool os_multiuser_present();

// SYSDAT query (INT E0h CL=9Ah): the SYSDAT segment (returned in ES).
uint16_t os_sysdat_segment();

// Tick delay (INT E0h CL=8Dh DX=ticks): the processor goes to other users.
void os_tick_delay(uint16_t ticks);

// Page-table refresh (INT E0h CL=FDh): entries just rewritten take effect.
void os_page_table_refresh();
