/*
 * Reads which processors the process may use and, when there is exactly one thread for each,
 * restricts every thread to `width` of them.
 */
#include "lib/base/affinity.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <vector>

namespace base {

namespace {

// The processors this process may run on, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

}  // namespace

void PinEach(std::span<std::thread* const> threads, std::size_t width) {
  auto cpus = allowedCpus();
  std::size_t n = cpus.size();
  if (threads.size() != n || width == 0) return;
  width = std::min(width, n);
  for (std::size_t i = 0; i < n; ++i) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // With 8 processors and width 2 the step is 4: thread 1 gets entries 1 and 5, thread 6 gets 6
    // and, wrapping round, 2.
    for (std::size_t j = 0; j < width; ++j) CPU_SET(cpus[(i + j * (n / width)) % n], &set);
    pthread_setaffinity_np(threads[i]->native_handle(), sizeof set, &set);
  }
}

}  // namespace base
