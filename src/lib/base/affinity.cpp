#include "lib/base/affinity.h"

#include <pthread.h>
#include <sched.h>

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

void PinEach(std::span<std::thread* const> threads) {
  auto cpus = allowedCpus();
  if (threads.size() != cpus.size()) return;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[i], &one);
    pthread_setaffinity_np(threads[i]->native_handle(), sizeof one, &one);
  }
}

}  // namespace base
