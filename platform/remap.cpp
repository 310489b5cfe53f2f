/*
 * Borrows a 64 KB span of the program's memory for one callback by swapping its 16 page-table
 * entries.
 */
#include "platform/remap.h"

#include "platform/os.h"
#include "runtime/cpu.h"
#include "runtime/dos.h"

namespace {

constexpr uint16_t kRemapParagraphs = (69631 + 15) / 16;  // 64 KB plus 4095 bytes

}  // namespace

bool remap_capture(uint16_t ptbl_seg, far_ptr entries, remap_fn fn, void* ctx)
{
    uint16_t malloc_seg = dos_alloc(kRemapParagraphs);
    if (!malloc_seg) return false;
    // A DOS block starts at offset 0: its segment alone tells the 4 KB boundary.
    uint16_t paging_seg = (malloc_seg & 0xFF) ? uint16_t((malloc_seg & 0xFF00) + 0x100) : malloc_seg;
    // An entry takes 4 bytes and covers 100h paragraphs, hence the shift by 6: a block at 1234h
    // gives paging segment 1300h, page 13h, entry offset 4Ch.
    far_ptr entry_ptr = make_far(ptbl_seg, uint16_t(paging_seg >> 6));
    uint32_t save_entries[16];
    irq_disable();
    for (uint16_t i = 0; i < 64; i += 4) save_entries[i / 4] = peekl(far_add(entry_ptr, i));
    for (uint16_t i = 0; i < 64; i += 4) far_write<uint32_t>(far_add(entry_ptr, i), peekl(far_add(entries, i)));
    os_page_table_refresh();
    fn(paging_seg, ctx);
    for (uint16_t i = 0; i < 64; i += 4) far_write<uint32_t>(far_add(entry_ptr, i), save_entries[i / 4]);
    os_page_table_refresh();
    dos_free(malloc_seg);
    irq_enable();
    return true;
}
