#include "os/base/HeapGiveBack.h"

#include <malloc.h>

namespace os::heap {

void mapLargeBlocksOnTheirOwn()
{
    // Setting it also keeps the allocator from moving it (and the trim
    // threshold with it) when a mapped block is freed.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingSize));
}

void giveBackFreePages()
{
    ::malloc_trim(0);
}

} // namespace os::heap
