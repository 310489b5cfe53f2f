/*
 * Turns DOS services into plain functions: a function number goes into AX, INT 21h runs, and the
 * carry flag or a reserved AX value becomes the return value. Buffers and names are passed as bare
 * offsets, so they must lie in the program's data segment. The command tail is read through a far
 * pointer instead, and rt_psp_segment must be set before that.
 */
#include "runtime/dos.h"
#include "runtime/hotcall.h"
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

// Exit: AH=4Ch, AL = code; does not return.
extern "C" [[noreturn]] void rt_exit(int code)
{
    out_flush();
    // Only the low byte of code reaches DOS: 3 gives AX=4C03h, while 256 exits as 0.
    asm volatile("int $0x21" : : "a"(uint16_t(0x4C00 | uint8_t(code))) : "memory");
    for (;;) asm volatile("hlt");
}

// The handle calls, each one INT 21h in place (hotcall.h).

int32_t dos_write(uint16_t handle, const void* buf, uint16_t n)
{
    uint16_t ax = 0x4000;
    if (dos_call(&ax, handle, n, near_off(buf))) return -1;
    // Widened to 32 bits, a count of FFFFh is 65535 and stays distinct from -1.
    return ax;
}

uint8_t dos_get_drive() { return dos_current_drive(); }

bool dos_getdiskfree(uint8_t drive, diskfree_t* out)
{
    dos_free_space f = dos_get_free_space(drive);
    // On failure out is left untouched.
    if (f.ax == 0xFFFF) return false;
    out->sectors_per_cluster = f.ax;
    out->avail_clusters = f.bx;
    out->bytes_per_sector = f.cx;
    out->total_clusters = f.dx;
    return true;
}

int32_t dos_open(const char* name, uint8_t mode)
{
    uint16_t ax = uint16_t(0x3D00 | mode);
    if (dos_call(&ax, 0, 0, near_off(name))) return -1;
    return ax;
}

void dos_seek(uint16_t handle, uint32_t pos)
{
    uint16_t ax = 0x4200;
    // CX:DX carries the position, counted from the file's start because AL is 0: 12345h goes as
    // CX=1, DX=2345h.
    dos_call(&ax, handle, uint16_t(pos >> 16), uint16_t(pos));
}

int32_t dos_read(uint16_t handle, void* buf, uint16_t n)
{
    uint16_t ax = 0x3F00;
    if (dos_call(&ax, handle, n, near_off(buf))) return -1;
    return ax;
}

void dos_close(uint16_t handle)
{
    uint16_t ax = 0x3E00;
    dos_call(&ax, handle, 0, 0);
}

int32_t dos_create(const char* name)
{
    uint16_t ax = 0x3C00;
    if (dos_call(&ax, 0, 0, near_off(name))) return -int32_t(ax);  // CX = 0: a normal file
    return ax;
}

bool dos_delete(const char* name)
{
    uint16_t ax = 0x4100;
    return !dos_call(&ax, 0, 0, near_off(name));
}

// The memory-block calls, one INT 21h each as well: dos_free runs inside the
// dump's masked span.

uint16_t dos_alloc(uint16_t paragraphs)
{
    uint16_t ax = 0x4800;
    // 0 can stand for failure because segment 0 holds the interrupt vectors and is never handed
    // out.
    if (dos_block_call(&ax, 0, paragraphs)) return 0;
    return ax;
}

void dos_free(uint16_t seg)
{
    uint16_t ax = 0x4900;
    dos_block_call(&ax, seg, 0);
}

bool dos_resize(uint16_t seg, uint16_t paragraphs)
{
    uint16_t ax = 0x4A00;
    return !dos_block_call(&ax, seg, paragraphs);
}

bool dos_ioctl_4451()
{
    uint16_t ax = 0x4451;
    return !dos_call(&ax, 0, 0, 0);
}

void dos_command_tail(char* buf)
{
    far_ptr tail = make_far(rt_psp_segment, 0x80);
    uint8_t n = peekb(tail);
    // The text runs from 81h to the PSP's end at FFh, 127 bytes, so buf needs 128 with the NUL.
    if (n > 127) n = 127;
    uint16_t i = 0;
    for (; i < n; ++i) {
        char c = char(peekb(far_add(tail, uint16_t(1 + i))));
        if (c == '\r') break;
        buf[i] = c;
    }
    buf[i] = 0;
}
