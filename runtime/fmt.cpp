#include "runtime/fmt.h"

uint64_t udiv64(uint64_t n, uint32_t d, uint32_t* rem)
{
#ifdef RT_DOS
    // Two 32-bit DIVs: the high word first, its remainder carried into the low.
    uint32_t hi = uint32_t(n >> 32), lo = uint32_t(n), qh, ql, r;
    asm("divl %4" : "=a"(qh), "=d"(r) : "a"(hi), "d"(0u), "rm"(d));
    asm("divl %4" : "=a"(ql), "=d"(r) : "a"(lo), "d"(r), "rm"(d));
    if (rem) *rem = r;
    return (uint64_t(qh) << 32) | ql;
#else
    if (rem) *rem = uint32_t(n % d);
    return n / d;
#endif
}

namespace {

// 16-bit counters throughout: in real mode they need no operand-size prefix.
struct out_state {
    fmt_sink* sink;
    int16_t count;
};

__attribute__((noinline)) void emit(out_state* o, char c)
{
    o->sink->put(o->sink, c);
    ++o->count;
}

__attribute__((noinline)) void pad(out_state* o, int16_t n, char c)
{
    while (n-- > 0) emit(o, c);
}

// vformat's parts, each inlined into it, as one function's code.  They take
// the argument list by reference (Args: va_list as vformat's parameter has
// it, a pointer on some hosts), each taking the next arguments in turn.

// One conversion's form: its flags, width, precision and length ("%-08.3lx").
struct conv_form {
    bool left, zero;
    int16_t width, prec;  // prec -1: none
    uint8_t longs;        // the count of 'l's
};

// The form after a '%', up to the conversion character; fmt is left on it.
template <typename Args>
inline __attribute__((always_inline)) conv_form parse_form(const char*& fmt, Args& ap)
{
    conv_form form{false, false, 0, -1, 0};
    for (;; ++fmt) {
        if (*fmt == '-') form.left = true;
        else if (*fmt == '0') form.zero = true;
        else break;
    }
    if (*fmt == '*') {
        ++fmt;
        form.width = int16_t(va_arg(ap, int));
        if (form.width < 0) { form.left = true; form.width = int16_t(-form.width); }
    }
    while (*fmt >= '0' && *fmt <= '9') form.width = int16_t(form.width * 10 + (*fmt++ - '0'));
    if (*fmt == '.') {
        ++fmt;
        form.prec = 0;
        if (*fmt == '*') { ++fmt; form.prec = int16_t(va_arg(ap, int)); }
        while (*fmt >= '0' && *fmt <= '9') form.prec = int16_t(form.prec * 10 + (*fmt++ - '0'));
    }
    while (*fmt == 'l') { ++form.longs; ++fmt; }
    return form;
}

// The field: text padded to width, left or right, with blanks, or for a
// number under the '0' flag with zeros after the sign.
inline __attribute__((always_inline)) void put_field(out_state* o, const char* text, int16_t len, int16_t width, bool left,
                                                     bool zero, bool numeric, bool negative)
{
    int16_t fill = int16_t(width - len - (negative ? 1 : 0));
    bool zero_fill = zero && numeric && !left;
    if (!left && !zero_fill) pad(o, fill, ' ');
    if (negative) emit(o, '-');
    if (zero_fill) pad(o, fill, '0');
    for (int16_t i = 0; i < len; ++i) emit(o, text[i]);
    if (left) pad(o, fill, ' ');
}

}  // namespace

char* fmt_digits(uint64_t v, uint32_t base, bool lower, char* end)
{
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    do {
        uint32_t r;
        v = udiv64(v, base, &r);
        *--end = digits[r];
    } while (v);
    return end;
}

