// The printf-style formatting core shared by standard output and the console.
//
// Conversions: %c %s %d %i %u %x %X %%, with the length modifiers l (32-bit,
// the same as none here) and ll (64-bit), flags '-' (left-justify) and '0'
// (zero-fill), a width and, for %s, a precision (both may be '*').
#pragma once
#include <stdarg.h>
#include <stdint.h>

struct fmt_sink {
    void (*put)(fmt_sink* self, char c);
};

// Formats into the sink; returns the number of characters produced.
int vformat(fmt_sink* sink, const char* fmt, va_list ap);

// Writes the digits of v in the base backwards so that they end at end, and
// returns the first digit.  The buffer before end needs room for 20 digits.
char* fmt_digits(uint64_t v, uint32_t base, bool lower, char* end);

// Unsigned 64-bit division by a 32-bit divisor without a runtime library.
uint64_t udiv64(uint64_t n, uint32_t d, uint32_t* rem);

// Formats into buf (size bytes, always NUL-terminated); returns the length
// the whole text would have.
int snformat(char* buf, int size, const char* fmt, ...);
