/*
 * Recycles mapped copy buffers through a small per-thread stack, so a burst that finds a spare
 * there needs no new mapping.
 */
#include "forward/relay/copy_buffer.h"
#include "net/injected_faults.h"
#include "platform/system.h"

#include <utility>
#include <vector>

namespace zgw {
namespace {

constexpr std::size_t kPooledPerThread = 4;

// Copy buffers are lent per burst, so that an idle relay holds none.
std::vector<CopyBuffer>& spareBuffers() {
  thread_local std::vector<CopyBuffer> spares;
  return spares;
}

}  // namespace

void UnmapCopyBuffer::operator()(char* pages) const {
  unmapPages(pages, kCopyBufferSize);
}

CopyBuffer lendBuffer() {
  if (injected(injectedFaults.copyBuffers)) return CopyBuffer();
  auto& spares = spareBuffers();
  if (spares.empty()) return CopyBuffer(mapPages(kCopyBufferSize));
  CopyBuffer buffer = std::move(spares.back());
  spares.pop_back();
  return buffer;
}

void giveBack(CopyBuffer buffer) {
  auto& spares = spareBuffers();
  // With four spares kept, 256 KiB for the thread, a fifth buffer is not moved from, and the
  // parameter's destructor unmaps it.
  if (spares.size() < kPooledPerThread) spares.push_back(std::move(buffer));
}

}  // namespace zgw
