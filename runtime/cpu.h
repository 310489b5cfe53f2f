// Interrupt masking and small processor helpers.
#pragma once
#include <stdint.h>

// Saves the flags and disables interrupts; irq_restore puts IF back as it was.
inline uint32_t irq_save()
{
    uint32_t f;
    asm volatile("pushfl\n\tpopl %0\n\tcli" : "=r"(f) : : "memory");
    return f;
}
inline void irq_restore(uint32_t f)
{
    asm volatile("pushl %0\n\tpopfl" : : "g"(f) : "memory", "cc");
}
inline void irq_disable() { asm volatile("cli" : : : "memory"); }
inline void irq_enable() { asm volatile("sti" : : : "memory"); }

// A busy-wait of exactly n passes: a countdown the compiler cannot remove.
inline void busy_wait(uint32_t n)
{
    while (n) {
        asm volatile("" : "+r"(n));
        --n;
    }
}
