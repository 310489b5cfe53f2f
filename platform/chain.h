// The walk of the device chain, from a first header along next_device, as
// every program of the suite makes it.  Each caller gives its own bound
// (more headers than any real chain has) and, if it wants the walk to stop
// at a header it has seen before, a visited list of that many entries.
#pragma once
#include <stdint.h>

#include "platform/sysdat.h"

// Why a walk ended.
enum chain_end : uint8_t {
    chain_end_mark = 0,   // a pointer with segment FFFFh (only the segment is tested)
    chain_end_bound = 1,  // more headers than the bound
    chain_end_loop = 2,   // back at a header seen before (only with a visited list)
};

struct chain_walk {
    far_ptr cur;         // the header the walk stands at (after chain_next returned true)
    uint16_t walked;     // headers passed so far
    uint16_t bound;
    uint32_t* visited;   // bound entries, or null: no loop check
    chain_end end;       // set once chain_next returned false
};

// The walk from first: bound headers at most, a loop check when visited
// is given.
inline void chain_begin(chain_walk* w, far_ptr first, uint16_t bound, uint32_t* visited)
{
    w->cur = first;
    w->walked = 0;
    w->bound = bound;
    w->visited = visited;
    w->end = chain_end_mark;
}

// Steps to the next header (cur); false when the walk has ended (end says
// why).  A header's next_device is read only when the walk goes on past it.
inline bool chain_next(chain_walk* w)
{
    far_ptr p = w->walked ? peek_far(far_add(w->cur, uint16_t(offsetof(device_header, next_device)))) : w->cur;
    chain_end end = chain_end_mark;
    if (p.seg == kChainEndSegment) goto ended;
    end = chain_end_bound;
    if (w->walked >= w->bound) goto ended;
    if (w->visited) {
        uint32_t at = far_linear(p);
        end = chain_end_loop;
        for (uint16_t i = 0; i < w->walked; ++i)
            if (w->visited[i] == at) goto ended;
        w->visited[w->walked] = at;
    }
    ++w->walked;
    w->cur = p;
    return true;
ended:
    w->end = end;
    return false;
}

// The first header of the chain from first whose 8-byte name equals name
// (at most 8 characters compared, as strncmp does); segment FFFFh when
// there is none before the walk ends.
far_ptr chain_find(far_ptr first, const char* name, uint16_t bound, uint32_t* visited);

// The first header of the multiuser system's chain: devhead of SYSDAT.
inline far_ptr chain_devhead(uint16_t sysdat_seg)
{
    return peek_far(make_far(sysdat_seg, uint16_t(offsetof(sysdat_struct, devhead))));
}
