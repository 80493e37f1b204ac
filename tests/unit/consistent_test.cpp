#include "ring/consistent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zgw {
namespace {

std::vector<std::string> clientKeys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    keys.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256));
  }
  return keys;
}

std::vector<std::string> mapping(const Consistent& ring, const std::vector<std::string>& keys) {
  std::vector<std::string> owners;
  for (const auto& key : keys) owners.push_back(ring.Get(key).value_or(""));
  return owners;
}

// The ten point keys of a member: the member text followed by one digit.
std::vector<std::string> pointKeys(const std::string& member) {
  std::vector<std::string> keys;
  for (char digit = '0'; digit <= '9'; ++digit) keys.push_back(member + digit);
  return keys;
}

bool isMember(const Consistent& ring, const std::string& name) {
  const auto hosts = ring.Hosts();
  return std::find(hosts.begin(), hosts.end(), name) != hosts.end();
}

TEST(Blake2bPoint, FirstEightDigestBytesLittleEndian) {
  EXPECT_EQ(blake2bPoint("abc"), 0x0D4D1C983FA580BAull);
  EXPECT_EQ(blake2bPoint(""), 0x03590142F7026A78ull);
}

TEST(Consistent, EmptyRingHasNoHosts) {
  Consistent ring;
  EXPECT_EQ(ring.Get("10.0.0.1"), std::nullopt);
  EXPECT_TRUE(ring.Hosts().empty());
  EXPECT_TRUE(ring.Remove("10.0.0.5:21"));
  EXPECT_EQ(ring.Get("10.0.0.1"), std::nullopt);
  EXPECT_TRUE(ring.Hosts().empty());
}

TEST(Consistent, OneMemberTakesEveryKey) {
  Consistent ring;
  ring.Add("10.0.0.5:21");
  for (const auto& owner : mapping(ring, clientKeys(500))) EXPECT_EQ(owner, "10.0.0.5:21");
  EXPECT_EQ(ring.Hosts(), std::vector<std::string>{"10.0.0.5:21"});
}

TEST(Consistent, ExactHitsAndWrapAround) {
  Consistent ring;
  const std::vector<std::string> members = {"10.0.0.1:21", "10.0.0.2:21", "10.0.0.3:21"};
  std::map<std::uint64_t, std::string> points;
  for (const auto& member : members) {
    ring.Add(member);
    for (const auto& key : pointKeys(member)) points[blake2bPoint(key)] = member;
  }
  // A key whose point is a member's point maps to that member.
  for (const auto& member : members) {
    for (const auto& key : pointKeys(member)) EXPECT_EQ(ring.Get(key), member) << key;
  }
  // Every other key maps to the owner of the next point up, wrapping past the largest.
  bool wrapped = false;
  for (const auto& key : clientKeys(2000)) {
    const std::uint64_t h = blake2bPoint(key);
    auto next = points.lower_bound(h);
    if (next == points.end()) {
      wrapped = true;
      next = points.begin();
    }
    EXPECT_EQ(ring.Get(key), next->second) << key;
  }
  EXPECT_TRUE(wrapped);
}

TEST(Consistent, AddOrderDoesNotMatter) {
  const auto keys = clientKeys(5000);
  Consistent forward, backward;
  for (const char* member : {"10.0.0.1:21", "10.0.0.2:21", "10.0.0.3:21"}) forward.Add(member);
  for (const char* member : {"10.0.0.3:21", "10.0.0.2:21", "10.0.0.1:21"}) backward.Add(member);
  EXPECT_EQ(mapping(forward, keys), mapping(backward, keys));
}

