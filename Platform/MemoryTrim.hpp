#pragma once

// Handing memory that was freed back to the system, a moment later and on a thread of its own.
// Trimming walks the whole heap, which after a large capture takes from a few hundred
// milliseconds to seconds: the thread that let go of the memory (often the host's own, releasing
// a document) must not wait for it. Several releases close together cost one trim.

namespace netloom::platform {

// Trims the heap about half a second from now, unless a trim is already due by then. Costs the
// caller a lock and, once per process, starting the trimming thread; when no thread can be
// started, trims at once.
void trimFreedMemorySoon();

}  // namespace netloom::platform
