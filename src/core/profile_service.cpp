#include "core/profile_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "lib/crypto/base64.h"
#include "lib/crypto/sha1.h"
#include "lib/crypto/uuid.h"
#include "lib/files/content_dir.h"
#include "lib/files/error.h"
#include "lib/json/encode.h"
#include "lib/png/png.h"

namespace core {

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

std::string textureURL(std::string_view domain, std::string_view hash) {
  return fmt::format("http://{}/files/textures/{}", domain, hash);
}

struct SignedValue {
  std::string Value;
  std::string Signature;
};

struct InspectedSkin {
  std::string Hash;  // of the bytes stored: the PNG up to and including IEND
  std::uint64_t Size = 0;
};

// A failed read of the upload, or a refusal of its content.
base::Error pngFailure(const base::Error& err) {
  if (base::Is(err, png::ErrFormat)) return ErrInvalidPNG;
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
  if (header->Width != 64 || header->Height != 64) return base::Fail(ErrSkinNot64x64);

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

// Marks a texture file as just relied on: its access time is what the janitor goes by besides
// its modification time, which stays as it is. False when the file is gone.
bool markInUse(const std::string& target) {
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0 || errno != ENOENT;
}

// The file system's reason in its usual lower-case form: "permission denied".
base::Error fileError(std::string_view context, const base::Error& err) {
  return base::Wrap(context, files::WithLowerReason(err));
}

// Writes the first `size` bytes of the upload under a temporary name beside the target that can
// never be taken for a digest, flushes it, renames it to `target` unless a skin stands there by
// then, and flushes the directory: so a file under a digest name is always complete and outlives
// a power cut once the upload is answered. Something already there (or a lookup that fails) is
// trusted as this skin and marked as in use, so that no janitor pass takes it for a leftover
// while its row is written. The temporary file is removed on every failure.
base::Result<void> storeSkin(http::multipart::FileReader& file, std::uint64_t size,
                             const std::string& dir, const std::string& target) {
  struct stat st {};
  if ((::stat(target.c_str(), &st) == 0 || errno != ENOENT) && markInUse(target)) return {};

  files::ContentDir textures{
      .Dir = dir, .TempDir = dir, .TempPattern = ".upload-*.tmp", .Mode = 0666};
  auto out = files::ContentWriter::Create(textures);
  if (!out) return base::Fail(fileError("failed to create skin file", out.error()));

  if (auto r = file.Seek(0); !r) return base::Fail(base::Wrap("failed to read file", r.error()));
  std::vector<char> buf(kCopyChunk);
  for (std::uint64_t left = size; left > 0;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto n = file.Read(std::span<char>(buf.data(), want));
    if (!n) return base::Fail(base::Wrap("failed to read file", n.error()));
    if (*n == 0) return base::Fail("failed to read file: unexpected end of file");
    if (auto r = out->Write(std::string_view(buf.data(), *n)); !r)
      return base::Fail(fileError("failed to write skin file", r.error()));
    left -= *n;
  }
  if (auto placed = out->Place(target); !placed)
    return base::Fail(fileError("failed to write skin file", placed.error()));
  return {};
}

}  // namespace

boost::asio::awaitable<base::Result<models::SessionProfileResponse>>
ProfileService::GetSignedProfile(const base::Context& ctx, const base::Uuid& uuid) const {
  auto found = co_await UserRepo.GetProfileByUUID(ctx, uuid);
  if (!found) co_return base::Fail(found.error());
  auto& [user, profile] = *found;
  // The model matters only for a skin, and most players have none.
  if (!profile.SkinHash.empty()) {
    auto model = co_await UserRepo.GetSkinModel(ctx, user.ID);
    if (!model) co_return base::Fail(model.error());
    profile.SkinModel = std::move(*model);
  }
  co_return co_await SignProfile(user, profile);
}

boost::asio::awaitable<base::Result<models::SessionProfileResponse>> ProfileService::SignProfile(
    const models::User& user, const models::Profile& profile) const {
  models::ProfilePropertyValue doc;
  doc.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  doc.ProfileID = user.UUID.Hex32();
  doc.ProfileName = user.Username;
  if (!profile.SkinHash.empty()) {
    doc.Textures.SKIN = models::TextureInfo{textureURL(domain, profile.SkinHash), std::nullopt};
    if (profile.SkinModel == "slim") doc.Textures.SKIN->Metadata = models::TextureMetadata{"slim"};
  }
  if (!profile.CapeHash.empty())
    doc.Textures.CAPE = models::TextureInfo{textureURL(domain, profile.CapeHash), std::nullopt};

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
    const http::multipart::FileHeader& header, std::string_view model) const {
  // A spooled upload is read back from disk, which may wait; one in memory is pure CPU work.
  auto& inspectPool = header.InMemory() ? pools.Cpu : pools.Blocking;
  auto inspect = [&file] { return inspectSkin(file); };
  auto skin = co_await base::Offload(inspectPool, inspect);
  if (!skin) co_return base::Fail(skin.error());

  if (texturesPath.empty()) co_return base::Fail(ErrTexturesPathMissing);
  std::string target = fmt::format("{}/{}", texturesPath, skin->Hash);

  std::uint64_t size = skin->Size;
  auto store = [this, &file, size, &target] { return storeSkin(file, size, texturesPath, target); };
  auto stored = co_await base::Offload(pools.Blocking, store);
  if (!stored) co_return base::Fail(stored.error());

  if (auto r = co_await UserRepo.UpdateSkinTx(ctx, userID, skin->Hash, model); !r)
    co_return base::Fail(r.error());
  // A janitor pass that took the file for a leftover just before it was marked may have removed
  // it: the row names it now, so it is written again (a pass that starts from here on sees the
  // row).
  auto restore = [this, &file, size, &target]() -> base::Result<void> {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 || errno != ENOENT) return {};
    return storeSkin(file, size, texturesPath, target);
  };
  co_return co_await base::Offload(pools.Blocking, restore);
}

}  // namespace core
