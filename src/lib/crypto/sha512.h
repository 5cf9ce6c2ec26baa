#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

// Incremental SHA-512, for checking downloads against the digest a pack declares.
// FinishHex() may be called once; the hasher is then spent.
class Sha512Hasher {
 public:
  Sha512Hasher();
  ~Sha512Hasher();
  Sha512Hasher(Sha512Hasher&&) noexcept;
  Sha512Hasher& operator=(Sha512Hasher&&) noexcept;

  void Update(std::string_view data);
  std::string FinishHex();  // 128 lowercase hexadecimal digits

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace crypto
