// The hot software interrupts: keyboard, cursor and teletype of the BIOS,
// its wait and serial calls, and the DOS calls that run often or sit in the
// small programs.  Each is one INT in place, not the register block of
// intcall.h (about 120 instructions and 90 memory writes a call); the cold
// calls keep the register block.
//
// Every call here keeps the invariants that intcall_NN restores:
//   - after the INT: direction flag clear, the upper half of ESP zero and
//     DS = ES = SS (RT_AFTER_INT), whatever the service left; the scratch
//     register that takes SS on the way is one more output;
//   - the interrupt flag is the caller's (INT saves it, the service's IRET
//     gives it back);
//   - the compiler is told exactly what the service may change: its results
//     as outputs, every register it is documented or known to change as an
//     output or clobber, the flags always, and memory where it reads or
//     writes a buffer of ours;
//   - a call whose result is its carry flag presets the carry (stc), so that
//     a service that does nothing shows as a failure.
// The register contract of each call is written beside it: in, out, changed.
#pragma once
#include <stdint.h>

// The segment registers are reloaded through a scratch register of the
// compiler's choice (operand t, RT_SCRATCH), not through the stack: no
// memory write, one instruction fewer.
#define RT_AFTER_INT \
    "\n\tcld\n\tmovzwl %%sp, %%esp\n\tmovw %%ss, %w[t]\n\tmovw %w[t], %%ds\n\tmovw %w[t], %%es"
#define RT_SCRATCH(v) [t] "=&r"(v)

// --- INT 16h: keyboard ---------------------------------------------------

// AH=01h, peek.  In: AH=01h.  Out: ZF clear when a key waits, AX = the key
// (not consumed).  Changed: AX, flags.
inline bool bios_key_waiting()
{
    bool none;
    uint16_t ax = 0x0100;
    uint16_t t;
    asm volatile("int $0x16" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax), "=@ccz"(none) : : "cc");
    return !none;
}

// AH=00h, read.  In: AH=00h.  Out: AX = scan code (AH), character (AL).
// Changed: AX, flags.
inline uint16_t bios_key_read()
{
    uint16_t ax = 0x0000;
    uint16_t t;
    asm volatile("int $0x16" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax) : : "cc");
    return ax;
}

// --- INT 10h: video --------------------------------------------------------

// AH=02h, set the cursor of page 0.  In: AH=02h, BH=0, DH=row, DL=column.
// Out: nothing.  Changed: AX (not kept by every BIOS), flags.
inline void bios_set_cursor(uint8_t col, uint8_t row)
{
    uint16_t ax = 0x0200;
    uint16_t t;
    asm volatile("int $0x10" RT_AFTER_INT
                 : RT_SCRATCH(t), "+a"(ax)
                 : "b"(uint16_t(0)), "d"(uint16_t(row << 8 | col))
                 : "cc");
}

// AH=03h, read the cursor of page 0.  In: AH=03h, BH=0.  Out: DH=row,
// DL=column, CX=shape.  Changed: AX (cleared by some BIOSes), CX, DX, flags.
inline uint16_t bios_get_cursor()
{
    uint16_t ax = 0x0300, cx, dx;
    uint16_t t;
    asm volatile("int $0x10" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax), "=c"(cx), "=d"(dx) : "b"(uint16_t(0)) : "cc");
    return dx;
}

// AH=01h, cursor shape.  In: AH=01h, CH=first, CL=last scan line (2000h
// hides it).  Out: nothing.  Changed: AX, flags.
inline void bios_cursor_shape(uint16_t shape)
{
    uint16_t ax = 0x0100;
    uint16_t t;
    asm volatile("int $0x10" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax) : "c"(shape) : "cc");
}

// AH=0Eh, teletype on page 0.  In: AH=0Eh, AL=character, BH=0.  Out:
// nothing.  Changed: AX, flags.
inline void bios_teletype(uint8_t c)
{
    uint16_t ax = uint16_t(0x0E00 | c);
    uint16_t t;
    asm volatile("int $0x10" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax) : "b"(uint16_t(0)) : "cc");
}

// --- INT 15h AH=86h: wait ----------------------------------------------------

// In: AH=86h, CX:DX = microseconds.  Out: CF set when the wait could not
// be done (preset, so that a BIOS without the call shows).  Changed: AX,
// flags.  Returns the carry.
inline bool bios_wait_us(uint32_t us)
{
    uint16_t ax = 0x8600;
    uint16_t t;
    bool cf;
    asm volatile("stc\n\tint $0x15" RT_AFTER_INT
                 : RT_SCRATCH(t), "+a"(ax), "=@ccc"(cf)
                 : "c"(uint16_t(us >> 16)), "d"(uint16_t(us))
                 : "cc");
    return cf;
}

// --- INT 14h: serial BIOS ----------------------------------------------------

// In: AH=function, AL=argument, DX=port.  Out: AX = status (or the
// function's result).  Changed: AX, flags.
inline uint16_t bios_serial(uint8_t function, uint8_t al, uint16_t port)
{
    uint16_t ax = uint16_t(function << 8 | al);
    uint16_t t;
    asm volatile("int $0x14" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax) : "d"(port) : "cc");
    return ax;
}

