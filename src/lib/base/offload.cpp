#include "lib/base/offload.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/affinity.h"

namespace base {

namespace {

// The CPU pools alive, for CpuPool::Of: a few at a time (two in the server). A pool made when
// all places are taken goes without one, and its work runs on its asio::thread_pool side.
constexpr std::size_t maxPools = 64;
std::array<std::atomic<CpuPool*>, maxPools> livePools{};

}  // namespace

struct CpuPool::Worker {
  std::mutex Mutex;
  std::condition_variable Ready;
  detail::CpuJob* Head = nullptr;
  detail::CpuJob* Tail = nullptr;
  bool Waiting = false;
  bool Stop = false;
  std::atomic<int> Load{0};  // jobs handed over and not yet done
  std::thread Thread;

  void run() {
    std::unique_lock lock(Mutex);
    for (;;) {
      while (Head == nullptr && !Stop) {
        Waiting = true;
        Ready.wait(lock);
        Waiting = false;
      }
      if (Head == nullptr) return;  // stopped, and every job handed over has run
      detail::CpuJob* job = Head;
      Head = job->Next;
      if (Head == nullptr) Tail = nullptr;
      lock.unlock();
      job->Run(job);
      Load.fetch_sub(1, std::memory_order_relaxed);
      lock.lock();
    }
  }
};

CpuPool::CpuPool(std::size_t threads) : boost::asio::thread_pool(1) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->Thread = std::thread([w = w.get()] { w->run(); });
  // Each worker on a processor of its own (see PinEach).
  std::vector<std::thread*> pinned;
  for (auto& w : workers_) pinned.push_back(&w->Thread);
  PinEach(pinned);
  for (auto& slot : livePools) {
    CpuPool* empty = nullptr;
    if (slot.compare_exchange_strong(empty, this)) break;
  }
}

CpuPool* CpuPool::Of(boost::asio::thread_pool& pool) {
  for (auto& slot : livePools) {
    CpuPool* p = slot.load(std::memory_order_acquire);
    if (p != nullptr && static_cast<boost::asio::thread_pool*>(p) == &pool) return p;
  }
  return nullptr;
}

CpuPool::~CpuPool() {
  for (auto& slot : livePools) {
    CpuPool* self = this;
    if (slot.compare_exchange_strong(self, nullptr)) break;
  }
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->Mutex);
      w->Stop = true;
    }
    w->Ready.notify_one();
  }
  for (auto& w : workers_) w->Thread.join();
}

void CpuPool::Post(detail::CpuJob* job) {
  // The least busy thread, looking from a point that moves on, so that idle threads take turns.
  std::size_t n = workers_.size();
  std::size_t from = next_.fetch_add(1, std::memory_order_relaxed);
  Worker* best = nullptr;
  int bestLoad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Worker* w = workers_[(from + i) % n].get();
    int load = w->Load.load(std::memory_order_relaxed);
    if (best == nullptr || load < bestLoad) {
      best = w;
      bestLoad = load;
      if (load == 0) break;
    }
  }
  best->Load.fetch_add(1, std::memory_order_relaxed);
  job->Next = nullptr;
  bool wake;
  {
    std::lock_guard lock(best->Mutex);
    if (best->Tail != nullptr)
      best->Tail->Next = job;
    else
      best->Head = job;
    best->Tail = job;
    wake = best->Waiting;
  }
  if (wake) best->Ready.notify_one();
}

}  // namespace base
