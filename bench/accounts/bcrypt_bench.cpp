// The reference of the login scenario: how long one bcrypt comparison at the registration cost
// takes on one core. Prints "hash=<a hash of PASSWORD> seconds=<median of ROUNDS comparisons>";
// the scenario seeds its user with that hash.
//
//   bcrypt_bench PASSWORD [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/crypto/bcrypt.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bcrypt_bench PASSWORD [ROUNDS]\n");
    return 2;
  }
  const std::string password = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  auto hash = crypto::BcryptHash(password, crypto::BcryptDefaultCost);
  if (!hash) {
    std::fprintf(stderr, "%s\n", hash.error().Text().c_str());
    return 1;
  }
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto ok = crypto::BcryptCompare(*hash, password);
    auto end = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "the hash does not match: %s\n", ok.error().Text().c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("hash=%s seconds=%.6f\n", hash->c_str(), seconds[seconds.size() / 2]);
  return 0;
}
