#include "ring/consistent.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zgw {

namespace {

constexpr int kPointsPerHost = 10;

using Points = std::array<std::uint64_t, kPointsPerHost>;

// Fetched once: an implicit fetch inside every digest call costs a provider lookup.
const EVP_MD* blake2b512() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  return md;
}

// The member text followed by the digit of each point; the digest runs before the ring's lock
// is taken so that writers hold it only for the table changes.
Points pointsOf(const std::string& member, Consistent::HashFn hash) {
  Points points{};
  std::string key = member + '0';
  for (int i = 0; i < kPointsPerHost; ++i) {
    key.back() = static_cast<char>('0' + i);
    points[i] = hash(key);
  }
  return points;
}

}  // namespace

std::uint64_t blake2bPoint(std::string_view text) {
  // One context per thread, reused: a fresh context per call costs a second allocation.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* md = blake2b512();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || context == nullptr || EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size < 8) {
    throw std::runtime_error("BLAKE2b-512 digest unavailable");
  }
  std::uint64_t point = 0;
  for (int i = 7; i >= 0; --i) point = (point << 8) | digest[i];
  return point;
}

Consistent::Consistent(HashFn hash) : hash_(hash) {}

std::shared_ptr<Consistent> Consistent::New() {
  return std::make_shared<Consistent>();
}

void Consistent::Add(const std::string& member) {
  const Points points = pointsOf(member, hash_);
  std::unique_lock lock(lock_);
  if (!loadMap_.try_emplace(member, Host{member}).second) return;
  for (const std::uint64_t p : points) {
    auto [owner, inserted] = hosts_.try_emplace(p, member);
    if (!inserted) {
      // The later member owns a shared value; the earlier owner waits for it to be removed.
      shadowed_[p].push_back(std::move(owner->second));
      owner->second = member;
    }
    sortedSet_.push_back(p);
  }
  std::sort(sortedSet_.begin(), sortedSet_.end());
}

std::optional<std::string> Consistent::Get(std::string_view key) const {
  const std::uint64_t h = hash_(key);
  std::shared_lock lock(lock_);
  if (sortedSet_.empty()) return std::nullopt;
  auto at = std::lower_bound(sortedSet_.begin(), sortedSet_.end(), h);
  if (at == sortedSet_.end()) at = sortedSet_.begin();
  return hosts_.find(*at)->second;
}

bool Consistent::Remove(const std::string& member) {
  const Points points = pointsOf(member, hash_);
  std::unique_lock lock(lock_);
  // An absent member's point may equal a current member's point; touching it would take a
  // point away from that member.
  if (loadMap_.erase(member) == 0) return true;
  for (const std::uint64_t p : points) {
    sortedSet_.erase(std::lower_bound(sortedSet_.begin(), sortedSet_.end(), p));
    const auto owner = hosts_.find(p);
    const auto earlier = shadowed_.find(p);
    if (owner->second == member) {
      if (earlier == shadowed_.end()) {
        hosts_.erase(owner);
        continue;
      }
      // The most recently added of the remaining holders takes the value back.
      owner->second = std::move(earlier->second.back());
      earlier->second.pop_back();
    } else {
      auto& holders = earlier->second;
      holders.erase(std::find(holders.rbegin(), holders.rend(), member).base() - 1);
    }
    if (earlier->second.empty()) shadowed_.erase(earlier);
  }
  return true;
}

std::vector<std::string> Consistent::Hosts() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> names;
  names.reserve(loadMap_.size());
  for (const auto& [name, host] : loadMap_) names.push_back(name);
  return names;
}

std::vector<RingShare> Consistent::Shares() const {
  std::shared_lock lock(lock_);
  std::vector<RingShare> out;
  std::unordered_map<std::string_view, std::size_t> at;
  const auto entry = [&](const std::string& member) -> RingShare& {
    const auto [it, added] = at.try_emplace(member, out.size());
    if (added) out.push_back({member, 0});
    return out[it->second];
  };
  // A key belongs to the first point at or after it, so each point owns the arc back to the
  // point before it; the first point's arc wraps round from the last.
  for (std::size_t i = 0; i < sortedSet_.size(); ++i) {
    const std::uint64_t previous = sortedSet_[i == 0 ? sortedSet_.size() - 1 : i - 1];
    const std::uint64_t arc = sortedSet_[i] - previous;  // modulo 2^64
    entry(hosts_.find(sortedSet_[i])->second).share += std::ldexp(static_cast<double>(arc), -64);
  }
  // Every point on one value: its owner takes the whole ring.
  if (!sortedSet_.empty() && sortedSet_.front() == sortedSet_.back()) {
    entry(hosts_.find(sortedSet_.front())->second).share = 1;
  }
  for (const auto& [name, host] : loadMap_) entry(name);
  return out;
}

}  // namespace zgw