namespace {

// What a conversion puts between its padding: its characters, and whether it
// is a number (zero-padded under '0') with a minus sign before them.
struct conv_text {
    const char* text;
    int16_t len;
    bool negative, numeric;
};

// The text of conversion c of the next argument (tmp: room for its digits).
template <typename Args>
inline __attribute__((always_inline)) conv_text convert(char c, uint8_t longs, int16_t prec, Args& ap, char (&tmp)[22])
{
    const char* text = tmp;
    int16_t len = 1;
    bool negative = false, numeric = false;
    uint32_t base = 16;
    switch (c) {
    case 's':
        text = va_arg(ap, const char*);
        for (len = 0; text[len] && (prec < 0 || len < prec); ++len) {}
        break;
    case 'c':
        tmp[0] = char(va_arg(ap, int));
        break;
    case 'd':
    case 'i':
    case 'u':
        base = 10;
        [[fallthrough]];
    case 'x':
    case 'X': {
        uint64_t v;
        if (longs >= 2) v = va_arg(ap, unsigned long long);
        else if (longs) v = va_arg(ap, unsigned long);
        else v = va_arg(ap, unsigned);
        if (c == 'd' || c == 'i') {
            if (longs < 2) v = uint64_t(int64_t(int32_t(uint32_t(v))));
            if (int64_t(v) < 0) { negative = true; v = 0 - v; }
        }
        text = fmt_digits(v, base, c == 'x', tmp + sizeof tmp);
        len = int16_t(tmp + sizeof tmp - text);
        numeric = true;
        break;
    }
    case '%':
        tmp[0] = c;
        break;
    default:  // an unknown conversion is shown as written
        tmp[0] = '%';
        tmp[1] = c;
        len = 2;
        break;
    }
    return {text, len, negative, numeric};
}

}  // namespace

int vformat(fmt_sink* sink, const char* fmt, va_list ap)
{
    out_state o{sink, 0};
    for (;;) {
        char c = *fmt++;
        if (!c) break;
        if (c != '%') {
            emit(&o, c);
            continue;
        }
        conv_form form = parse_form(fmt, ap);
        c = *fmt;
        if (!c) break;
        ++fmt;
        char tmp[22];
        conv_text t = convert(c, form.longs, form.prec, ap, tmp);
        put_field(&o, t.text, t.len, form.width, form.left, form.zero, t.numeric, t.negative);
    }
    return o.count;
}

namespace {
struct buf_sink : fmt_sink {
    char* buf;
    int size;
    int n;
};
void buf_put(fmt_sink* s, char c)
{
    buf_sink* b = static_cast<buf_sink*>(s);
    if (b->n + 1 < b->size) b->buf[b->n] = c;
    ++b->n;
}
}  // namespace

int snformat(char* buf, int size, const char* fmt, ...)
{
    buf_sink s;
    s.put = buf_put;
    s.buf = buf;
    s.size = size;
    s.n = 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(&s, fmt, ap);
    va_end(ap);
    if (size > 0) buf[s.n < size ? s.n : size - 1] = 0;
    return n;
}

namespace {
const char kHexDigits[] = "0123456789ABCDEF";
}

char* hex_field(char* out, uint16_t v, uint8_t width)
{
    char* end = out + width;
#ifdef RT_DOS
    // From the last digit back, at 16-bit width (no prefix in the loop):
    // the low nibble through XLAT, a shift, LOOP.
    char* p = end;
    uint16_t n = width;
    asm volatile("jcxz 2f\n"
        "1:\tmovb %b[v], %%al\n\t"
        "andb $15, %%al\n\t"
        "xlatb\n\t"
        "decw %w[p]\n\t"
        "movb %%al, (%w[p])\n\t"
        "shrw $4, %w[v]\n\t"
        "loopw 1b\n"
        "2:"
        : [v] "+d"(v), [p] "+D"(p), "+c"(n)
        : "b"(kHexDigits)
        : "eax", "memory", "cc");
#else
    for (char* p = end; p != out; v = uint16_t(v >> 4)) *--p = kHexDigits[v & 15];
#endif
    return end;
}

char* dec_field(char* out, uint16_t v)
{
    char digits[5];
    uint8_t i = sizeof digits;
    do {
        uint16_t r;
#ifdef RT_DOS
        // One 16-bit DIV a digit (quotient AX, remainder DX), where C++
        // would divide at the width of int, 32 bits.
        asm("divw %w3" : "=a"(v), "=d"(r) : "0"(v), "rm"(uint16_t(10)), "1"(uint16_t(0)) : "cc");
#else
        r = uint16_t(v % 10u);
        v = uint16_t(v / 10u);
#endif
        digits[--i] = char('0' + r);
    } while (v);
    while (i < sizeof digits) *out++ = digits[i++];
    return out;
}

char* text_field(char* out, const char* s)
{
    while (*s) *out++ = *s++;
    return out;
}

char* fill_field(char* out, char c, uint8_t n)
{
    while (n--) *out++ = c;
    return out;
}
