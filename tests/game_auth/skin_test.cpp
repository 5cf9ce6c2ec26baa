// Skin upload through the protected route: the PNG checks in their order, the texture store
// (digest names, permission bits, written once, never a partial file), the multipart refusals,
// and clients that go away mid-upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/fixture.h"
#include "images.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/sha1.h"
#include "stack.h"

namespace {

using namespace gameauthtest;
namespace json = boost::json;

accountstest::Db& db() {
  static accountstest::Db d("gameauth_skin");
  return d;
}

// Names in `dir`, sorted.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `fd` has something to read within a bound that only a broken server reaches.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 120'000) == 1;
}

// Open descriptors of this process that name a file under `dir` (deleted ones included).
std::vector<std::string> openFilesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string())) out.push_back(target.string());
  }
  return out;
}

class SkinUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    db().Clear();
    textures_ = workDir() / "textures";
    spool_ = workDir() / "spool";
    fs::remove_all(textures_);
    fs::remove_all(spool_);
    fs::create_directories(textures_);
    fs::create_directories(spool_);
    userID_ =
        db().InsertUser("Steve_01", "steve@example.com", "x", "user", true, std::string(kUuid));
    stack_.emplace(config());
  }
  // Skins into textures_, spooled parts into spool_.
  server::Config config() const {
    server::Config c = stackConfig(db().Url());
    c.TexturesStoragePath = textures_.string();
    c.TempDir = spool_.string();
    return c;
  }
  void TearDown() override {
    stack_.reset();
    // Nothing is ever left beside the stored skins, and no spooled part outlives its request.
    for (const auto& name : listDir(textures_)) EXPECT_EQ(name.size(), 40u) << name;
    EXPECT_TRUE(listDir(spool_).empty());
    EXPECT_TRUE(openFilesUnder(spool_).empty());
  }

  httptest::Response upload(const std::string& body, const std::string& contentType,
                            std::string token = {}) {
    if (token.empty()) token = webTokenFor(userID_);
    return request(stack_->Port(), "POST", "/api/user/skin", body,
                   "Content-Type: " + contentType + "\r\nAuthorization: Bearer " + token + "\r\n");
  }
  httptest::Response uploadSkin(const std::string& file, std::string token = {}) {
    Multipart m;
    m.Value("note", "hello").File("skin", "skin.png", file);
    return upload(m.Close(), m.ContentType(), std::move(token));
  }

  std::optional<std::string> skinHash(std::int64_t userID) {
    return db()
        .Query("SELECT skin_hash FROM profiles WHERE user_id = $1", {std::to_string(userID)})
        .at(0)
        .at(0);
  }

  fs::path textures_, spool_;
  std::int64_t userID_ = 0;
  std::optional<Stack> stack_;
};

std::string withCrcFlipped(std::string png, std::size_t chunkOffset) {
  std::uint32_t len = (std::uint32_t(std::uint8_t(png[chunkOffset])) << 24) |
                      (std::uint32_t(std::uint8_t(png[chunkOffset + 1])) << 16) |
                      (std::uint32_t(std::uint8_t(png[chunkOffset + 2])) << 8) |
                      std::uint8_t(png[chunkOffset + 3]);
  png[chunkOffset + 8 + len] ^= 0x01;
  return png;
}

