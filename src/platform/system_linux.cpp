// The system layer on Linux: POSIX files and sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/system.h"

namespace zgw {

int ownFileFlags() {
  return O_CLOEXEC;
}

const char* nullDevice() {
  return "/dev/null";
}

int openPrivateFile(const std::string& path, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  // A file left behind with wider permissions, or a umask that took the owner's bits too.
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void keepOwner(int fd, const std::string& like) {
  struct stat old {};
  if (::stat(like.c_str(), &old) == 0) (void)!::fchown(fd, old.st_uid, old.st_gid);
}

bool syncFile(int fd) {
  return ::fsync(fd) == 0;
}

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool replaceFile(const std::string& source, const std::string& target) {
  return std::rename(source.c_str(), target.c_str()) == 0;
}

// Production proxies hold a descriptor per connection; the soft limit is often far below the hard.
char* mapPages(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
}

void unmapPages(char* pages, std::size_t size) {
  ::munmap(pages, size);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string platformText() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.machine;
}

std::vector<std::string> interfaceIPv4Addresses() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::vector<std::string> out;
  for (const ifaddrs* it = all; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const in_addr& address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    char text[INET_ADDRSTRLEN];
    if ((ntohl(address.s_addr) >> 24) == 127 ||
        ::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(all);
  return out;
}

std::string programPath(const std::string& argv0) {
  return argv0;
}

NativeSocket openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int duplicateSocket(NativeSocket socket) {
  return ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
}

void closeDescriptor(int fd) {
  ::close(fd);
}

std::error_code prepareListener(NativeSocket socket) {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      // A floating address (VRRP) comes to a standby only when it takes over; its listeners open
      // before that. The option covers IPv6 sockets as well.
      ::setsockopt(socket, IPPROTO_IP, IP_FREEBIND, &on, sizeof on) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace zgw
