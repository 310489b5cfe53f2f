#include "runtime/dos.h"
#include "runtime/intcall.h"
#include "runtime/out.h"
#include "runtime/str.h"

uint16_t rt_psp_segment;

void initregs(regs* r)
{
    memset(r, 0, sizeof *r);
    uint16_t seg;
    asm("movw %%ds, %0" : "=rm"(seg));
    r->ds = seg;
    r->es = seg;
    r->eflags = FLAG_CF;
}

static inline uint16_t near_off(const void* p) { return uint16_t(uintptr_t(p)); }

static bool call21(regs* r)
{
    intcall_21(r, r);
    return !carry(*r);
}

extern "C" [[noreturn]] void rt_exit(int code)
{
    out_flush();
    regs r;
    initregs(&r);
    r.ah = 0x4C;
    r.al = uint8_t(code);
    intcall_21(&r, &r);
    for (;;) asm volatile("hlt");
}

int32_t dos_write(uint16_t handle, const void* buf, uint16_t n)
{
    regs r;
    initregs(&r);
    r.ah = 0x40;
    r.bx = handle;
    r.cx = n;
    r.dx = near_off(buf);
    if (!call21(&r)) return -1;
    return r.ax;
}

uint8_t dos_get_drive()
{
    regs r;
    initregs(&r);
    r.ah = 0x19;
    intcall_21(&r, &r);
    return r.al;
}

bool dos_getdiskfree(uint8_t drive, diskfree_t* out)
{
    regs r;
    initregs(&r);
    r.ah = 0x36;
    r.dl = drive;
    intcall_21(&r, &r);
    if (r.ax == 0xFFFF) return false;
    out->sectors_per_cluster = r.ax;
    out->avail_clusters = r.bx;
    out->bytes_per_sector = r.cx;
    out->total_clusters = r.dx;
    return true;
}

int32_t dos_open(const char* name, uint8_t mode)
{
    regs r;
    initregs(&r);
    r.ah = 0x3D;
    r.al = mode;
    r.dx = near_off(name);
    if (!call21(&r)) return -1;
    return r.ax;
}

void dos_seek(uint16_t handle, uint32_t pos)
{
    regs r;
    initregs(&r);
    r.ax = 0x4200;
    r.bx = handle;
    r.cx = uint16_t(pos >> 16);
    r.dx = uint16_t(pos);
    intcall_21(&r, &r);
}

int32_t dos_read(uint16_t handle, void* buf, uint16_t n)
{
    regs r;
    initregs(&r);
    r.ah = 0x3F;
    r.bx = handle;
    r.cx = n;
    r.dx = near_off(buf);
    if (!call21(&r)) return -1;
    return r.ax;
}

void dos_close(uint16_t handle)
{
    regs r;
    initregs(&r);
    r.ah = 0x3E;
    r.bx = handle;
    intcall_21(&r, &r);
}

uint16_t dos_alloc(uint16_t paragraphs)
{
    regs r;
    initregs(&r);
    r.ah = 0x48;
    r.bx = paragraphs;
    if (!call21(&r)) return 0;
    return r.ax;
}

void dos_free(uint16_t seg)
{
    regs r;
    initregs(&r);
    r.ah = 0x49;
    r.es = seg;
    intcall_21(&r, &r);
}

bool dos_resize(uint16_t seg, uint16_t paragraphs)
{
    regs r;
    initregs(&r);
    r.ah = 0x4A;
    r.es = seg;
    r.bx = paragraphs;
    return call21(&r);
}

bool dos_ioctl_4451()
{
    regs r;
    initregs(&r);
    r.ax = 0x4451;
    return call21(&r);
}

void dos_command_tail(char* buf)
{
    far_ptr tail = make_far(rt_psp_segment, 0x80);
    uint8_t n = peekb(tail);
    if (n > 127) n = 127;
    uint16_t i = 0;
    for (; i < n; ++i) {
        char c = char(peekb(far_add(tail, uint16_t(1 + i))));
        if (c == '\r') break;
        buf[i] = c;
    }
    buf[i] = 0;
}
