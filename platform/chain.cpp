#include "platform/chain.h"

#include "runtime/str.h"

void chain_begin(chain_walk* w, far_ptr first, uint16_t bound, uint32_t* visited)
{
    w->cur = first;
    w->walked = 0;
    w->bound = bound;
    w->visited = visited;
    w->end = chain_end_mark;
}

bool chain_next(chain_walk* w)
{
    far_ptr p = w->walked ? peek_far(far_add(w->cur, uint16_t(offsetof(device_header, next_device)))) : w->cur;
    if (p.seg == kChainEndSegment) {
        w->end = chain_end_mark;
        return false;
    }
    if (w->walked >= w->bound) {
        w->end = chain_end_bound;
        return false;
    }
    if (w->visited) {
        uint32_t at = far_linear(p);
        for (uint16_t i = 0; i < w->walked; ++i)
            if (w->visited[i] == at) {
                w->end = chain_end_loop;
                return false;
            }
        w->visited[w->walked] = at;
    }
    ++w->walked;
    w->cur = p;
    return true;
}

far_ptr chain_find(far_ptr first, const char* name, uint16_t bound, uint32_t* visited)
{
    chain_walk w;
    chain_begin(&w, first, bound, visited);
    while (chain_next(&w)) {
        char n[8];
        far_copy_in(n, far_add(w.cur, uint16_t(offsetof(device_header, name))), sizeof n);
        if (strncmp(n, name, 8) == 0) return w.cur;
    }
    return make_far(kChainEndSegment, 0);
}
