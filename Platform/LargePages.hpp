#pragma once

// Large pages for a large block that is about to be filled. Each 4 KiB page of fresh memory
// costs a fault when first touched, and on a virtual machine a costly one; a block of hundreds
// of megabytes filled on one thread spends most of its time there. With the advice the kernel
// backs it with 2 MiB pages where it can: a few hundred faults instead of tens of thousands.

#include <cstddef>
#include <functional>

namespace netloom::platform {

// Advises the 2 MiB-aligned part of [begin, begin + bytes); a smaller block, or a kernel
// without transparent huge pages, is left as it is. The memory's contents are unchanged.
void adviseLargePages(const void* begin, std::size_t bytes);

// Runs fill(0) ... fill(parts - 1) side by side: part 0 on the calling thread, the others on
// threads of their own (on the calling thread when none can be started). Returns when all are
// done. Clearing and filling fresh pages, most of the cost of filling a large block, goes several
// times as fast this way.
void fillSideBySide(std::size_t parts, const std::function<void(std::size_t part)>& fill);

// Faults the pages of [begin, begin + bytes) in from several threads at once, before one thread
// fills the block: clearing fresh pages is most of the cost of filling a new block, and on a
// virtual machine it goes several times as fast side by side. The contents are unchanged (fresh
// memory stays zero). Blocks under `fromBytes` and kernels without the call are left alone.
void populateSideBySide(void* begin, std::size_t bytes, std::size_t fromBytes = std::size_t{32} << 20);

}  // namespace netloom::platform
