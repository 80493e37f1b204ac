// The HTTP side of the metrics, apart so that only this unit compiles the HTTP library.
#include <httplib.h>

#include <charconv>
#include <string_view>
#include <thread>

#include "gateway/metrics.h"

namespace zgw {
namespace {

// The library matches paths as regular expressions; ours are plain texts.
std::string exactPattern(const std::string& path) {
  std::string pattern;
  for (const char c : path) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
};

MetricsServer::MetricsServer(std::vector<HttpPage> pages) : impl_(std::make_unique<Impl>()) {
  // One worker: scrapes come seconds apart, and each sums every thread's book. One request per
  // connection, so that a browser keeping its connection open never holds the worker from a
  // scrape.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  impl_->server.set_keep_alive_max_count(1);
  for (HttpPage& page : pages) {
    const std::string pattern = exactPattern(page.path);
    impl_->server.Get(pattern, [page = std::move(page)](const httplib::Request& request,
                                                        httplib::Response& response) {
      for (const auto& [name, value] : page.headers) response.set_header(name, value);
      response.set_content(page.render(request.params), page.contentType);
    });
  }
}

MetricsServer::~MetricsServer() {
  stop();
}

void MetricsServer::stop() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::error_code MetricsServer::listen(const std::string& address,
                                      std::chrono::milliseconds patience) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::make_error_code(std::errc::invalid_argument);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  const std::string_view digits = std::string_view(address).substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!impl_->server.bind_to_port(host, port)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::make_error_code(std::errc::address_not_available);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return {};
}

}  // namespace zgw
