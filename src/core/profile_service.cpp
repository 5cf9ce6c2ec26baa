#include "core/profile_service.h"

#include <sys/stat.h>

#include <fmt/format.h>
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

// The file system's reason in its usual lower-case form: "permission denied".
base::Error fileError(std::string_view context, const base::Error& err) {
  return base::Wrap(context, files::WithLowerReason(err));
}

// Writes the upload under a temporary name beside the target that can never be taken for a
// digest, flushes it, renames it to `target` unless a skin stands there by then, and flushes the
// directory: so a file under a digest name is always complete and outlives a power cut once the
// upload is answered. The temporary file is removed on every failure.
base::Result<void> storeSkin(http::multipart::FileReader& file, const std::string& dir,
                             const std::string& target) {
  struct stat st {};
  // Something already stands there (or the lookup fails): it is trusted as this skin.
  if (::stat(target.c_str(), &st) == 0 || errno != ENOENT) return {};

  files::ContentDir textures{
      .Dir = dir, .TempDir = dir, .TempPattern = ".upload-*.tmp", .Mode = 0666};
  auto out = files::ContentWriter::Create(textures);
  if (!out) return base::Fail(fileError("failed to create skin file", out.error()));

  if (auto r = file.Seek(0); !r) return base::Fail(base::Wrap("failed to read file", r.error()));
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = file.Read(buf);
    if (!n) return base::Fail(base::Wrap("failed to read file", n.error()));
    if (*n == 0) break;
    if (auto r = out->Write(std::string_view(buf.data(), *n)); !r)
      return base::Fail(fileError("failed to write skin file", r.error()));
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
  if (skin->Header.Width != 64 || skin->Header.Height != 64) co_return base::Fail(ErrSkinNot64x64);

  if (texturesPath.empty()) co_return base::Fail(ErrTexturesPathMissing);
  std::string target = fmt::format("{}/{}", texturesPath, skin->Hash);

  auto store = [this, &file, &target] { return storeSkin(file, texturesPath, target); };
  auto stored = co_await base::Offload(pools.Blocking, store);
  if (!stored) co_return base::Fail(stored.error());

  co_return co_await UserRepo.UpdateSkinTx(ctx, userID, skin->Hash, model);
}

}  // namespace core
