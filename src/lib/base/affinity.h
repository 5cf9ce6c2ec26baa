#pragma once

#include <cstddef>
#include <span>
#include <thread>

namespace base {

// Keeps each of a set of threads, one for each processor the process may use, to processors of
// its own choosing: thread i to the i-th processor and, for a width above 1, to as many more
// spread evenly over the others (i + n/width, i + 2n/width, ... of n). Other sets are left to the
// scheduler: fewer threads kept to the first processors would crowd them, and more cannot each
// have one. Best effort: a thread that cannot be moved runs where it is.
//
// Left to itself, the scheduler tends to wake a thread on the processor of the thread that woke
// it, where it waits behind that thread while other processors idle. Under load:
//  - CPU pool workers, woken for each job: they waited as long to run as they ran. On one
//    processor each they signed about 20% more profiles, on two each 8% more.
//  - HTTP connection threads, woken by clients and by the database: on two processors each they
//    served about 20% more joins and 10% more GET /health. On one each they served a third more
//    joins but a third less GET /health, sharing processors with the load's own threads.
void PinEach(std::span<std::thread* const> threads, std::size_t width = 1);

}  // namespace base
