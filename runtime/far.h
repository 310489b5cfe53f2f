// Far memory access (segment:offset).  This is the one place that touches
// segment registers: each accessor loads FS and accesses memory in the same
// asm statement, with a memory operand, so the compiler cannot move the
// access away from the segment load.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct far_ptr {
    uint16_t off;
    uint16_t seg;
};
static_assert(sizeof(far_ptr) == 4, "far pointer is offset word, segment word");

inline far_ptr make_far(uint16_t seg, uint16_t off) { return far_ptr{off, seg}; }
inline far_ptr far_add(far_ptr p, uint16_t n) { return far_ptr{uint16_t(p.off + n), p.seg}; }
inline uint32_t far_linear(far_ptr p) { return uint32_t(p.seg) * 16u + p.off; }

// Offsets are real addresses in another segment, not objects of ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#define RT_FARMEM(T, off) (*(volatile T*)(uintptr_t)(uint16_t)(off))

template <typename T>
inline T far_read(far_ptr p)
{
    T v;
    if constexpr (sizeof(T) == 1)
        asm volatile("movw %w1, %%fs\n\tmovb %%fs:%2, %0" : "=q"(v) : "rm"(p.seg), "m"(RT_FARMEM(T, p.off)));
    else if constexpr (sizeof(T) == 2)
        asm volatile("movw %w1, %%fs\n\tmovw %%fs:%2, %0" : "=r"(v) : "rm"(p.seg), "m"(RT_FARMEM(T, p.off)));
    else if constexpr (sizeof(T) == 4)
        asm volatile("movw %w1, %%fs\n\tmovl %%fs:%2, %0" : "=r"(v) : "rm"(p.seg), "m"(RT_FARMEM(T, p.off)));
    else
        static_assert(sizeof(T) == 0, "far_read: unsupported width");
    return v;
}

template <typename T>
inline void far_write(far_ptr p, T v)
{
    if constexpr (sizeof(T) == 1)
        asm volatile("movw %w1, %%fs\n\tmovb %2, %%fs:%0" : "=m"(RT_FARMEM(T, p.off)) : "rm"(p.seg), "qi"(v));
    else if constexpr (sizeof(T) == 2)
        asm volatile("movw %w1, %%fs\n\tmovw %2, %%fs:%0" : "=m"(RT_FARMEM(T, p.off)) : "rm"(p.seg), "ri"(v));
    else if constexpr (sizeof(T) == 4)
        asm volatile("movw %w1, %%fs\n\tmovl %2, %%fs:%0" : "=m"(RT_FARMEM(T, p.off)) : "rm"(p.seg), "ri"(v));
    else
        static_assert(sizeof(T) == 0, "far_write: unsupported width");
}

inline uint8_t peekb(far_ptr p) { return far_read<uint8_t>(p); }
inline uint16_t peekw(far_ptr p) { return far_read<uint16_t>(p); }
inline uint32_t peekl(far_ptr p) { return far_read<uint32_t>(p); }
inline void pokeb(far_ptr p, uint8_t v) { far_write<uint8_t>(p, v); }
inline void pokew(far_ptr p, uint16_t v) { far_write<uint16_t>(p, v); }

// Read a far pointer stored in memory (offset word, then segment word).
inline far_ptr peek_far(far_ptr p) { return far_ptr{peekw(p), peekw(far_add(p, 2))}; }

// Fields of a record in far memory, read at the width of the field's type:
// a byte field as a byte, a word field as a word, and a table (an array)
// not at all, only an entry of it.  The width is never chosen by hand.
//   FAR_TYPE(record, member)      the member's type
//   FAR_FIELD(p, record, member)  the field of the record at p
#define FAR_TYPE(record, member) __typeof__(((record*)nullptr)->member)
#define FAR_FIELD(p, record, member) far_read<FAR_TYPE(record, member)>(far_add((p), uint16_t(offsetof(record, member))))

// A field read through a program's own out-of-line readers of one record
// (one call each, where the inline read would be longer): the byte reader or
// the word reader, as the field's type says.
template <typename T>
inline T field_read(uint8_t (*byte)(uint16_t), uint16_t (*word)(uint16_t), uint16_t offset)
{
    if constexpr (sizeof(T) == 1)
        return T(byte(offset));
    else if constexpr (sizeof(T) == 2)
        return T(word(offset));
    else
        static_assert(sizeof(T) == 0, "field_read: a field of one byte or one word");
}

// Block copies between far memory and our segment, byte by byte in
// ascending order (REP MOVSB: from FS:SI, or to ES:DI with ES put back to
// our segment, DS, afterwards).
inline void far_copy_in(void* dst, far_ptr src, uint16_t n)
{
    uint16_t si = src.off;
    asm volatile("movw %w[seg], %%fs\n\t"
                 "rep movsb %%fs:(%%si), %%es:(%%di)"
                 : "+S"(si), "+D"(dst), "+c"(n)
                 : [seg] "rm"(src.seg)
                 : "memory");
}
inline void far_copy_out(far_ptr dst, const void* src, uint16_t n)
{
    uint16_t di = dst.off, t;
    asm volatile("movw %w[seg], %%es\n\t"
                 "rep movsb\n\t"
                 "movw %%ds, %w[t]\n\t"
                 "movw %w[t], %%es"
                 : "+S"(src), "+D"(di), "+c"(n), [t] "=&r"(t)
                 : [seg] "rm"(dst.seg)
                 : "memory");
}

