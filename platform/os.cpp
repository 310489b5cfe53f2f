// Calls of the multiuser operating system, each one INT in place
// (runtime/hotcall.h): the tick delay runs on every refresh of a monitor and
// the page-table refresh inside a masked span.
#include "platform/os.h"

#include "runtime/dos.h"
#include "runtime/hotcall.h"

// Carry preset: a DOS that ignores the call reports "absent".
bool os_multiuser_present() { return dos_ioctl_4451(); }

uint16_t os_sysdat_segment() { return os_sysdat_query(); }

void os_tick_delay(uint16_t ticks) { os_tick_wait(ticks); }

void os_page_table_refresh() { os_refresh_page_table(); }