TEST_F(SkinUpload, EachFileGetsItsAnswerInTheOrderOfTheChecks) {
  images::Png rgba;
  images::Png rgb;
  rgb.ColorType = 2;
  images::Png palette;
  palette.ColorType = 3;
  palette.Palette = 16;
  images::Png paletteAlpha = palette;
  paletteAlpha.Transparency = 4;
  images::Png noPalette;
  noPalette.ColorType = 3;
  images::Png alphaFirst;
  alphaFirst.ColorType = 3;
  alphaFirst.Extra = {{"tRNS", std::string(4, '\x80')}, {"PLTE", std::string(48, '\x10')}};
  images::Png old;
  old.Height = 32;
  images::Png hd;
  hd.Width = hd.Height = 128;

  std::string good = images::Encode(rgba);
  std::string corruptData = good;
  corruptData[corruptData.size() - 20] ^= 0x55;  // inside IDAT; its CRC no longer matches
  std::string lyingLength = good;
  lyingLength[11] = 12;  // IHDR claims 12 bytes
  std::string wrongSignature = good;
  wrongSignature[1] = 'Q';

  const std::string ok = "Skin updated successfully";
  const std::string notPng = "invalid PNG file\n";
  const std::string notSquare = "skin must be 64x64 pixels\n";
  struct Case {
    std::string Name;
    std::string File;
    int Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"64x64 RGBA", good, 200, ok},
      {"64x64 RGB", images::Encode(rgb), 200, ok},
      {"64x64 palette", images::Encode(palette), 200, ok},
      {"64x64 palette with tRNS", images::Encode(paletteAlpha), 200, ok},
      {"intact header, corrupt image data", corruptData, 200, ok},
      {"64x32", images::Encode(old), 400, notSquare},
      {"128x128", images::Encode(hd), 400, notSquare},
      {"JPEG", images::Jpeg(64, 64), 400, notPng},
      {"palette without PLTE", images::Encode(noPalette), 400, notPng},
      {"tRNS before PLTE", images::Encode(alphaFirst), 400, notPng},
      {"truncated inside IHDR", good.substr(0, 20), 400, notPng},
      {"signature only", good.substr(0, 8), 400, notPng},
      {"empty file", "", 400, notPng},
      {"IHDR CRC wrong", withCrcFlipped(good, 8), 400, notPng},
      {"IHDR length lying", lyingLength, 400, notPng},
      {"wrong signature", wrongSignature, 400, notPng},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    db().Exec("UPDATE profiles SET skin_hash = NULL");
    auto r = uploadSkin(c.File);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    std::string hash = crypto::Sha1Hex(c.File);
    fs::path stored = textures_ / hash;
    if (c.Status == 200) {
      EXPECT_EQ(r.Count("X-Content-Type-Options"), 0u);
      ASSERT_TRUE(fs::exists(stored));
      EXPECT_EQ(readFile(stored), c.File);
      EXPECT_EQ(skinHash(userID_), hash);
    } else {
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(fs::exists(stored));
      EXPECT_EQ(skinHash(userID_), std::nullopt);
    }
  }
}