// A run of reads in one segment (a capture with interrupts masked):
// far_load_fs loads FS once, then fs_read reads through it at offsets given
// as plain numbers.  No other far access may come between.
inline void far_load_fs(uint16_t seg) { asm volatile("movw %w0, %%fs" : : "rm"(seg) : "memory"); }

template <typename T>
inline T fs_read(uintptr_t off)
{
    T v;
    if constexpr (sizeof(T) == 1)
        asm volatile("movb %%fs:%1, %0" : "=q"(v) : "m"(*(volatile T*)off));
    else if constexpr (sizeof(T) == 2 || sizeof(T) == 4)
        asm volatile("mov %%fs:%1, %0" : "=r"(v) : "m"(*(volatile T*)off));
    else
        static_assert(sizeof(T) == 0, "fs_read: unsupported width");
    return v;
}

// A write through FS (loaded by far_load_fs) at an offset given as a plain
// number, in order with the fs_read calls around it.
template <typename T>
inline void fs_write(uintptr_t off, T v)
{
    if constexpr (sizeof(T) == 1)
        asm volatile("movb %1, %%fs:%0" : "=m"(*(volatile T*)off) : "qi"(v));
    else if constexpr (sizeof(T) == 2)
        asm volatile("movw %1, %%fs:%0" : "=m"(*(volatile T*)off) : "ri"(v));
    else
        static_assert(sizeof(T) == 0, "fs_write: unsupported width");
}

// The backward walk of a ring buffer, through FS (loaded by far_load_fs):
// count bytes (none for 0) from just before position at, stepping back and
// wrapping from the ring's start to its last byte, stored backwards ending
// just before out.  The ring's start (the word at fs:q) is read anew for
// every byte, its size (the word at fs:q + 2) at every wrap.
inline void fs_walk_back(uint16_t q, uint16_t at, uint8_t* out, uint16_t count)
{
    uint16_t start;
    asm volatile("jcxz 3f\n"
                 "1:\tmovw %%fs:(%[q]), %[start]\n\t"
                 "cmpw %[start], %[at]\n\t"
                 "ja 2f\n\t"
                 "movw %%fs:2(%[q]), %[at]\n\t"
                 "addw %[start], %[at]\n"
                 "2:\tdecw %[at]\n\t"
                 "movb %%fs:(%[at]), %%al\n\t"
                 "decw %w[out]\n\t"
                 "movb %%al, (%w[out])\n\t"
                 "loopw 1b\n"
                 "3:"
                 : [at] "+S"(at), [out] "+D"(out), "+c"(count), [start] "=&d"(start)
                 : [q] "b"(q)
                 : "eax", "memory", "cc");
}

// Test-and-set of a lock byte, indivisible on the one processor: with
// interrupts masked, a byte found 0 is set to FFh.  True when this call took
// it (it was 0).  The masked span holds the test, the branch, the store and
// the unmasking; interrupts are enabled afterwards in either case.
inline bool far_test_and_set(far_ptr p)
{
    bool taken;
    asm volatile("movw %w[seg], %%fs\n\t"
                 "cli\n\t"
                 "cmpb $0, %%fs:%[m]\n\t"
                 "jne 1f\n\t"
                 "movb $0xFF, %%fs:%[m]\n"
                 "1:\tsti"
                 : "=@ccz"(taken), [m] "+m"(RT_FARMEM(uint8_t, p.off))
                 : [seg] "rm"(p.seg)
                 : "memory");
    return taken;
}

// A queue sample in one masked span: FS holds the board window's segment,
// GS the driver data's.  With interrupts masked it reads, in this order, the
// 32-bit head-and-tail pair at fs:q + 4 (input queue), the bytes at
// gs:d + lr and gs:d + chan + iw, the pair at fs:q + 12 (output queue), and
// the bytes at gs:d + lw and gs:d + chan + ow, then unmasks.  The span holds
// the six reads and the unmasking, nothing else.
struct far_sample {
    uint32_t in, out;          // head | tail << 16 of the two queues
    uint16_t in_bytes, out_bytes;  // last | wait << 8
};

// Seven general registers in one statement: it builds only where the
// frame pointer is free for it (-fomit-frame-pointer, cmake/dos.cmake).
template <uint16_t lr, uint16_t iw, uint16_t lw, uint16_t ow>
inline far_sample far_read_sample(uint16_t fs, uint32_t q, uint16_t gs, uint32_t d, uint32_t chan)
{
    far_sample s;
    asm volatile("movw %w[fs], %%fs\n\t"
                 "movw %w[gs], %%gs\n\t"
                 "cli\n\t"
                 "movl %%fs:4(%[q]), %[in]\n\t"
                 "movb %%gs:%c[lr](%[d]), %b[ib]\n\t"
                 "movb %%gs:%c[iw](%[d],%[chan]), %h[ib]\n\t"
                 "movl %%fs:12(%[q]), %[out]\n\t"
                 "movb %%gs:%c[lw](%[d]), %b[ob]\n\t"
                 "movb %%gs:%c[ow](%[d],%[chan]), %h[ob]\n\t"
                 "sti"
                 : [in] "=&r"(s.in), [out] "=&r"(s.out), [ib] "=&Q"(s.in_bytes), [ob] "=&Q"(s.out_bytes)
                 : [fs] "rm"(fs), [gs] "rm"(gs), [q] "r"(q), [d] "r"(d), [chan] "r"(chan), [lr] "i"(lr),
                   [iw] "i"(iw), [lw] "i"(lw), [ow] "i"(ow)
                 : "memory");
    return s;
}

#undef RT_FARMEM
#pragma GCC diagnostic pop
