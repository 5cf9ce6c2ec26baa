#pragma once

#include <span>
#include <thread>

namespace base {

// Keeps thread i to the i-th processor the process may use, for a set of threads with one for
// each of those processors. Other sets are left to the scheduler: fewer threads kept to the first
// processors would crowd them, and more cannot each have one. Best effort: a thread that cannot
// be moved runs where it is.
//
// For threads that take turns with others at a high rate (a CPU pool's workers, the threads of
// HTTP connections): left to itself, the scheduler tends to wake such a thread on the processor
// of the thread that woke it, where it waits behind that thread while other processors idle.
// Under a load of signing requests the CPU workers waited as long to run as they ran; pinned they
// signed 10-20% more, and pinned connection threads served about 10% more joins.
void PinEach(std::span<std::thread* const> threads);

}  // namespace base
