// What one system call costs on this machine: the floor under the relay's CPU per connection,
// which takes about 25 of them (accept, socket, connect, reads, writes, epoll, close).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

void BM_NullSyscall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
}
BENCHMARK(BM_NullSyscall);

// A loopback pair: the read of an empty socket is what a speculative read that finds nothing
// costs.
class Pair {
 public:
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_); }
  ~Pair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int first() const { return fds_[0]; }
  int second() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

void BM_EmptyRead(benchmark::State& state) {
  Pair pair;
  char byte;
  for (auto _ : state) {
    if (::recv(pair.first(), &byte, 1, 0) >= 0 || errno != EAGAIN) {
      state.SkipWithError("the empty socket was readable");
      break;
    }
  }
}
BENCHMARK(BM_EmptyRead);

void BM_SocketOpenClose(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      state.SkipWithError("socket() failed");
      break;
    }
    ::close(fd);
  }
}
BENCHMARK(BM_SocketOpenClose);

}  // namespace
