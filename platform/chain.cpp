/*
 * Finds a device by stepping the chain walk and comparing a near copy of each header's name.
 */
#include "platform/chain.h"

#include "runtime/str.h"

far_ptr chain_find(far_ptr first, const char* name, uint16_t bound, uint32_t* visited)
{
    chain_walk w;
    chain_begin(&w, first, bound, visited);
    while (chain_next(&w)) {
        char n[8];
        far_copy_in(n, far_add(w.cur, uint16_t(offsetof(device_header, name))), sizeof n);
        // A full 8-byte name leaves n unterminated, so the count keeps the compare inside it.
        if (strncmp(n, name, 8) == 0) return w.cur;
    }
    return make_far(kChainEndSegment, 0);
}
