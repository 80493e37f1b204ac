#pragma once

#include <cstddef>
#include <memory>

namespace zgw {

/// The size of a copy buffer, lent to a relay for one burst.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

/// Copy buffers are pages mapped for them alone rather than heap blocks: one given back returns
/// to the system at once, so what thousands of stalled transfers held does not stay with the heap,
/// scattered among small blocks, once they end.
struct UnmapCopyBuffer {
  void operator()(char* pages) const;
};
using CopyBuffer = std::unique_ptr<char, UnmapCopyBuffer>;

/// A buffer of `kCopyBufferSize` bytes for one burst, from the calling thread's few spares or
/// freshly mapped; empty when the system has no memory to spare.
CopyBuffer lendBuffer();

/// Keeps `buffer` among the calling thread's spares, or unmaps it when they are enough. A buffer
/// may come back on another thread than the one that lent it.
void giveBack(CopyBuffer buffer);

}  // namespace zgw
