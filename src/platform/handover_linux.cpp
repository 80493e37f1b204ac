/*
 * Starts the successor process of a reload and passes messages with descriptors between the two.
 * The parent makes a socket pair, forks, and names the child's end in an environment variable,
 * from which the child takes it up as its own channel. Both then use the same send and receive
 * calls, with one channel object owning each end. The parent drops its copy of the child's end, so
 * a child that exits, even because the exec failed, shows up as end of file once what it sent has
 * been read.
 */
#include "platform/handover.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace zgw {
namespace {

constexpr char kChannelVariable[] = "ZGW_HANDOVER_FD";
// The size of the receive buffer. Sending does not check it, but the receiver refuses a longer
// text as a whole.
constexpr std::size_t kMaxText = 256 * 1024;
constexpr std::chrono::seconds kSendLimit{10};

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Marks every descriptor from 3 on close-on-exec except `keep`, which it clears the mark of.
// Async-signal-safe, for the child between fork and exec.
void keepOnlyAcrossExec(int keep, int limit) {
  // Takes an inclusive range. With `keep` 7 the calls cover 3 to 6 and 8 upwards; with `keep` 3
  // the first range is 3 to 2, which is empty. Where close_range or its flag is unavailable, the
  // loop marks descriptors one by one below `limit`, skipping numbers that are not open.
  const auto mark = [limit](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) {
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  };
  mark(3, static_cast<unsigned>(keep) - 1);
  mark(static_cast<unsigned>(keep) + 1, ~0U);
  const int flags = ::fcntl(keep, F_GETFD);
  if (flags < 0 || ::fcntl(keep, F_SETFD, flags & ~FD_CLOEXEC) != 0) ::_exit(127);
}

}  // namespace

HandoverChannel::~HandoverChannel() {
  close();
}

HandoverChannel::HandoverChannel(HandoverChannel&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

HandoverChannel& HandoverChannel::operator=(HandoverChannel&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HandoverChannel::close() {
  // The member becomes -1 before the descriptor is closed, so a second close, or the destructor
  // after it, does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code HandoverChannel::send(std::string_view text, const std::vector<int>& fds) {
  if (fds.size() > kMaxFds) return std::make_error_code(std::errc::argument_list_too_long);
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  // A peer that stops reading must not hold this process up for good.
  const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
  for (;;) {
    // MSG_DONTWAIT leaves the waiting to the poll below, which the deadline bounds; a full queue
    // gives EAGAIN and another try. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead
    // of a SIGPIPE that could end the process.
    if (::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return lastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
    pollfd room{fd_, POLLOUT, 0};
    (void)::poll(&room, 1, static_cast<int>(left.count()));
  }
}

std::error_code HandoverChannel::receive(HandoverMessage& out, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // The time left is clamped to zero because a negative timeout would make poll wait forever. A
    // zero timeout still finds a message that is already queued.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return lastError();
    if (polled == 0) return std::make_error_code(std::errc::timed_out);
    break;
  }
  out.text.assign(kMaxText, '\0');
  iovec part{out.text.data(), out.text.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kMaxFds));
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got;
  do {
    got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return lastError();
  out.fds.clear();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The header's length includes the header itself. On a 64-bit system CMSG_LEN(0) is 16, so a
    // length of 24 leaves 8 bytes, which is two descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const std::size_t at = out.fds.size();
    out.fds.resize(at + count);
    std::memcpy(out.fds.data() + at, CMSG_DATA(header), count * sizeof(int));
  }
  // Descriptors cut off for want of room, or a text cut short, would leave the state partial.
  if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) {
    // The kernel has already installed the descriptors that did fit, so they would leak if the
    // message were just dropped.
    for (const int fd : out.fds) ::close(fd);
    out.fds.clear();
    return std::make_error_code(std::errc::message_size);
  }
  // Zero bytes mean the peer's end is closed, so an empty text without descriptors cannot serve as
  // a message: it would read as end of file.
  if (got == 0 && out.fds.empty()) return std::make_error_code(std::errc::broken_pipe);
  out.text.resize(static_cast<std::size_t>(got));
  return {};
}

// The kernel records these credentials when the socket pair is made, so they are those of the
// process that made it. A failed query counts as a different user.
bool HandoverChannel::peerIsSameUser() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

pid_t spawnWithChannel(const std::string& program, const std::vector<std::string>& args,
                       HandoverChannel& parent, std::error_code& ec) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    ec = lastError();
    return -1;
  }
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  const std::string variable = std::string(kChannelVariable) + "=" + std::to_string(ends[1]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Leaves out an inherited entry of the same name, as a lookup in the child could find the old
    // one first.
    if (std::string_view(*entry).starts_with(std::string(kChannelVariable) + "=")) continue;
    envp.push_back(*entry);
  }
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  rlimit files{};
  // Bounds only the one-by-one marking of descriptors in the child, which has no use for an
  // unlimited value.
  const int limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(files.rlim_cur)
                        : 65536;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  // Blocked across the fork so that no handler of this process can run in the child before its
  // dispositions are reset. The child unblocks only after that reset; the parent gets its former
  // mask back below.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child starts with no signal blocked or ignored by this process's threads.
    for (int signal = 1; signal < NSIG; ++signal) {
      // An exec resets handlers by itself but keeps ignored signals ignored, hence the explicit
      // default for each. SIGKILL and SIGSTOP cannot be changed.
      if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Sockets made without close-on-exec (the I/O library's) must not live on in the new
    // process: a control connection nobody reads, a listener that keeps its port.
    keepOnlyAcrossExec(ends[1], limit);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved at once, as the calls before the check of `pid` may change errno.
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    ec = {error, std::generic_category()};
    return -1;
  }
  parent = HandoverChannel(ends[0]);
  return pid;
}

HandoverChannel inheritedChannel() {
  const char* value = std::getenv(kChannelVariable);
  if (value == nullptr) return HandoverChannel();
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  ::unsetenv(kChannelVariable);
  // Accepts only a whole decimal number that names an open descriptor: "12" passes if 12 is open,
  // while "12x", "-1" and a closed number give a closed channel.
  if (end == value || *end != '\0' || fd < 0 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
    return HandoverChannel();
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return HandoverChannel(static_cast<int>(fd));
}

int reapChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A child ended by SIGKILL (9) gives 137, one that called exit(3) gives 3. As the wait does
    // not block, a timeout of zero makes exactly one check.
    if (done == pid) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (done < 0) return 0;  // not ours, or reaped already
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string programFile() {
  // Read once, on the first call, and kept for later ones. If the link cannot be read, the path
  // stays empty.
  static const std::string path = [] {
    std::string text(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // A file replaced since the start is shown with this mark; the path itself is still good.
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return text;
  }();
  return path;
}

}  // namespace zgw
