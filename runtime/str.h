// String and memory helpers.  The compiler may emit calls to the mem*
// functions itself, so they carry their standard names and C linkage.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strncmp(const char* a, const char* b, size_t n);
int strnicmp(const char* a, const char* b, size_t n);
int stricmp(const char* a, const char* b);
}

// Decimal conversion as atoi does: optional blanks and sign, then digits.
int32_t atoi(const char* s);
