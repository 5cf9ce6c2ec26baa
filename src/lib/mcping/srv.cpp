/*
 * Supplies random numbers and puts SRV records in the order they should be tried. OrderSRV sorts
 * by priority, then empties each priority group by repeated weighted draws from the caller's
 * random source, so a scripted source makes the order predictable.
 */
#include <algorithm>
#include <random>

#include "lib/mcping/resolver.h"

namespace mcping {

RandomSource DefaultRandom() {
  return [](std::uint32_t bound) {
    // One generator per thread needs no locking and is seeded once, on that thread's first call.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>(0, bound)(generator);
  };
}

std::vector<SrvRecord> OrderSRV(std::vector<SrvRecord> records, const RandomSource& random) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.Priority < b.Priority; });
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  for (auto groupBegin = records.begin(); groupBegin != records.end();) {
    auto groupEnd = std::find_if(groupBegin, records.end(), [&](const SrvRecord& r) {
      return r.Priority != groupBegin->Priority;
    });
    std::vector<SrvRecord> group(std::make_move_iterator(groupBegin),
                                 std::make_move_iterator(groupEnd));
    std::stable_partition(group.begin(), group.end(),
                          [](const SrvRecord& r) { return r.Weight == 0; });
    while (!group.empty()) {
      std::uint64_t sum = 0;
      for (const auto& r : group) sum += r.Weight;
      // Weights are 16-bit, so the sum only passes 32 bits with over 65,536 records.
      std::uint64_t pick =
          random(static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX)));
      std::uint64_t running = 0;
      // Used only if the source returns more than the sum; otherwise the loop below finds a
      // record.
      std::size_t chosen = group.size() - 1;
      for (std::size_t i = 0; i < group.size(); ++i) {
        running += group[i].Weight;
        // With weights 0, 10 and 30, pick 0 takes the first record, 1 to 10 the second and 11 to
        // 40 the third.
        if (running >= pick) {
          chosen = i;
          break;
        }
      }
      out.push_back(std::move(group[chosen]));
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    groupBegin = groupEnd;
  }
  return out;
}

}  // namespace mcping
