#pragma once

#include <cstdint>
#include <map>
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

/// The error text of `Get` on a ring without members.
inline constexpr std::string_view kNoHostsAdded = "no hosts added";

/// A member of the ring.
struct Host {
  std::string Name;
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
  /// Allocates nothing beyond the returned text.
  std::optional<std::string> Get(std::string_view key) const;
  /// Removes a member; always true, also for an absent member.
  bool Remove(const std::string& member);
  /// The member texts, in no fixed order.
  std::vector<std::string> Hosts() const;
  // (private members: implementation's choice)
};

}  // namespace zgw