TEST(Consistent, AddMovesKeysOnlyToTheNewMemberAndRemoveOnlyItsOwn) {
  const auto keys = clientKeys(5000);
  Consistent ring;
  for (const char* member : {"10.0.0.1:21", "10.0.0.2:21", "10.0.0.3:21"}) ring.Add(member);
  const auto before = mapping(ring, keys);

  ring.Add("10.0.0.4:21");
  const auto grown = mapping(ring, keys);
  int moved = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (grown[i] != before[i]) {
      ++moved;
      EXPECT_EQ(grown[i], "10.0.0.4:21") << keys[i];
    }
  }
  EXPECT_GT(moved, 0);

  // Removing it again, and removing then re-adding another, gives the first mapping back.
  EXPECT_TRUE(ring.Remove("10.0.0.4:21"));
  EXPECT_EQ(mapping(ring, keys), before);
  ring.Remove("10.0.0.2:21");
  const auto shrunk = mapping(ring, keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (before[i] != "10.0.0.2:21") {
      EXPECT_EQ(shrunk[i], before[i]) << keys[i];
    }
    EXPECT_NE(shrunk[i], "10.0.0.2:21");
  }
  ring.Add("10.0.0.2:21");
  EXPECT_EQ(mapping(ring, keys), before);
}

TEST(Consistent, DuplicateAddAndAbsentRemoveChangeNothing) {
  const auto keys = clientKeys(2000);
  Consistent ring;
  ring.Add("10.0.0.1:21");
  ring.Add("10.0.0.2:21");
  const auto before = mapping(ring, keys);
  ring.Add("10.0.0.1:21");
  EXPECT_EQ(ring.Hosts().size(), 2u);
  EXPECT_EQ(mapping(ring, keys), before);
  EXPECT_TRUE(ring.Remove("10.0.0.9:21"));
  EXPECT_EQ(mapping(ring, keys), before);
  // A second Add placed no extra points: one Remove each leaves nothing behind.
  ring.Remove("10.0.0.1:21");
  ring.Remove("10.0.0.2:21");
  EXPECT_EQ(ring.Get("10.0.0.1"), std::nullopt);
  EXPECT_TRUE(ring.Hosts().empty());
}

TEST(Consistent, MemberThatExtendsAnotherHasItsOwnPoints) {
  Consistent ring;
  ring.Add("10.0.0.1:21");
  ring.Add("10.0.0.1:210");
  // "10.0.0.1:210".."10.0.0.1:219" against "10.0.0.1:2100".."10.0.0.1:2109".
  for (const auto& key : pointKeys("10.0.0.1:21")) EXPECT_EQ(ring.Get(key), "10.0.0.1:21");
  for (const auto& key : pointKeys("10.0.0.1:210")) EXPECT_EQ(ring.Get(key), "10.0.0.1:210");
  ring.Remove("10.0.0.1:21");
  for (const auto& key : clientKeys(500)) EXPECT_EQ(ring.Get(key), "10.0.0.1:210");
}

// Point keys that collide on purpose; every other text keeps its real point.
constexpr std::uint64_t kShared = 0x8000000000000000ull;
constexpr std::uint64_t kOwnTwice = 0x4000000000000000ull;
std::uint64_t collidingHash(std::string_view text) {
  static const std::map<std::string, std::uint64_t, std::less<>> forced = {
      {"A3", kShared},   {"B7", kShared},   {"C0", kShared},   {"E5", kShared},   {"hit", kShared},
      {"D1", kOwnTwice}, {"D4", kOwnTwice}, {"F2", kOwnTwice}, {"own", kOwnTwice}};
  const auto it = forced.find(text);
  return it == forced.end() ? blake2bPoint(text) : it->second;
}

// After any change, every point still listed must have a current member as its owner.
void expectOwnersCurrent(const Consistent& ring) {
  for (const std::string member : {"A", "B", "C", "D", "E", "F"}) {
    for (const auto& key : pointKeys(member)) {
      const auto owner = ring.Get(key);
      if (owner) {
        EXPECT_TRUE(isMember(ring, *owner)) << key << " -> " << *owner;
      }
    }
  }
  for (const auto& key : clientKeys(300)) {
    const auto owner = ring.Get(key);
    ASSERT_EQ(owner.has_value(), !ring.Hosts().empty());
    if (owner) {
      EXPECT_TRUE(isMember(ring, *owner)) << key << " -> " << *owner;
    }
  }
}

