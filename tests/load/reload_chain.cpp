/*
 * Follows a gateway through successive reloads by reading its log and /proc, and checks that it
 * goes on serving meanwhile. A reload signals the current process, learns its successor's pid from
 * a new log line, then waits for the predecessor to let go. Independently, a background thread
 * sends one echo after another through the port and collects what fails.
 */
#include "reload_chain.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "backend_peer.h"
#include "load_peer.h"

namespace zgw::load {

using namespace std::chrono_literals;
using test::within;

namespace {

// The successor's pid must follow this text directly, since reload() both counts these lines and
// parses the number behind it.
constexpr std::string_view kServes = "[INFO] Reload: process ";

}  // namespace

bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The process name stands in parentheses and may itself contain ") ", so the last match counts:
  // in "81 (a) b) Z 1" the state is Z.
  const auto close = text.rfind(") ");
  return text.empty() || (close != std::string::npos && text[close + 2] == 'Z');
}

std::vector<std::string> linesWith(const test::GatewayProcess& gw, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : gw.logLines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

long countLines(const test::GatewayProcess& gw, std::string_view text) {
  return static_cast<long>(linesWith(gw, text).size());
}

bool holdsNothing(pid_t pid) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(entry.path().filename().string()) > 2) return false;
  }
  // A directory that cannot be opened, as when the process is gone, gives false, not "holds
  // nothing".
  return !ec;
}

ReloadChain::~ReloadChain() {
  for (const pid_t pid : started_) {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

bool ReloadChain::reload(std::chrono::seconds limit) {
  // Counted before the signal, so that a quick successor's line is not mistaken for an old one.
  const long before = countLines(gw_, kServes);
  ::kill(current_, SIGHUP);
  const auto deadline = within(limit);
  while (countLines(gw_, kServes) == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  std::string line;
  for (const std::string& l : gw_.logLines()) {
    if (l.find(kServes) != std::string::npos) line = l;
  }
  const pid_t next = std::stoi(line.substr(line.find(kServes) + kServes.size()));
  started_.push_back(next);
  const pid_t old = std::exchange(current_, next);
  // Shares the deadline with the wait above. A timeout here returns false with `current_` already
  // moved to the successor; a timeout above leaves it unchanged.
  while (old == gw_.pid() ? !holdsNothing(old) : !ended(old)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string probe(unsigned short port) {
  int fd = -1;
  try {
    fd = loopbackSocket(port);
  } catch (const std::system_error& e) {
    return e.what();
  }
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const char request[] = {static_cast<char>(Mode::echo), 'x'};
  char answer = 0;
  std::string failure;
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    failure = std::string("send: ") + std::strerror(errno);
  } else if (const ssize_t n = ::recv(fd, &answer, 1, 0); n != 1 || answer != 'x') {
    // A receive timeout after 5 s gives n < 0 and the errno text; an orderly close gives n == 0
    // and "no echo".
    failure = n < 0 ? std::string("recv: ") + std::strerror(errno) : "no echo";
  }
  ::close(fd);
  return failure;
}

Prober::Prober(unsigned short port)
    : thread_([this, port] {
        while (!stop_) {
          if (std::string failure = probe(port); !failure.empty()) {
            std::lock_guard hold(lock_);
            failures_.push_back(std::move(failure));
          }
          ++probes_;
          std::this_thread::sleep_for(10ms);
        }
      }) {}

void Prober::stopNow() {
  stop_ = true;
  // May wait for a probe in progress. The joinable check lets the destructor call this again after
  // an explicit stop.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> Prober::failures() {
  std::lock_guard hold(lock_);
  return failures_;
}

}  // namespace zgw::load
