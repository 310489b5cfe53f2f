#include "runtime/str.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n)
{
#ifdef RT_DOS
    // ES = DS and the direction flag clear are the program's invariants.
    void* d = dst;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
#else
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    while (n--) *d++ = *s++;
#endif
    return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (d < s) {
        while (n--) *d++ = *s++;
    } else {
        while (n--) d[n] = s[n];
    }
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
#ifdef RT_DOS
    // Four bytes a store, then the rest one at a time.
    void* d = dst;
    size_t words = n >> 2;
    asm volatile("rep stosl\n\tmovl %%edx, %%ecx\n\trep stosb"
                 : "+D"(d), "+c"(words)
                 : "a"(uint8_t(c) * 0x01010101u), "d"(n & 3)
                 : "memory");
#else
    uint8_t* d = static_cast<uint8_t*>(dst);
    while (n--) *d++ = uint8_t(c);
#endif
    return dst;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        int d = uint8_t(*a) - uint8_t(*b);
        if (d || !*a) return d;
    }
    return 0;
}

static int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int strnicmp(const char* a, const char* b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        int d = lower(uint8_t(*a)) - lower(uint8_t(*b));
        if (d || !*a) return d;
    }
    return 0;
}

int stricmp(const char* a, const char* b) { return strnicmp(a, b, size_t(-1)); }

}  // extern "C"

int32_t atoi(const char* s)
{
    while (*s == ' ' || *s == '\t') ++s;
    bool neg = false;
    if (*s == '-' || *s == '+') neg = (*s++ == '-');
    int32_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}
