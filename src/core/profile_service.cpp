#include "core/profile_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "lib/crypto/base64.h"
#include "lib/crypto/hex.h"
#include "lib/crypto/sha1.h"
#include "lib/crypto/uuid.h"
#include "lib/json/encode.h"
#include "lib/png/png.h"

namespace core {

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

// The file system's reason in its usual lower-case form: "permission denied".
std::string osReason(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string textureURL(std::string_view domain, std::string_view hash) {
  return fmt::format("http://{}/files/textures/{}", domain, hash);
}

struct SignedValue {
  std::string Value;
  std::string Signature;
};

struct InspectedSkin {
  std::string Hash;
  png::Header Header;
};

// Hashes the whole upload in pieces (it may be spooled and large), then reads its PNG header
// from the start.
base::Result<InspectedSkin> inspectSkin(http::multipart::FileReader& file) {
  crypto::Sha1Hasher hasher;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = file.Read(buf);
    if (!n) return base::Fail(base::Wrap("failed to read file", n.error()));
    if (*n == 0) break;
    hasher.Update(buf.data(), *n);
  }
  (void)file.Seek(0);
  auto header = png::ReadHeader([&file](std::span<std::uint8_t> out) {
    return file.Read(std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
  });
  if (!header) return base::Fail(ErrInvalidPNG);
  return InspectedSkin{hasher.FinishHex(), *header};
}

base::Result<void> writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(
          fmt::format("failed to write skin file: write {}: {}", path, osReason(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A temporary name beside the target that can never be taken for a digest.
base::Result<std::string> tempName(const std::string& dir) {
  std::array<std::uint8_t, 8> random{};
  if (auto r = crypto::RandomBytes(random); !r) return base::Fail(r.error());
  return fmt::format("{}/.upload-{}.tmp", dir, crypto::Hex(random));
}

// Writes the upload under a temporary name, flushes it and renames it to `target`, so a file
// under a digest name is always complete. The temporary file is removed on every failure.
base::Result<void> storeSkin(http::multipart::FileReader& file, const std::string& dir,
                             const std::string& target) {
  struct stat st {};
  // Something already stands there (or the lookup fails): it is trusted as this skin.
  if (::stat(target.c_str(), &st) == 0 || errno != ENOENT) return {};

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    auto name = tempName(dir);
    if (!name) return base::Fail(base::Wrap("failed to create skin file", name.error()));
    temp = std::move(*name);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return base::Fail(
        fmt::format("failed to create skin file: open {}: {}", temp, osReason(errno)));

  auto written = [&]() -> base::Result<void> {
    if (auto r = file.Seek(0); !r) return base::Fail(base::Wrap("failed to read file", r.error()));
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      auto n = file.Read(buf);
      if (!n) return base::Fail(base::Wrap("failed to read file", n.error()));
      if (*n == 0) break;
      if (auto r = writeAll(fd, buf.data(), *n, temp); !r) return r;
    }
    if (::fsync(fd) != 0)
      return base::Fail(
          fmt::format("failed to write skin file: sync {}: {}", temp, osReason(errno)));
    return {};
  }();
  if (::close(fd) != 0 && written)
    written =
        base::Fail(fmt::format("failed to write skin file: close {}: {}", temp, osReason(errno)));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0)
    written = base::Fail(
        fmt::format("failed to write skin file: rename {} {}: {}", temp, target, osReason(errno)));
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

boost::asio::awaitable<base::Result<models::SessionProfileResponse>>
ProfileService::GetSignedProfile(const base::Context& ctx, const base::Uuid& uuid) const {
  auto found = co_await UserRepo.GetProfileByUUID(ctx, uuid);
  if (!found) co_return base::Fail(found.error());
  const auto& [user, profile] = *found;

  models::ProfilePropertyValue doc;
  doc.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  doc.ProfileID = user.UUID.Hex32();
  doc.ProfileName = user.Username;
  if (!profile.SkinHash.empty())
    doc.Textures.SKIN = models::TextureInfo{textureURL(domain, profile.SkinHash)};
  if (!profile.CapeHash.empty())
    doc.Textures.CAPE = models::TextureInfo{textureURL(domain, profile.CapeHash)};

  // The game verifies the signature over the Base64 text, not over the JSON inside it.
  auto sign = [this, &doc]() -> base::Result<SignedValue> {
    SignedValue out{crypto::Base64Encode(json::Encode(doc)), {}};
    auto signature = crypto::SignSha1Pkcs1v15(privateKey, out.Value);
    if (!signature) return base::Fail(signature.error());
    out.Signature = crypto::Base64Encode(*signature);
    return out;
  };
  auto signedValue = co_await base::Offload(pools.Cpu, sign);
  if (!signedValue) co_return base::Fail(signedValue.error());

  models::SessionProfileResponse answer;
  answer.ID = doc.ProfileID;
  answer.Name = user.Username;
  answer.Properties.push_back(models::ProfileProperty{"textures", std::move(signedValue->Value),
                                                      std::move(signedValue->Signature)});
  co_return answer;
}

boost::asio::awaitable<base::Result<void>> ProfileService::UpdateUserSkin(
    const base::Context& ctx, std::int64_t userID, http::multipart::FileReader& file,
    const http::multipart::FileHeader& header) const {
  // A spooled upload is read back from disk, which may wait; one in memory is pure CPU work.
  auto& inspectPool = header.InMemory() ? pools.Cpu : pools.Blocking;
  auto inspect = [&file] { return inspectSkin(file); };
  auto skin = co_await base::Offload(inspectPool, inspect);
  if (!skin) co_return base::Fail(skin.error());
  if (skin->Header.Width != 64 || skin->Header.Height != 64) co_return base::Fail(ErrSkinNot64x64);

  if (texturesPath.empty()) co_return base::Fail(ErrTexturesPathMissing);
  std::string target = fmt::format("{}/{}", texturesPath, skin->Hash);

  auto store = [this, &file, &target] { return storeSkin(file, texturesPath, target); };
  auto stored = co_await base::Offload(pools.Blocking, store);
  if (!stored) co_return base::Fail(stored.error());

  co_return co_await UserRepo.UpdateSkinHash(ctx, userID, skin->Hash);
}

}  // namespace core