TEST_F(SkinUpload, StoredSkinHasTheUsualModeAndTheProfilePointsToIt) {
  std::string png = images::Encode({});
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(uploadSkin(png).Status, 200);
  std::string hash = crypto::Sha1Hex(png);
  struct stat st {};
  ASSERT_EQ(::stat((textures_ / hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  auto r = request(stack_->Port(), "GET",
                   "/sessionserver/session/minecraft/profile/" + std::string(kUuid));
  ASSERT_EQ(r.Status, 200);
  auto value = json::parse(r.Body).at("properties").at(0).at("value").as_string();
  auto doc = json::parse(*crypto::Base64Decode(std::string(value)));
  EXPECT_EQ(doc.at("textures").at("SKIN").at("url").as_string(),
            "http://" + std::string(kDomain) + "/files/textures/" + hash);
}

// The optional field "model" marks a skin drawn for slim arms; the classic one keeps its entry
// exactly as before, and a refused model changes nothing.
TEST_F(SkinUpload, ModelFieldMarksSlimSkins) {
  images::Png second;
  second.Seed = 9;
  std::string png = images::Encode({}), other = images::Encode(second);
  auto skinEntry = [&] {
    auto r = request(stack_->Port(), "GET",
                     "/sessionserver/session/minecraft/profile/" + std::string(kUuid));
    EXPECT_EQ(r.Status, 200);
    auto value = json::parse(r.Body).at("properties").at(0).at("value").as_string();
    auto doc = json::parse(*crypto::Base64Decode(std::string(value)));
    return json::serialize(doc.at("textures").at("SKIN"));
  };
  auto withModel = [&](const std::string& file, std::optional<std::string> model) {
    Multipart m;
    if (model) m.Value("model", *model);
    m.File("skin", "skin.png", file);
    return upload(m.Close(), m.ContentType());
  };
  std::string url = "http://" + std::string(kDomain) + "/files/textures/";
  std::string slim =
      R"({"url":")" + url + crypto::Sha1Hex(png) + R"(","metadata":{"model":"slim"}})";

  ASSERT_EQ(withModel(png, "slim").Status, 200);
  EXPECT_EQ(skinEntry(), slim);
  for (std::string bad : {"Slim", "alex", "", "slim "}) {
    auto r = withModel(other, bad);
    EXPECT_EQ(r.Status, 400) << bad;
    EXPECT_EQ(r.Body, "Invalid skin model\n");
  }
  EXPECT_EQ(skinEntry(), slim);
  EXPECT_EQ(listDir(textures_), std::vector<std::string>{crypto::Sha1Hex(png)});

  ASSERT_EQ(withModel(other, "default").Status, 200);
  EXPECT_EQ(skinEntry(), R"({"url":")" + url + crypto::Sha1Hex(other) + R"("})");
  ASSERT_EQ(withModel(png, "slim").Status, 200);
  // A new skin without a model is a classic one again.
  ASSERT_EQ(withModel(other, std::nullopt).Status, 200);
  EXPECT_EQ(skinEntry(), R"({"url":")" + url + crypto::Sha1Hex(other) + R"("})");
  EXPECT_EQ(
      db().Query("SELECT skin_model FROM profiles WHERE user_id = $1", {std::to_string(userID_)})
          .at(0)
          .at(0),
      std::nullopt);
}

TEST_F(SkinUpload, SameImageTwiceIsWrittenOnceAndSharedByBothUsers) {
  std::int64_t other = db().InsertUser("Alex", "alex@example.com", "x");
  std::string png = images::Encode({});
  std::string hash = crypto::Sha1Hex(png);
  ASSERT_EQ(uploadSkin(png).Status, 200);
  struct stat first {};
  ASSERT_EQ(::stat((textures_ / hash).c_str(), &first), 0);
  ASSERT_EQ(uploadSkin(png, webTokenFor(other)).Status, 200);
  ASSERT_EQ(uploadSkin(png).Status, 200);
  struct stat again {};
  ASSERT_EQ(::stat((textures_ / hash).c_str(), &again), 0);
  EXPECT_EQ(first.st_ino, again.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, again.st_mtim.tv_nsec);
  EXPECT_EQ(skinHash(userID_), hash);
  EXPECT_EQ(skinHash(other), hash);
  EXPECT_EQ(listDir(textures_), std::vector<std::string>{hash});
}

// An upload that finds its file there already leaves its content and modification time, and
// sets its access time: the janitor spares a file used that recently while its row is written.
TEST_F(SkinUpload, ReusedFileIsMarkedAsUsed) {
  std::string png = images::Encode({});
  fs::path stored = textures_ / crypto::Sha1Hex(png);
  writeFile(stored, png);
  auto twoDaysAgo =
      std::chrono::duration_cast<std::chrono::seconds>(
          (std::chrono::system_clock::now() - std::chrono::hours(48)).time_since_epoch())
          .count();
  const struct timespec old[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stored.c_str(), old, 0), 0);
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ASSERT_EQ(uploadSkin(png).Status, 200);
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, twoDaysAgo);
  EXPECT_GE(st.st_atim.tv_sec, std::chrono::system_clock::to_time_t(before));
}

TEST_F(SkinUpload, AnythingAlreadyUnderTheDigestNameIsTrusted) {
  std::string png = images::Encode({});
  std::string hash = crypto::Sha1Hex(png);
  writeFile(textures_ / hash, "placed by an operator");
  ASSERT_EQ(uploadSkin(png).Status, 200);
  EXPECT_EQ(readFile(textures_ / hash), "placed by an operator");
  EXPECT_EQ(skinHash(userID_), hash);
}

// The directory is the configured one; without one the service still starts, and each upload
// of a valid skin is refused.
TEST_F(SkinUpload, TextureDirectoryAsConfigured) {
  std::string png = images::Encode({});
  std::string hash = crypto::Sha1Hex(png);
  auto withTextures = [&](const std::string& dir) {
    server::Config c = config();
    c.TexturesStoragePath = dir;
    stack_.reset();
    stack_.emplace(c);
  };

  withTextures("");
  auto r = uploadSkin(png);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "textures storage path not configured\n");
  // A file that is no PNG is refused as such first.
  EXPECT_EQ(uploadSkin(images::Jpeg(64, 64)).Body, "invalid PNG file\n");
  EXPECT_EQ(skinHash(userID_), std::nullopt);

  // The file system's failure names the directory: it goes to the log, not to the client.
  fs::path missing = workDir() / "no-such-dir";
  withTextures(missing.string());
  {
    accountstest::LogCapture log;
    r = uploadSkin(png);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "failed to update skin\n");
    auto msgs = log.Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].starts_with("skin upload failed: failed to create skin file: open " +
                                    missing.string() + "/"))
        << msgs[0];
    EXPECT_TRUE(msgs[0].ends_with(": no such file or directory")) << msgs[0];
  }
  EXPECT_EQ(skinHash(userID_), std::nullopt);

  // A trailing slash gives a double slash, which the file system takes.
  withTextures(textures_.string() + "/");
  EXPECT_EQ(uploadSkin(png).Status, 200);
  EXPECT_EQ(readFile(textures_ / hash), png);
}

