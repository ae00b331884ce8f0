#pragma once

#include <cstddef>

// The process's heap and the system's memory. A screen's picture, or a
// painting of it, is many megabytes (33 MB at 4K); freed, such a block is
// worth giving back at once rather than keeping for a next capture that may
// be far off. The allocator keeps freed blocks in its arenas (one per thread
// that allocates, about thirty in the application) and, once a block larger
// than its mapping threshold is freed, raises that threshold to the block's
// size, so the next screen-sized blocks come from the arenas too and stay
// there when freed.
namespace os::heap {

// The size from which a block is a mapping of its own (1 MiB).
inline constexpr std::size_t kOwnMappingSize = std::size_t{1} << 20;

// From now on every block of kOwnMappingSize or more is a mapping of its own,
// given back to the system as it is freed, and the threshold stays where it
// is. main() calls it first, before any thread starts.
void mapLargeBlocksOnTheirOwn();

// Gives back to the system the pages that no block uses in any arena, freed
// blocks in the middle of an arena included. For an application going idle:
// it takes each arena's lock in turn and walks its free blocks (a few
// milliseconds).
void giveBackFreePages();

} // namespace os::heap
