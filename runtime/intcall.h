// Software interrupts with register blocks: for the cold calls.  The hot
// ones (keyboard, cursor, teletype, waits, the DOS handle calls) are one INT
// each in runtime/hotcall.h.
#pragma once
#include <stdint.h>

// Register block: the order is that of PUSHAL, then DS, ES and the flags.
struct regs {
    union { uint32_t edi; uint16_t di; };
    union { uint32_t esi; uint16_t si; };
    union { uint32_t ebp; uint16_t bp; };
    uint32_t esp_unused;
    union { uint32_t ebx; uint16_t bx; struct { uint8_t bl, bh; }; };
    union { uint32_t edx; uint16_t dx; struct { uint8_t dl, dh; }; };
    union { uint32_t ecx; uint16_t cx; struct { uint8_t cl, ch; }; };
    union { uint32_t eax; uint16_t ax; struct { uint8_t al, ah; }; };
    uint16_t ds, es;
    uint32_t eflags;
};
static_assert(sizeof(regs) == 40, "regs must match the interrupt stubs");

constexpr uint32_t FLAG_CF = 0x0001;
constexpr uint32_t FLAG_ZF = 0x0040;
constexpr uint32_t FLAG_IF = 0x0200;

extern "C" {
void intcall_10(const regs* in, regs* out);
void intcall_14(const regs* in, regs* out);
void intcall_15(const regs* in, regs* out);
void intcall_16(const regs* in, regs* out);
void intcall_21(const regs* in, regs* out);
void intcall_e0(const regs* in, regs* out);
}

// Fresh register block: everything zero, DS = ES = our segment, and the carry
// flag preset so that a service that does nothing shows as a failure.
void initregs(regs* r);

inline bool carry(const regs& r) { return (r.eflags & FLAG_CF) != 0; }