// A write that fails half-way leaves neither a partial file under the digest name nor the
// temporary file: the next upload of the image stores it whole.
TEST_F(SkinUpload, FailedWriteLeavesNoPartialSkin) {
  images::Png img;
  img.Extra = {{"tEXt", "Comment" + std::string(1, '\0') + std::string(8192, 'w')}};
  std::string png = images::Encode(img);
  std::string hash = crypto::Sha1Hex(png);

  // Files of this process may not grow beyond 4 KiB for the length of one upload.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 4096;
  std::vector<std::string> msgs;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  httptest::Response r;
  {
    accountstest::LogCapture log;
    r = uploadSkin(png);
    msgs = log.Messages();
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "failed to update skin\n");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("skin upload failed: failed to write skin file: write " +
                                  textures_.string() + "/"))
      << msgs[0];
  EXPECT_TRUE(msgs[0].ends_with(": file too large")) << msgs[0];
  EXPECT_TRUE(listDir(textures_).empty());
  EXPECT_EQ(skinHash(userID_), std::nullopt);

  EXPECT_EQ(uploadSkin(png).Status, 200);
  EXPECT_EQ(readFile(textures_ / hash), png);
}

TEST_F(SkinUpload, UserWithoutProfileRowKeepsTheStoredFile) {
  std::int64_t bare = db().InsertUser("Bare", "bare@example.com", "x", "user", false);
  images::Png img;
  img.Seed = 9;
  std::string png = images::Encode(img);
  for (std::int64_t id : {bare, std::int64_t{987654}}) {
    auto r = uploadSkin(png, webTokenFor(id));
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "user not found\n");
  }
  EXPECT_EQ(readFile(textures_ / crypto::Sha1Hex(png)), png);
}

// A database that does not answer: the upload is refused with a text that tells nothing of the
// server (its address, its port); the log has the database's error.
TEST_F(SkinUpload, DatabaseDownAnswersWithoutItsDetail) {
  server::Config c = config();
  c.DatabaseURL = "postgresql://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=5";
  stack_.reset();
  stack_.emplace(c);
  images::Png img;
  img.Seed = 11;
  std::string png = images::Encode(img);
  accountstest::LogCapture log;
  auto r = uploadSkin(png);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "failed to update skin\n");
  auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("skin upload failed: ")) << msgs[0];
  EXPECT_NE(msgs[0].find("127.0.0.1"), std::string::npos) << msgs[0];
  // The file was stored before the database was asked, and stays for the next upload.
  EXPECT_EQ(readFile(textures_ / crypto::Sha1Hex(png)), png);
}

TEST_F(SkinUpload, ClaimsDecideTheUser) {
  std::string png = images::Encode({});
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The id is the number truncated toward zero.
  auto r = uploadSkin(
      png, webToken({{"user_id", static_cast<double>(userID_) + 0.9}, {"exp", now + 60}}));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(skinHash(userID_), crypto::Sha1Hex(png));

  for (const auto& claims : {boost::json::object{{"role", "user"}},
                             boost::json::object{{"user_id", std::to_string(userID_)}},
                             boost::json::object{{"user_id", nullptr}},
                             boost::json::object{{"user_id", boost::json::array{1}}}}) {
    r = uploadSkin(png, webToken(claims));
    EXPECT_EQ(r.Status, 500) << boost::json::serialize(claims);
    EXPECT_EQ(r.Body, "Invalid user_id in token\n");
  }

  r = request(stack_->Port(), "POST", "/api/user/skin", "x", "Content-Type: text/plain\r\n");
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, "Authorization header required\n");
}

