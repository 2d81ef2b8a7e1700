#pragma once

#include <cstddef>

namespace network {

/// Grows this process's descriptor table now to hold at least `descriptors`
/// entries (at most the soft RLIMIT_NOFILE), by duplicating `open_descriptor`
/// onto a high number and closing the copy; the table keeps its size. The
/// kernel grows the table by doubling, and in a process with several threads
/// each doubling waits for a grace period of the whole machine, which stalls
/// the accept that crossed it for milliseconds; grown ahead, no accept waits.
/// Best effort: false (nothing changed) when the duplicate cannot be made.
bool reserve_descriptors(int open_descriptor, std::size_t descriptors);

}  // namespace network