TEST(Consistent, EqualPointBelongsToTheLaterMemberAndSurvivesRemoval) {
  struct Case {
    std::vector<std::string> add, remove;
    std::string key;                       // lands exactly on the shared value
    std::optional<std::string> wantOwner;  // of that value afterwards
  };
  const Case cases[] = {
      {{"A", "B"}, {}, "hit", "B"},
      {{"B", "A"}, {}, "hit", "A"},
      {{"A", "B"}, {"B"}, "hit", "A"},
      {{"A", "B"}, {"A"}, "hit", "B"},
      {{"A", "B", "C"}, {"B"}, "hit", "C"},
      {{"A", "B", "C"}, {"C"}, "hit", "B"},
      {{"A", "B", "C"}, {"C", "B"}, "hit", "A"},
      {{"A", "B", "C"}, {"A", "C"}, "hit", "B"},
      // E is absent: its point equals a member's, which must keep it.
      {{"A", "B"}, {"E"}, "hit", "B"},
      {{"A", "B"}, {"B", "A"}, "hit", std::nullopt},
      // D places one value twice; F shares it.
      {{"D"}, {"D"}, "own", std::nullopt},
      {{"D", "F"}, {}, "own", "F"},
      {{"D", "F"}, {"F"}, "own", "D"},
      {{"D", "F"}, {"D"}, "own", "F"},
      {{"F", "D"}, {"D"}, "own", "F"},
      {{"D", "F"}, {"D", "F"}, "own", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.add) + " minus " + ::testing::PrintToString(c.remove));
    Consistent ring(collidingHash);
    for (const auto& member : c.add) ring.Add(member);
    for (const auto& member : c.remove) EXPECT_TRUE(ring.Remove(member));
    expectOwnersCurrent(ring);
    EXPECT_EQ(ring.Get(c.key), c.wantOwner);
  }
}

// Member A's points sit at odd multiples of 2^59 up to 19, B's at even ones from 2 to 20.
std::uint64_t interleavedHash(std::string_view text) {
  const std::uint64_t digit = static_cast<std::uint64_t>(text.back() - '0');
  return (2 * digit + (text.front() == 'A' ? 1 : 2)) << 59;
}

std::uint64_t oneValueHash(std::string_view) {
  return 42;
}

TEST(Consistent, SharesFollowTheArcsInRingOrder) {
  struct Case {
    Consistent::HashFn hash;
    std::vector<std::string> add;
    std::vector<std::pair<std::string, double>> want;
  };
  const Case cases[] = {
      {interleavedHash, {}, {}},
      {interleavedHash, {"B"}, {{"B", 1.0}}},
      // A0's arc wraps round from B9 (20 × 2^59) past 2^64: 13 of the 32 parts.
      {interleavedHash, {"B", "A"}, {{"A", 22.0 / 32}, {"B", 10.0 / 32}}},
      // Every point on one value: the later member owns it, the earlier keeps nothing.
      {oneValueHash, {"A"}, {{"A", 1.0}}},
      {oneValueHash, {"A", "B"}, {{"B", 1.0}, {"A", 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.add));
    Consistent ring(c.hash);
    for (const auto& member : c.add) ring.Add(member);
    const auto shares = ring.Shares();
    ASSERT_EQ(shares.size(), c.want.size());
    for (std::size_t i = 0; i < shares.size(); ++i) {
      EXPECT_EQ(shares[i].member, c.want[i].first);
      EXPECT_DOUBLE_EQ(shares[i].share, c.want[i].second);
    }
  }
}

// The shares agree with where the ring sends a large sample of client addresses.
TEST(Consistent, SharesMatchWhereClientsLand) {
  Consistent ring;
  for (const std::string member : {"10.0.0.1:21", "10.0.0.2:21", "10.0.0.3:21", "10.0.0.4:2121"}) {
    ring.Add(member);
  }
  ring.Remove("10.0.0.2:21");
  const std::vector<std::string> keys = clientKeys(60000);
  std::map<std::string, double> landed;
  for (const auto& owner : mapping(ring, keys)) landed[owner] += 1.0 / keys.size();
  double sum = 0;
  for (const auto& [member, share] : ring.Shares()) {
    EXPECT_NEAR(share, landed[member], 0.01) << member;
    sum += share;
  }
  EXPECT_NEAR(sum, 1.0, 1e-9);
  EXPECT_EQ(ring.Shares().size(), 3u);
}

}  // namespace
}  // namespace zgw