TEST_F(SkinUpload, MalformedFormsAreInvalidUploads) {
  std::string png = images::Encode({});
  Multipart good;
  good.File("skin", "skin.png", png);
  const std::string b = good.Boundary;
  const std::string ct = good.ContentType();
  std::string part =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"skin\"; filename=\"s.png\"\r\n\r\n" +
      png + "\r\n";
  struct Case {
    std::string Name;
    std::string Body;
    std::string ContentType;
  };
  const std::vector<Case> cases = {
      {"no content type", good.Close(), ""},
      {"JSON", R"({"skin":"x"})", "application/json"},
      {"form without boundary", good.Close(), "multipart/form-data"},
      {"mixed, not form-data", good.Close(), "multipart/mixed; boundary=" + b},
      {"body with another boundary", good.Close(), "multipart/form-data; boundary=other"},
      {"missing final boundary", good.Body, ct},
      {"cut off inside the file", part.substr(0, part.size() / 2), ct},
      {"boundary line broken", "--" + b + "x\r\n" + part.substr(b.size() + 4) + "--" + b + "--\r\n",
       ct},
      {"part header without end",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"skin\"; filename=\"s.png\"\r\n", ct},
      {"huge part header",
       "--" + b + "\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n" + part.substr(b.size() + 4) +
           "--" + b + "--\r\n",
       ct},
      {"file under another field", Multipart().File("avatar", "s.png", png).Close(), ct},
      {"field name in another case", Multipart().File("Skin", "s.png", png).Close(), ct},
      {"skin as a plain value", Multipart().Value("skin", png).Close(), ct},
      {"empty form", "--" + b + "--\r\n", ct},
      {"empty body", "", ct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = upload(c.Body, c.ContentType);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "Invalid file upload\n");
  }
  EXPECT_EQ(skinHash(userID_), std::nullopt);
  EXPECT_TRUE(listDir(textures_).empty());
  // The first file of the field counts.
  Multipart two;
  images::Png other;
  other.Height = 32;
  two.File("skin", "a.png", png).File("skin", "b.png", images::Encode(other));
  EXPECT_EQ(upload(two.Close(), two.ContentType()).Status, 200);
}

// A valid 64x64 PNG of exactly `size` bytes: an ancillary chunk before the image data pads it.
std::string skinOfSize(std::size_t size) {
  auto padded = [](std::size_t pad) {
    images::Png img;
    img.Extra = {{"tEXt", "Comment" + std::string(1, '\0') + std::string(pad, 'p')}};
    return images::Encode(img);
  };
  std::size_t base = padded(0).size();
  if (size < base) throw std::logic_error("skin too small to pad");
  return padded(size - base);
}

// Sends `head` and then `body` in pieces from a thread of its own while the answer is read: the
// server may answer and stop reading long before the body is all sent.
httptest::Response answerWhileSending(unsigned short port, const std::string& head,
                                      const std::vector<std::string>& body) {
  httptest::RawClient c(port, std::chrono::seconds(60));
  std::thread sender([&] {
    if (!c.Send(head)) return;
    for (const auto& piece : body)
      if (!c.Send(piece)) return;
  });
  auto r = c.Read();
  c.ShutdownWrite();
  sender.join();
  if (!r) throw std::runtime_error("no answer");
  return *r;
}

// A skin file beyond 4 MiB, or a body that cannot hold a smaller one, is refused with 413 before
// anything of it is stored; exactly 4 MiB is taken. TearDown sees that nothing was left spooled.
TEST_F(SkinUpload, OversizedUploadsAreRefusedBeforeTheyAreStored) {
  const std::string tooLarge = "skin file is larger than 4 MiB\n";
  std::string largest = skinOfSize(4 << 20);
  std::string over = skinOfSize((4 << 20) + 1);

  auto r = uploadSkin(over);
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(r.Body, tooLarge);
  // A PNG of at most 4 MiB with data after it counts with that data.
  r = uploadSkin(largest + "x");
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(r.Body, tooLarge);
  EXPECT_TRUE(listDir(textures_).empty());
  EXPECT_EQ(skinHash(userID_), std::nullopt);

  // A body that says it is too large is refused unread; one that does not say is refused as it
  // grows past the limit.
  std::string auth = "Authorization: Bearer " + webTokenFor(userID_) + "\r\n";
  Multipart m;
  m.File("skin", "skin.png", std::string(64 << 20, 'x'));
  std::string form = m.Close();
  std::string head = "POST /api/user/skin HTTP/1.1\r\nHost: test\r\n" + auth +
                     "Content-Type: " + m.ContentType() + "\r\n";
  r = answerWhileSending(stack_->Port(),
                         head + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n",
                         {form.substr(0, 1000)});
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(r.Body, tooLarge);
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < form.size(); at += 1 << 20) {
    std::string piece = form.substr(at, 1 << 20);
    chunks.push_back(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  }
  chunks.push_back("0\r\n\r\n");
  r = answerWhileSending(stack_->Port(), head + "Transfer-Encoding: chunked\r\n\r\n", chunks);
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(r.Body, tooLarge);
  EXPECT_TRUE(listDir(textures_).empty());
  EXPECT_EQ(skinHash(userID_), std::nullopt);

  r = uploadSkin(largest);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(readFile(textures_ / crypto::Sha1Hex(largest)), largest);
}

