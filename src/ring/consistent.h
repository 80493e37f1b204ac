#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zgw {

/// The point of a text on the ring: the first 8 bytes of its BLAKE2b-512 digest, little-endian.
std::uint64_t blake2bPoint(std::string_view text);

/// A member of the ring.
struct Host {
  std::string Name;
};

/// A member and the share of all keys the ring gives it, from 0 to 1.
struct RingShare {
  std::string member;
  double share = 0;
};

/// Consistent-hash ring of backend texts, 10 points per member. Thread-safe: `Add`/`Remove`
/// take the ring's lock exclusively, `Get`/`Hosts` shared. The ring's lock is always the
/// innermost one.
class Consistent {
 public:
  using HashFn = std::uint64_t (*)(std::string_view);

  /// `hash` replaces the point function in tests (to force equal points).
  explicit Consistent(HashFn hash = blake2bPoint);

  /// A new, empty ring.
  static std::shared_ptr<Consistent> New();

  /// Adds a member; a present member leaves the ring unchanged.
  void Add(const std::string& member);
  /// The member that owns `key`; nullopt (the error "no hosts added") for an empty ring.
  /// Allocates nothing beyond the returned text and what the digest itself needs.
  std::optional<std::string> Get(std::string_view key) const;
  /// Removes a member; always true, also for an absent member.
  bool Remove(const std::string& member);
  /// The member texts, in no fixed order.
  std::vector<std::string> Hosts() const;
  /// Every member with its share of the key space (the arcs that end at its points), in the
  /// order of each member's first point on the ring; members whose points are all taken over
  /// by others come last, with none. Computed from the points, without hashing a key.
  std::vector<RingShare> Shares() const;

 private:
  const HashFn hash_;
  mutable std::shared_mutex lock_;  // guards the fields below; taken after any other lock
  std::unordered_map<std::uint64_t, std::string> hosts_;  // owner of each point value
  std::vector<std::uint64_t> sortedSet_;                  // every placed point, ascending
  std::unordered_map<std::string, Host> loadMap_;         // the members
  /// Earlier owners of a point value that a later `Add` took over (oldest first), so that
  /// removing the current owner hands the value back instead of leaving a stale point.
  std::unordered_map<std::uint64_t, std::vector<std::string>> shadowed_;
};

}  // namespace zgw
