/*
 * Checks the list of rule entries held by a controlConn and the Delete helper that takes one entry
 * out of a list. Entries are plain strings compared byte for byte; they keep their order, and
 * duplicates are separate entries. The last test appends, copies and removes from several threads
 * at once, so those three calls must be usable together without outside locking.
 */
#include "control/control_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zgw {
namespace {

using List = std::vector<std::string>;

TEST(Delete, RemovesOnlyTheFirstByteEqualEntry) {
  struct Case {
    List list;
    std::string text;
    List want;
  };
  // The length of 9 keeps the NUL and the x after it; without it the string would end at a:1,b:2
  // and equal the text being deleted.
  const std::string withNul("a:1,b:2\0x", 9);
  const Case cases[] = {
      {{"a:1,b:2", "c:3,d:4", "a:1,b:2"}, "a:1,b:2", {"c:3,d:4", "a:1,b:2"}},
      {{"c:3,d:4", "a:1,b:2", "e:5,f:6"}, "a:1,b:2", {"c:3,d:4", "e:5,f:6"}},
      {{"a:1,b:2"}, "a:1,b:2", {}},
      {{}, "a:1,b:2", {}},
      {{"a:1,b:2", "c:3,d:4"}, "x:9,y:9", {"a:1,b:2", "c:3,d:4"}},
      // Byte for byte: no prefix, case or embedded-NUL matches.
      {{"a:1,b:2", "A:1,B:2"}, "a:1,b:", {"a:1,b:2", "A:1,B:2"}},
      {{"a:1,b:2", "A:1,B:2"}, "A:1,B:2", {"a:1,b:2"}},
      {{withNul, "a:1,b:2"}, "a:1,b:2", {withNul}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Delete(c.list, c.text), c.want)
        << ::testing::PrintToString(c.list) << " - " << c.text;
  }
}

TEST(ControlConn, RuleEntriesKeepOrderAndDuplicates) {
  controlConn conn;
  EXPECT_TRUE(conn.copy().empty());
  conn.append("192.0.2.1:21,10.0.0.5:21");
  conn.append(":2121,10.0.0.6:21");
  conn.append("192.0.2.1:21,10.0.0.5:21");
  EXPECT_EQ(conn.copy(),
            (List{"192.0.2.1:21,10.0.0.5:21", ":2121,10.0.0.6:21", "192.0.2.1:21,10.0.0.5:21"}));
  // The first of the two equal entries goes, so the :2121 entry moves to the front and the later
  // duplicate stays last.
  conn.remove("192.0.2.1:21,10.0.0.5:21");
  EXPECT_EQ(conn.copy(), (List{":2121,10.0.0.6:21", "192.0.2.1:21,10.0.0.5:21"}));
  conn.remove("192.0.2.9:21,10.0.0.5:21");
  EXPECT_EQ(conn.copy().size(), 2u);
}

TEST(ControlConn, ConcurrentAppendsAndRemovalsLoseNothing) {
  controlConn conn;
  constexpr int kThreads = 4;
  constexpr int kEntries = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&conn, t] {
      for (int i = 0; i < kEntries; ++i) {
        // Thread number and counter make each entry unique, for example :2,17, so a removal cannot
        // hit another thread's entry.
        const std::string entry = ":" + std::to_string(t) + "," + std::to_string(i);
        conn.append(entry);
        // No other thread removes this entry, so a copy taken right after the append must contain
        // it.
        const List seen = conn.copy();
        EXPECT_NE(std::find(seen.begin(), seen.end(), entry), seen.end());
        // Every other entry is withdrawn again while the others keep appending.
        if (i % 2 == 1) conn.remove(entry);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const List entries = conn.copy();
  // Each thread withdraws its odd entries and keeps 250 of 500, so 4 * 500 / 2 = 1000 remain.
  EXPECT_EQ(entries.size(), std::size_t(kThreads * kEntries / 2));
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's surviving entries are still in the order it appended them.
    List own;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(own),
                 [t](const auto& e) { return e.starts_with(":" + std::to_string(t) + ","); });
    List want;
    for (int i = 0; i < kEntries; i += 2)
      want.push_back(":" + std::to_string(t) + "," + std::to_string(i));
    EXPECT_EQ(own, want);
  }
}

}  // namespace
}  // namespace zgw
