#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/user_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/offload.h"
#include "lib/base/uuid.h"
#include "lib/crypto/rsa.h"
#include "lib/http/multipart.h"
#include "models/game_auth.h"

namespace core {

// The largest skin upload taken: a 64x64 skin is a few KiB, and this leaves room for any real
// file with its metadata chunks. A larger one is refused before anything of it is stored.
inline constexpr std::uint64_t MaxSkinBytes = std::uint64_t{4} << 20;
inline const base::Error ErrSkinTooLarge{"skin file is larger than 4 MiB"};
// The other refusals of a skin upload; its failures (reading the upload, writing the file, the
// database) carry file paths and server errors, which are for the log only.
inline const base::Error ErrInvalidPNG{"invalid PNG file"};
inline const base::Error ErrSkinNot64x64{"skin must be 64x64 pixels"};
inline const base::Error ErrTexturesPathMissing{"textures storage path not configured"};

// Player profiles as the game sees them: the signed textures property, and skin uploads into
// the texture directory. Immutable after construction; the key is only read.
class ProfileService {
 public:
  // `privateKey` signs the textures property (crypto::LoadRsaPrivateKey reads it from a PEM
  // file); `domain` is used verbatim as the host of texture URLs.
  ProfileService(const database::UserRepository& userRepo, crypto::RsaPrivateKey privateKey,
                 std::string domain, std::string texturesPath, base::Pools pools)
      : UserRepo(userRepo),
        privateKey(std::move(privateKey)),
        domain(std::move(domain)),
        texturesPath(std::move(texturesPath)),
        pools(pools) {}

  // The player's id, name and one "textures" property: a Base64 JSON document with the
  // request time and the skin and cape URLs, signed with RSASSA-PKCS1-v1_5 over SHA-1 of the
  // Base64 text. ErrUserNotFound for a player without user or profile row.
  boost::asio::awaitable<base::Result<models::SessionProfileResponse>> GetSignedProfile(
      const base::Context& ctx, const base::Uuid& uuid) const;

  // The same answer for a player already read: `user`'s UUID and Username, `profile`'s
  // SkinHash, CapeHash and SkinModel (a slim skin's entry carries its model).
  boost::asio::awaitable<base::Result<models::SessionProfileResponse>> SignProfile(
      const models::User& user, const models::Profile& profile) const;

  // Checks that `file` is at most MaxSkinBytes (ErrSkinTooLarge) and a 64x64 PNG (ErrInvalidPNG,
  // ErrSkinNot64x64) that ends in an IEND chunk, stores the PNG up to and including IEND
  // (whatever follows it is dropped) in the textures directory under the SHA-1 of the stored
  // bytes (once; an existing file of that name is trusted, and its access time set, so that the
  // janitor, which spares files used within core::LeftoverAge, leaves it while the row is
  // written), records the digest as the user's skin hash, with `model` ("slim", or empty for the
  // classic arms; database::ErrUserNotFound without a profile), and writes the file again should
  // it have gone meanwhile. Without a directory (the service starts without one) every upload of
  // a valid skin fails with ErrTexturesPathMissing. `header` only tells where the content lives.
  boost::asio::awaitable<base::Result<void>> UpdateUserSkin(
      const base::Context& ctx, std::int64_t userID, http::multipart::FileReader& file,
      const http::multipart::FileHeader& header, std::string_view model = {}) const;

  // The signing key's public half as PEM, which verifies every textures property.
  base::Result<std::string> PublicKeyPem() const { return crypto::PublicKeyPem(privateKey); }

  const database::UserRepository& UserRepo;

 private:
  crypto::RsaPrivateKey privateKey;
  std::string domain;        // host of texture URLs, a port included
  std::string texturesPath;  // where skins are stored; may be empty
  base::Pools pools;
};

}  // namespace core
