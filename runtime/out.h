// Text-mode standard output (handle 1) and standard error (handle 2).
//
// Output is buffered; every line feed is written as CR LF.  A write that
// fails or writes fewer bytes than asked is remembered: out_failed() tells.
#pragma once
#include <stdint.h>

[[gnu::format(printf, 1, 2)]] int printf(const char* fmt, ...);
void out_puts(const char* s);       // no line end added
void out_putc(char c);
void out_unsigned(uint64_t v);      // decimal, no padding
void out_flush();
bool out_failed();

// Writes a message to standard error, unbuffered, LF as CR LF.
void err_puts(const char* s);
