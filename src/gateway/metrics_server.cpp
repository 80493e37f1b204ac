// The HTTP side of the metrics, apart so that only this unit compiles the HTTP library.
#include <httplib.h>

#include <charconv>
#include <string_view>
#include <thread>

#include "gateway/metrics.h"

namespace zgw {

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
};

MetricsServer::MetricsServer(std::function<std::string()> render)
    : impl_(std::make_unique<Impl>()) {
  // One worker: scrapes come seconds apart, and each sums every thread's book.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  impl_->server.Get("/metrics", [render = std::move(render)](const httplib::Request&,
                                                             httplib::Response& response) {
    response.set_content(render(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

MetricsServer::~MetricsServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::error_code MetricsServer::listen(const std::string& address) {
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
  if (!impl_->server.bind_to_port(host, port)) {
    return std::make_error_code(std::errc::address_not_available);
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return {};
}

}  // namespace zgw
