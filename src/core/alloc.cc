#include "core/alloc.h"

#include <malloc.h>

namespace wm {

void KeepWorkingMemory() {
  // A sweep pass over 10,000 files builds about 1.5 MiB of paths and stamps and frees them at its
  // end. With glibc's defaults the largest block is mapped and unmapped, and the top of the heap
  // trimmed, each pass: hundreds of page faults, which cost several microseconds each in a guest.
  // What stays mapped is bounded by these sizes per arena.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace wm