// What follows the PNG's IEND chunk is not stored: the file holds the PNG up to and including
// IEND, its name and the profile's hash are the digest of that. A PNG without IEND is no PNG.
TEST_F(SkinUpload, DataAfterTheEndIsNotStored) {
  std::string png = images::Encode({});
  std::string hash = crypto::Sha1Hex(png);
  for (const std::string& tail : {std::string("PK\x03\x04 a hidden archive"),
                                  std::string(100000, '\0'), std::string("\0\0\0\x01tEXtx")}) {
    db().Exec("UPDATE profiles SET skin_hash = NULL");
    fs::remove_all(textures_);
    fs::create_directories(textures_);
    auto r = uploadSkin(png + tail);
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(listDir(textures_), std::vector<std::string>{hash});
    EXPECT_EQ(readFile(textures_ / hash), png);
    EXPECT_EQ(skinHash(userID_), hash);
  }

  std::string noEnd = png.substr(0, png.size() - 12);
  auto r = uploadSkin(noEnd);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "invalid PNG file\n");
}

TEST_F(SkinUpload, LargeUploadIsSpooledAndStoredWhole) {
  images::Png img;
  // An ancillary chunk before the image data makes a valid skin of some 3 MiB.
  img.Extra = {{"tEXt", "Comment" + std::string(1, '\0') + std::string(3 << 20, 'z')}};
  std::string png = images::Encode(img);
  Multipart m;
  m.File("skin", "big.png", png);
  auto r = upload(m.Close(), m.ContentType());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(readFile(textures_ / crypto::Sha1Hex(png)), png);
}

// The files made in a directory, as inotify reports them.
class CreatedFiles {
 public:
  explicit CreatedFiles(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0)
      throw std::runtime_error("inotify: " + std::string(std::strerror(errno)));
  }
  ~CreatedFiles() { ::close(fd_); }
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;

  // Waits for the next file made there; false only when none comes within a bound that a
  // broken server alone reaches.
  bool Next() {
    if (!readable(fd_)) return false;
    alignas(inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

// A request log that the test reads: one line per request, written when the request has ended.
class RequestLines {
 public:
  RequestLines() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Writer = std::make_shared<const http::LineWriter>(fds_[1], false);
  }
  ~RequestLines() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  RequestLines(const RequestLines&) = delete;
  RequestLines& operator=(const RequestLines&) = delete;

  // Waits until `n` lines have come in all; false only past a bound that a broken server alone
  // reaches.
  bool WaitFor(std::size_t n) {
    while (seen_ < n) {
      if (!readable(fds_[0])) return false;
      char buf[4096];
      ssize_t got = ::read(fds_[0], buf, sizeof buf);
      if (got <= 0) return false;
      seen_ += static_cast<std::size_t>(std::count(buf, buf + got, '\n'));
    }
    return true;
  }

  std::shared_ptr<const http::LineWriter> Writer;

 private:
  int fds_[2];
  std::size_t seen_ = 0;
};

TEST_F(SkinUpload, ClientGoingAwayMidUploadLeavesNothingBehind) {
  RequestLines requests;
  stack_.reset();
  stack_.emplace(config(), requests.Writer);
  CreatedFiles spooled(spool_);

  std::string png = images::Encode({});
  Multipart m;
  m.File("skin", "skin.png", png + std::string(2 << 20, 'x'));
  std::string body = m.Close();
  const std::vector<std::size_t> cuts = {100, body.size() / 2, body.size() - 10};
  for (std::size_t cut : cuts) {
    httptest::RawClient c(stack_->Port());
    c.Send("POST /api/user/skin HTTP/1.1\r\nHost: test\r\nContent-Type: " + m.ContentType() +
           "\r\nAuthorization: Bearer " + webTokenFor(userID_) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.Send(std::string_view(body).substr(0, cut));
    if (cut > (1 << 20)) {
      // Far beyond the in-memory allowance the part is spooled, and held open while the request
      // waits for the rest.
      ASSERT_TRUE(spooled.Next());
      EXPECT_FALSE(openFilesUnder(spool_).empty());
    }
    c.Abort();
  }
  // The server notices each departure on its own. A request's log line comes once its handler
  // has returned, its spooled part closed.
  ASSERT_TRUE(requests.WaitFor(cuts.size()));
  EXPECT_TRUE(openFilesUnder(spool_).empty());
  EXPECT_TRUE(listDir(textures_).empty());
  // And it keeps serving.
  EXPECT_EQ(uploadSkin(png).Status, 200);
  stack_.reset();  // before its request log goes
}

}  // namespace
