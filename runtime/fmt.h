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
[[gnu::format(printf, 2, 0)]] int vformat(fmt_sink* sink, const char* fmt, va_list ap);

// Writes the digits of v in the base backwards so that they end at end, and
// returns the first digit.  The buffer before end needs room for 20 digits.
char* fmt_digits(uint64_t v, uint32_t base, bool lower, char* end);

// Unsigned 64-bit division by a 32-bit divisor without a runtime library.
uint64_t udiv64(uint64_t n, uint32_t d, uint32_t* rem);

// Formats into buf (size bytes, always NUL-terminated); returns the length
// the whole text would have.
[[gnu::format(printf, 3, 4)]] int snformat(char* buf, int size, const char* fmt, ...);

// Fixed-width fields written into a buffer, for the paths that do without
// the format engine (the screens' refreshes).  Each returns the end of what
// it wrote; nothing is NUL-terminated.
// width (1 to 4) upper-case hexadecimal digits of v: what "%0*X" writes of
// a value below 16 to the power width.
char* hex_field(char* out, uint16_t v, uint8_t width);
// The digits of v in decimal: what "%u" writes.
char* dec_field(char* out, uint16_t v);
// The text up to its NUL.
char* text_field(char* out, const char* s);
// n copies of c.
char* fill_field(char* out, char c, uint8_t n);
