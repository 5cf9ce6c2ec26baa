#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;

// Incremental SHA-1 for content that arrives in pieces (uploads, archive entries, downloads).
// Finish() may be called once; the hasher is then spent.
class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(Sha1Hasher&&) noexcept;
  Sha1Hasher& operator=(Sha1Hasher&&) noexcept;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Sha1Digest Finish();
  std::string FinishHex();  // 40 lowercase hexadecimal digits

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha1Digest Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);

}  // namespace crypto
