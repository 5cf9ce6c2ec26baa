/*
 * Checks base::PinEach by its effect: each thread reads its own affinity mask after the call, and
 * the masks are compared with the processors the process was allowed beforehand. A thread per
 * allowed processor must spread the load evenly over them; another thread count must leave the
 * masks as they were.
 */
#include "lib/base/affinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

namespace {

std::vector<int> allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// The processors each of `count` threads may run on after PinEach(threads, width).
std::vector<std::vector<int>> masksAfterPinning(std::size_t count, std::size_t width) {
  // Holds the threads until PinEach has returned, so that none reads its mask too early.
  std::latch pinned(1);
  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<cpu_set_t> masks(count);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      pinned.wait();
      CPU_ZERO(&masks[i]);
      sched_getaffinity(0, sizeof masks[i], &masks[i]);
    });
  std::vector<std::thread*> pointers;
  for (auto& t : threads) pointers.push_back(&t);
  base::PinEach(pointers, width);
  pinned.count_down();
  for (auto& t : threads) t.join();
  std::vector<std::vector<int>> out(count);
  for (std::size_t i = 0; i < count; ++i)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &masks[i])) out[i].push_back(cpu);
  return out;
}

TEST(PinEach, SpreadsAThreadPerProcessorOverProcessorsEvenly) {
  auto cpus = allowed();
  for (std::size_t width : {1u, 2u}) {
    SCOPED_TRACE(width);
    auto masks = masksAfterPinning(cpus.size(), width);
    // On a one-processor machine a width of 2 still gives one processor.
    std::size_t expected = std::min(width, cpus.size());
    std::vector<int> uses(CPU_SETSIZE, 0);
    for (std::size_t i = 0; i < masks.size(); ++i) {
      EXPECT_EQ(masks[i].size(), expected);
      // Whatever the width, thread i keeps processor cpus[i] in its mask.
      EXPECT_NE(std::find(masks[i].begin(), masks[i].end(), cpus[i]), masks[i].end());
      for (int cpu : masks[i]) ++uses[cpu];
    }
    // Every allowed processor is open to the same number of threads, and no other is.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      bool isAllowed = std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
      // With 4 processors and width 2, the 4 masks hold 8 entries, so each processor is used
      // twice.
      EXPECT_EQ(uses[cpu], isAllowed ? static_cast<int>(expected) : 0) << "processor " << cpu;
    }
  }
}

TEST(PinEach, LeavesOtherSetsToTheScheduler) {
  auto cpus = allowed();
  for (std::size_t count : {std::size_t{1}, cpus.size() + 1}) {
    if (count == cpus.size()) continue;  // a one-processor machine: that set is pinned
    for (auto& mask : masksAfterPinning(count, 1)) EXPECT_EQ(mask, cpus);
  }
}

}  // namespace
