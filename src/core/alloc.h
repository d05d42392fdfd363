#pragma once

namespace wm {
// For a long-running process whose work comes in passes: freed memory stays with the process for
// the next pass instead of going back to the kernel and faulting in again, page by page.
void KeepWorkingMemory();
}  // namespace wm
