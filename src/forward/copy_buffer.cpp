/*
 * Keeps a small stock of mapped copy buffers per thread, needing no lock; a buffer returns to the
 * stock of the thread that calls giveBack.
 */
#include "forward/copy_buffer.h"

#include <sys/mman.h>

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
  ::munmap(pages, kCopyBufferSize);
}

CopyBuffer lendBuffer() {
  auto& spares = spareBuffers();
  if (spares.empty()) {
    void* pages = ::mmap(nullptr, kCopyBufferSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null, so it is turned into an empty buffer, which the caller has to check
    // for.
    return CopyBuffer(pages == MAP_FAILED ? nullptr : static_cast<char*>(pages));
  }
  CopyBuffer buffer = std::move(spares.back());
  spares.pop_back();
  return buffer;
}

void giveBack(CopyBuffer buffer) {
  auto& spares = spareBuffers();
  // With four spares held, the buffer stays in the parameter and is unmapped with it.
  if (spares.size() < kPooledPerThread) spares.push_back(std::move(buffer));
}

}  // namespace zgw
