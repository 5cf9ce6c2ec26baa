#include "core/profile_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <algorithm>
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
  std::string Hash;   // of the bytes stored: the PNG up to and including IEND
  std::uint64_t Size = 0;
};

// A failed read of the upload, or a refusal of its content.
base::Error pngFailure(const base::Error& err) {
  if (base::Is(err, png::ErrFormat)) return base::Error("invalid PNG file");
  return base::Wrap("failed to read file", err);
}

// Checks the upload's size, its PNG header and its dimensions, then walks its chunks to IEND,
// hashing what it reads on the way: the bytes that are stored. Data after IEND is never read.
base::Result<InspectedSkin> inspectSkin(http::multipart::FileReader& file) {
  if (file.Size() > MaxSkinBytes) return base::Fail(ErrSkinTooLarge);
  auto header = png::ReadHeader([&file](std::span<std::uint8_t> out) {
    return file.Read(std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
  });
  if (!header) return base::Fail(pngFailure(header.error()));
  if (header->Width != 64 || header->Height != 64) return base::Fail("skin must be 64x64 pixels");

  if (auto r = file.Seek(0); !r) return base::Fail(base::Wrap("failed to read file", r.error()));
  crypto::Sha1Hasher hasher;
  auto end = png::DataEnd([&file, &hasher](std::span<std::uint8_t> out) {
    auto n = file.Read(std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
    if (n) hasher.Update(out.data(), *n);
    return n;
  });
  if (!end) return base::Fail(pngFailure(end.error()));
  return InspectedSkin{hasher.FinishHex(), *end};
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

// Marks a texture file as just relied on: its access time is what the janitor goes by besides
// its modification time, which stays as it is. False when the file is gone.
bool markInUse(const std::string& target) {
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0 || errno != ENOENT;
}

// Writes the first `size` bytes of the upload under a temporary name, flushes them and renames
// the file to `target`, so a file under a digest name is always complete. Something already
// there (or a lookup that fails) is trusted as this skin and marked as in use, so no janitor
// pass takes it for a leftover while its row is written. The temporary file is removed on every
// failure.
base::Result<void> storeSkin(http::multipart::FileReader& file, std::uint64_t size,
                             const std::string& dir, const std::string& target) {
  struct stat st {};
  if ((::stat(target.c_str(), &st) == 0 || errno != ENOENT) && markInUse(target)) return {};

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
    for (std::uint64_t left = size; left > 0;) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto n = file.Read(std::span<char>(buf.data(), want));
      if (!n) return base::Fail(base::Wrap("failed to read file", n.error()));
      if (*n == 0) return base::Fail("failed to read file: unexpected end of file");
      if (auto r = writeAll(fd, buf.data(), *n, temp); !r) return r;
      left -= *n;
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

  if (texturesPath.empty()) co_return base::Fail("textures storage path not configured");
  std::string target = fmt::format("{}/{}", texturesPath, skin->Hash);

  std::uint64_t size = skin->Size;
  auto store = [this, &file, size, &target] { return storeSkin(file, size, texturesPath, target); };
  auto stored = co_await base::Offload(pools.Blocking, store);
  if (!stored) co_return base::Fail(stored.error());

  if (auto r = co_await UserRepo.UpdateSkinHash(ctx, userID, skin->Hash); !r)
    co_return base::Fail(r.error());
  // A janitor pass that took the file for a leftover just before it was marked may have removed
  // it: the row names it now, so it is written again (a pass that starts from here on sees the
  // row).
  auto restore = [&file, size, this, &target]() -> base::Result<void> {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 || errno != ENOENT) return {};
    return storeSkin(file, size, texturesPath, target);
  };
  co_return co_await base::Offload(pools.Blocking, restore);
}

}  // namespace core