// --- INT 21h: DOS -------------------------------------------------------------

// The handle and file calls (3Dh open, 3Eh close, 3Fh read, 40h write,
// 42h seek) and others of the same shape.  In: AX, BX, CX, DX as the
// function takes them (DX a near address in our segment where one is
// given).  Out: AX, CF set on an error (preset).  Changed: AX, DX (the high
// word of the seek position), flags, and memory (read fills a buffer).
// Returns the carry.
inline bool dos_call(uint16_t* ax, uint16_t bx, uint16_t cx, uint16_t dx)
{
    bool cf;
    uint16_t t;
    asm volatile("stc\n\tint $0x21" RT_AFTER_INT
                 : RT_SCRATCH(t), "+a"(*ax), "+d"(dx), "=@ccc"(cf)
                 : "b"(bx), "c"(cx)
                 : "cc", "memory");
    return cf;
}

// The memory-block calls (48h allocate, 49h free, 4Ah resize).  In: AH =
// function, BX = paragraphs (48h, 4Ah), ES = the block (49h, 4Ah).  Out: AX
// = the new block's segment (48h) or the error, BX = the largest block
// there is (48h and 4Ah when they fail), CF set on an error (preset).
// Changed: AX, BX, ES (reloaded after), flags; memory (DOS's own records).
// Returns the carry.
inline bool dos_block_call(uint16_t* ax, uint16_t es, uint16_t bx)
{
    bool cf;
    uint16_t t;
    asm volatile("movw %w[es], %%es\n\tstc\n\tint $0x21" RT_AFTER_INT
                 : RT_SCRATCH(t), "+a"(*ax), "+b"(bx), "=@ccc"(cf)
                 : [es] "rm"(es)
                 : "cc", "memory");
    return cf;
}

// AH=19h, current drive.  In: AH=19h.  Out: AL = drive (0 = A).  Changed:
// AX, flags.
inline uint8_t dos_current_drive()
{
    uint16_t ax = 0x1900;
    uint16_t t;
    asm volatile("int $0x21" RT_AFTER_INT : RT_SCRATCH(t), "+a"(ax) : : "cc");
    return uint8_t(ax);
}

// AH=36h, free space.  In: AH=36h, DL = drive (0 = default).  Out: AX =
// sectors per cluster (FFFFh: no such drive), BX = free clusters, CX =
// bytes per sector, DX = clusters.  Changed: AX, BX, CX, DX, flags.
struct dos_free_space {
    uint16_t ax, bx, cx, dx;
};
inline dos_free_space dos_get_free_space(uint8_t drive)
{
    dos_free_space f;
    f.ax = 0x3600;
    f.dx = drive;
    uint16_t t;
    asm volatile("int $0x21" RT_AFTER_INT
                 : RT_SCRATCH(t), "+a"(f.ax), "=b"(f.bx), "=c"(f.cx), "+d"(f.dx)
                 :
                 : "cc");
    return f;
}

// --- INT E0h: the multiuser operating system ---------------------------------

// The system's calls answer in AX, BX and ES; CX carries the function and DX
// the argument.  Each call below takes all four general registers as changed
// (ES is reloaded afterwards in any case), which is what the system may do
// with them.

// CL=9Ah, SYSDAT.  In: CL=9Ah.  Out: ES = the SYSDAT segment (read before
// ES is reloaded).  Changed: AX, BX, CX, DX, ES, flags.
inline uint16_t os_sysdat_query()
{
    uint16_t cx = 0x009A, es;
    uint16_t t;
    asm volatile("int $0xe0\n\tmovw %%es, %w[es]" RT_AFTER_INT
                 : RT_SCRATCH(t), [es] "=&r"(es), "+c"(cx)
                 :
                 : "ax", "bx", "dx", "cc");
    return es;
}

// CL=8Dh, tick delay.  In: CL=8Dh, DX = ticks.  Out: nothing (it returns
// after that many ticks, the processor going to other users meanwhile).
// Changed: AX, BX, CX, DX, flags; memory (the resident driver and the boards
// change shared records meanwhile).
inline void os_tick_wait(uint16_t ticks)
{
    uint16_t cx = 0x008D;
    uint16_t t;
    asm volatile("int $0xe0" RT_AFTER_INT
                 : RT_SCRATCH(t), "+c"(cx), "+d"(ticks)
                 :
                 : "ax", "bx", "cc", "memory");
}

// CL=FDh, page-table refresh.  In: CL=FDh.  Out: nothing (the page-table
// entries written before the call are in effect on return).  Changed: AX,
// BX, CX, DX, flags; memory (the entries are read by the system, and what
// our pages show changes).
inline void os_refresh_page_table()
{
    uint16_t cx = 0x00FD;
    uint16_t t;
    asm volatile("int $0xe0" RT_AFTER_INT
                 : RT_SCRATCH(t), "+c"(cx)
                 :
                 : "ax", "bx", "dx", "cc", "memory");
}
