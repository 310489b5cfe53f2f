#include "runtime/out.h"
#include "runtime/dos.h"
#include "runtime/fmt.h"

namespace {

constexpr uint16_t kBufSize = 128;
char out_buf[kBufSize];
uint16_t out_len;
bool out_error;

// True when DOS took all n bytes.
bool write_all(uint16_t handle, const char* p, uint16_t n) { return dos_write(handle, p, n) == int32_t(n); }

// One byte to standard error.
[[gnu::noinline]] void err_byte(const char* p) { write_all(2, p, 1); }

void put_byte(char c)
{
    if (out_len == kBufSize) out_flush();
    out_buf[out_len++] = c;
}

void put_text(fmt_sink*, char c)
{
    if (c == '\n') put_byte('\r');
    put_byte(c);
}

}  // namespace

void out_flush()
{
    if (out_len && !write_all(1, out_buf, out_len)) out_error = true;
    out_len = 0;
}

bool out_failed() { return out_error; }

int printf(const char* fmt, ...)
{
    fmt_sink s{put_text};
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(&s, fmt, ap);
    va_end(ap);
    return n;
}

void out_puts(const char* s)
{
    for (; *s; ++s) put_text(nullptr, *s);
}

void out_putc(char c) { put_text(nullptr, c); }

void out_unsigned(uint64_t v)
{
    char buf[21];
    buf[20] = 0;
    out_puts(fmt_digits(v, 10, false, buf + 20));
}

void err_puts(const char* s)
{
    for (const char* p = s; *p; ++p) {
        if (*p == '\n') err_byte("\r");
        err_byte(p);
    }
}
