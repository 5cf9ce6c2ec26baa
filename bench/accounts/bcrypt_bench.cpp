// The references of the login scenario: how long one bcrypt comparison at the registration cost
// takes on one core, and how many comparisons per second THREADS threads manage together (what
// the machine gives when every core hashes at once, which can be less than THREADS times the
// single figure on shared or virtual cores). Prints
// "hash=<a hash of PASSWORD> seconds=<median of ROUNDS comparisons> parallel=<comparisons/s>";
// the scenario seeds its user with that hash.
//
//   bcrypt_bench PASSWORD [ROUNDS [THREADS]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/bcrypt.h"

namespace {

using Clock = std::chrono::steady_clock;

bool compare(const std::string& hash, const std::string& password) {
  auto ok = crypto::BcryptCompare(hash, password);
  if (!ok) std::fprintf(stderr, "the hash does not match: %s\n", ok.error().Text().c_str());
  return ok.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bcrypt_bench PASSWORD [ROUNDS [THREADS]]\n");
    return 2;
  }
  const std::string password = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3]))
                               : static_cast<int>(std::thread::hardware_concurrency());
  auto hash = crypto::BcryptHash(password, crypto::BcryptDefaultCost);
  if (!hash) {
    std::fprintf(stderr, "%s\n", hash.error().Text().c_str());
    return 1;
  }

  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!compare(*hash, password)) return 1;
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());

  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; ++i)
        if (!compare(*hash, password)) failed = true;
    });
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 1;

  std::printf("hash=%s seconds=%.6f parallel=%.3f\n", hash->c_str(), seconds[seconds.size() / 2],
              threads * rounds / elapsed);
  return 0;
}
