/*
 * Checks how OrderSRV arranges SRV records: ascending priority first, then repeated weighted picks
 * among the records that share a priority. A scripted random source supplies the picks and logs
 * the bound passed with them, so a test can check both the resulting order and the weight sums
 * behind it. The last test runs on the default source and therefore asserts only properties that
 * hold for any draw.
 */
#include <gtest/gtest.h>

#include <deque>

#include "lib/mcping/resolver.h"

namespace mcping {
namespace {

// Hands out scripted numbers and records the bound each pick was asked for.
struct ScriptedRandom {
  std::deque<std::uint32_t> Picks;
  std::vector<std::uint32_t> Bounds;

  // The returned source captures this, so the struct must stay in place while the source is in
  // use. An exhausted script yields 0 and larger picks are clamped, which keeps results within 0
  // to bound, both ends included.
  RandomSource Source() {
    return [this](std::uint32_t bound) {
      Bounds.push_back(bound);
      std::uint32_t v = Picks.empty() ? 0 : Picks.front();
      if (!Picks.empty()) Picks.pop_front();
      return std::min(v, bound);
    };
  }
};

std::vector<std::string> targets(const std::vector<SrvRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Target);
  return out;
}

TEST(SrvOrder, PriorityFirstThenWeightedPicks) {
  std::vector<SrvRecord> records = {
      {"c", 1, 20, 0}, {"a", 1, 10, 60}, {"b", 1, 10, 40}, {"z", 1, 10, 0}, {"d", 1, 30, 5},
  };
  // Priority 10 runs: zero weight first -> z(0) a(60) b(40), sum 100.
  //   pick 61 -> running 0, 60, 100: first >= 61 is b.
  //   then z(0) a(60), sum 60; pick 0 -> z (running 0 >= 0).
  //   then a alone, sum 60; pick 60 -> a.
  ScriptedRandom random{{61, 0, 60, 0, 3}, {}};
  auto ordered = OrderSRV(records, random.Source());
  EXPECT_EQ(targets(ordered), (std::vector<std::string>{"b", "z", "a", "c", "d"}));
  // A record left alone still costs a pick: c has weight 0 and is asked with bound 0, d has weight
  // 5 and is asked with bound 5.
  EXPECT_EQ(random.Bounds, (std::vector<std::uint32_t>{100, 60, 60, 0, 5}));
}

TEST(SrvOrder, PickSelectsFirstRecordReachingIt) {
  std::vector<SrvRecord> records = {{"a", 1, 0, 1}, {"b", 1, 0, 2}, {"c", 1, 0, 3}};
  struct Case {
    std::uint32_t Pick;
    std::string First;
  };
  // Running sums 1, 3, 6 over a, b, c.
  for (const Case& c :
       {Case{0, "a"}, Case{1, "a"}, Case{2, "b"}, Case{3, "b"}, Case{4, "c"}, Case{6, "c"}}) {
    ScriptedRandom random{{c.Pick}, {}};
    EXPECT_EQ(OrderSRV(records, random.Source()).front().Target, c.First) << c.Pick;
  }
}

TEST(SrvOrder, AllZeroWeightsKeepOrderAndEmptyStaysEmpty) {
  std::vector<SrvRecord> records = {{"a", 1, 5, 0}, {"b", 2, 5, 0}, {"c", 3, 5, 0}};
  ScriptedRandom random;
  auto ordered = OrderSRV(records, random.Source());
  EXPECT_EQ(targets(ordered), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ordered[1].Port, 2);
  EXPECT_TRUE(OrderSRV({}, random.Source()).empty());
}

TEST(SrvOrder, DefaultRandomKeepsEveryRecordAndPriorityOrder) {
  std::vector<SrvRecord> records;
  // Targets are unique, so comparing the sorted lists afterwards reveals a lost or doubled record.
  for (int i = 0; i < 50; ++i)
    records.push_back({std::to_string(i), 1, static_cast<std::uint16_t>(i % 3),
                       static_cast<std::uint16_t>(i * 7)});
  auto ordered = OrderSRV(records, DefaultRandom());
  ASSERT_EQ(ordered.size(), records.size());
  for (std::size_t i = 1; i < ordered.size(); ++i)
    EXPECT_LE(ordered[i - 1].Priority, ordered[i].Priority);
  auto sorted = targets(ordered);
  std::sort(sorted.begin(), sorted.end());
  auto expected = targets(records);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace mcping
