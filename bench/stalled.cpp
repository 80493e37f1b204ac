// Memory held by downloads whose clients stop reading: each asks a backend for a large stream
// through an HTTP rule and reads none of it. Prints the gateway's resident size and the pipes it
// holds (count and bytes waiting in them: kernel memory that no resident size shows), idle and
// stalled.
//   stalled [downloads=2000] [gateway binary, default the one built here]
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_rig.h"
#include "load_peer.h"

using namespace zgw::load;
using namespace std::chrono_literals;

namespace {

constexpr int kHttp = 3;
constexpr std::uint64_t kStreamBytes = 64ull << 20;

struct Pipes {
  std::size_t count = 0;
  std::size_t bytesHeld = 0;
};

// Each pipe of `pid` opened once more through /proc, to ask how much waits in it.
Pipes pipesOf(int pid) {
  Pipes pipes;
  std::set<std::string> seen;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!target.starts_with("pipe:") || !seen.insert(target).second) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int waiting = 0;
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0) pipes.bytesHeld += waiting;
    if (fd >= 0) ::close(fd);
    ++pipes.count;
  }
  return pipes;
}

int stalledDownload(unsigned short port, std::uint64_t id) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::uint8_t request[17] = {static_cast<std::uint8_t>(Mode::stream)};
  putLe64(request + 1, id);
  putLe64(request + 9, kStreamBytes);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void print(const char* when, int pid) {
  const ProcessFootprint now = footprint(pid);
  const Pipes pipes = pipesOf(pid);
  std::printf("%-8s rss %7zu KiB  fds %5zu  pipes %4zu  bytes in pipes %7zu KiB\n", when,
              now.rssKiB, now.fds, pipes.count, pipes.bytesHeld / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t downloads = argc > 1 ? std::stoul(argv[1]) : 2000;
  zgw::test::GatewayOptions options;
  if (argc > 2) options.binary = argv[2];
  if (!raiseFileLimit(4 * downloads + 1024)) {
    std::fprintf(stderr, "stalled: cannot raise the descriptor limit\n");
    return 1;
  }
  BackendFarm backends(1, true);
  GatewayRig gateway(options);
  const unsigned short port = gateway.addRule(kHttp, backends.addresses());
  print("idle", gateway.pid());

  std::vector<int> clients;
  for (std::size_t i = 0; i < downloads; ++i) {
    const int fd = stalledDownload(port, i);
    if (fd < 0) break;
    clients.push_back(fd);
  }
  // Every client has data waiting once its download has reached it; then the bursts settle.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (const int fd : clients) {
    pollfd arrived{fd, POLLIN, 0};
    while (::poll(&arrived, 1, 100) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
  }
  std::this_thread::sleep_for(3s);
  std::printf("%zu stalled downloads\n", clients.size());
  print("stalled", gateway.pid());
  for (const int fd : clients) ::close(fd);
  std::this_thread::sleep_for(2s);
  print("after", gateway.pid());
  return 0;
}
