// Calls of the multiuser operating system, each through the register-block
// interrupt wrapper.  Only the registers named carry arguments; of the
// results only the one each call is used for is looked at.
#include "platform/os.h"

#include "runtime/intcall.h"

bool os_multiuser_present()
{
    regs r;
    initregs(&r);  // carry preset: a DOS that ignores the call reports "absent"
    r.ax = 0x4451;
    intcall_21(&r, &r);
    return !carry(r);
}

static void os_call(regs* r, uint8_t function)
{
    r->cl = function;
    intcall_e0(r, r);
}

uint16_t os_sysdat_segment()
{
    regs r;
    initregs(&r);
    os_call(&r, 0x9A);
    return r.es;
}

void os_tick_delay(uint16_t ticks)
{
    regs r;
    initregs(&r);
    r.dx = ticks;
    os_call(&r, 0x8D);
}

void os_page_table_refresh()
{
    regs r;
    initregs(&r);
    os_call(&r, 0xFD);
}
