/*
 * Tests loading an RSA private key from a PEM file and signing with it using SHA-1 and PKCS#1
 * v1.5. OpenSSL generates the keys once per process and encodes them in several forms; the tests
 * wrap these in PEM blocks, damage some, write them to a temporary directory and load them from
 * there. Signatures are checked by calling OpenSSL directly with only the public key,
 * independently of the code under test. Failures are compared by their full text.
 */
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/base64.h"
#include "lib/crypto/rsa.h"

namespace {

namespace fs = std::filesystem;

// Lets unique_ptr release the key, so keys are freed on each path out of a test.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key material in the forms the loader must tell apart, made once for the suite.
struct Keys {
  Pkey Rsa, Ec, Ed;
  std::string Pkcs1Der, Pkcs8Der, EcPkcs8Der, EcSec1Der, EdPkcs8Der;
  std::string Pkcs1Pem, Pkcs8Pem, EncryptedPkcs8Pem, EncryptedPkcs1Pem;
};

// For an RSA key "type-specific" gives PKCS#1 and for an EC key its SEC1 form, while
// "PrivateKeyInfo" gives PKCS#8 for either. With a cipher the output is encrypted under a fixed
// passphrase, which must be set before the encoding runs.
std::string encode(EVP_PKEY* key, const char* format, const char* structure,
                   const char* cipher = nullptr) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, format, structure, nullptr);
  EXPECT_NE(ctx, nullptr);
  if (cipher != nullptr) {
    OSSL_ENCODER_CTX_set_cipher(ctx, cipher, nullptr);
    OSSL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char*>("pass"), 4);
  }
  // A null pointer makes OpenSSL allocate the buffer itself. The bytes are then copied into the
  // string, and the buffer must be released with OPENSSL_free.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1) << format << " " << structure;
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// A PEM block of `der` under any label, with 64-character lines.
std::string pem(const std::string& label, const std::string& der, const char* eol = "\n") {
  std::string b = crypto::Base64Encode(der);
  std::string out = "-----BEGIN " + label + "-----" + eol;
  // substr stops at the end of the text, so the last line may be shorter than 64 characters.
  for (std::size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + eol;
  return out + "-----END " + label + "-----" + eol;
}

const Keys& keys() {
  // The first call generates the keys, which is slow for RSA, and later calls return the same
  // object. It is never deleted, so it stays valid until the process ends.
  static const Keys* k = [] {
    auto* k = new Keys;
    k->Rsa.reset(EVP_RSA_gen(2048));
    k->Ec.reset(EVP_EC_gen("P-256"));
    k->Ed.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    k->Pkcs1Der = encode(k->Rsa.get(), "DER", "type-specific");
    k->Pkcs8Der = encode(k->Rsa.get(), "DER", "PrivateKeyInfo");
    k->EcPkcs8Der = encode(k->Ec.get(), "DER", "PrivateKeyInfo");
    k->EcSec1Der = encode(k->Ec.get(), "DER", "type-specific");
    k->EdPkcs8Der = encode(k->Ed.get(), "DER", "PrivateKeyInfo");
    k->Pkcs1Pem = encode(k->Rsa.get(), "PEM", "type-specific");
    k->Pkcs8Pem = encode(k->Rsa.get(), "PEM", "PrivateKeyInfo");
    k->EncryptedPkcs8Pem = encode(k->Rsa.get(), "PEM", "EncryptedPrivateKeyInfo", "AES-128-CBC");
    k->EncryptedPkcs1Pem = encode(k->Rsa.get(), "PEM", "type-specific", "AES-128-CBC");
    return k;
  }();
  return *k;
}

class RsaKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("crypto-rsa-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Writing the same name again replaces the
    // content, which the table tests do for each row.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

// The steps depend on their order: the init call fills pctx, on which the padding is then set.
// pctx belongs to ctx and is freed with it. A failing step and a wrong signature both give false.
bool verifies(EVP_PKEY* publicKey, std::string_view data, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      EVP_DigestVerifyInit_ex(ctx, &pctx, "SHA1", nullptr, nullptr, publicKey, nullptr) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The public half alone, so that verification cannot lean on the private key.
Pkey publicOnly(const EVP_PKEY* key) {
  std::string der;
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key, &buf);
  der.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a separate
  // pointer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkey(d2i_PUBKEY(nullptr, &p, len));
}

TEST_F(RsaKeyFile, LoadsTheFirstBlockInEitherForm) {
  const Keys& k = keys();
  struct Case {
    const char* name;
    std::string content;
  };
  // The label is not trusted to tell the form: PKCS#1 data loads under a PKCS#8 label, and PKCS#8
  // data under an unrelated one. In "first block wins" the second block holds an EC key, which
  // would be refused if it were chosen. A block whose body does not decode is passed over in
  // favour of the next one.
  const Case cases[] = {
      {"PKCS#1 as written by OpenSSL", k.Pkcs1Pem},
      {"PKCS#8 as written by OpenSSL", k.Pkcs8Pem},
      {"PKCS#1 under a PKCS#8 label", pem("PRIVATE KEY", k.Pkcs1Der)},
      {"PKCS#8 under any label", pem("SOMETHING ELSE", k.Pkcs8Der)},
      {"text around the block", "key for the signed profile\n" + k.Pkcs1Pem + "trailing notes\n"},
      {"CRLF line ends", pem("RSA PRIVATE KEY", k.Pkcs1Der, "\r\n")},
      {"no final line feed", k.Pkcs8Pem.substr(0, k.Pkcs8Pem.size() - 1)},
      {"first block wins", k.Pkcs8Pem + pem("PRIVATE KEY", k.EcPkcs8Der)},
      {"broken block is skipped", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + k.Pkcs1Pem},
  };
  // One plain PKCS#1 file sets the expected signature that the key from each row has to reproduce.
  auto reference = crypto::LoadRsaPrivateKey(write("ref.pem", k.Pkcs1Pem));
  ASSERT_TRUE(reference.has_value()) << reference.error().Text();
  auto refSig = crypto::SignSha1Pkcs1v15(*reference, "data");
  ASSERT_TRUE(refSig.has_value());
  for (const auto& c : cases) {
    auto key = crypto::LoadRsaPrivateKey(write("key.pem", c.content));
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().Text();
    EXPECT_EQ(key->Bits(), 2048) << c.name;
    // PKCS#1 v1.5 is deterministic: the same key gives the same signature.
    EXPECT_EQ(*crypto::SignSha1Pkcs1v15(*key, "data"), *refSig) << c.name;
  }
}

TEST_F(RsaKeyFile, FailureTexts) {
  const Keys& k = keys();
  // The loader tries PKCS#1 and then PKCS#8, and when neither fits the text reports both attempts
  // in that order.
  const std::string both =
      "failed to parse private key: not a PKCS#1 RSA private key / not a PKCS#8 private key";
  // Changing one modulus byte keeps the DER well formed but breaks n = p * q.
  std::string inconsistent = k.Pkcs1Der;
  // Byte 20 lies in the modulus: the sequence header takes 4 bytes, the version 3, the integer
  // header 4 and the leading zero 1, so the modulus proper starts at byte 12.
  inconsistent[20] = static_cast<char>(inconsistent[20] ^ 0x01);
  std::string mismatched = pem("RSA PRIVATE KEY", k.Pkcs1Der);
  // rfind picks the label in the END line and leaves BEGIN as it was, so the two no longer match.
  mismatched.replace(mismatched.rfind("RSA PRIVATE KEY"), 15, "EC PRIVATE KEY");
  struct Case {
    const char* name;
    std::string content;
    std::string failure;
  };
  // Three stages fail with different texts: finding a block, parsing it, and checking the kind of
  // key. An EC key in PKCS#8 parses and is refused for its kind, but in its own SEC1 form it fits
  // neither format. The truncated row keeps 600 bytes, about half of the key. In the last row the
  // first half of the text names the inconsistency instead of the usual PKCS#1 message.
  const Case cases[] = {
      {"empty file", "", "failed to parse PEM block containing the key"},
      {"no PEM at all", "not a key\n", "failed to parse PEM block containing the key"},
      {"raw DER", k.Pkcs1Der, "failed to parse PEM block containing the key"},
      {"BEGIN without END", k.Pkcs1Pem.substr(0, k.Pkcs1Pem.find("-----END")),
       "failed to parse PEM block containing the key"},
      {"END of another label", mismatched, "failed to parse PEM block containing the key"},
      {"BEGIN not at a line start", "x" + k.Pkcs1Pem,
       "failed to parse PEM block containing the key"},
      {"EC key in PKCS#8", pem("PRIVATE KEY", k.EcPkcs8Der), "key is not an RSA private key"},
      {"Ed25519 key in PKCS#8", pem("PRIVATE KEY", k.EdPkcs8Der), "key is not an RSA private key"},
      {"EC key in its own form", pem("EC PRIVATE KEY", k.EcSec1Der), both},
      {"garbage in a block", pem("RSA PRIVATE KEY", "garbage bytes"), both},
      {"truncated DER", pem("RSA PRIVATE KEY", k.Pkcs1Der.substr(0, 600)), both},
      {"encrypted PKCS#8", k.EncryptedPkcs8Pem, both},
      {"encrypted PKCS#1 with headers", k.EncryptedPkcs1Pem, both},
      {"inconsistent parameters", pem("RSA PRIVATE KEY", inconsistent),
       "failed to parse private key: RSA private key parameters are inconsistent / not a PKCS#8 "
       "private key"},
  };
  // Makes sure the encoder really wrote the old-style encryption header; otherwise the row for
  // encrypted PKCS#1 would not test what it says.
  ASSERT_NE(k.EncryptedPkcs1Pem.find("Proc-Type"), std::string::npos);
  for (const auto& c : cases) {
    auto key = crypto::LoadRsaPrivateKey(write("key.pem", c.content));
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().Text(), c.failure) << c.name;
  }
}

TEST_F(RsaKeyFile, FileSystemFailures) {
  std::string missing = (dir_ / "absent.pem").string();
  auto r = crypto::LoadRsaPrivateKey(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "failed to read private key file: open " + missing + ": no such file or directory");
  // A directory can be opened but not read, so the text says "read" where a missing file gives
  // "open".
  auto d = crypto::LoadRsaPrivateKey(dir_.string());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(),
            "failed to read private key file: read " + dir_.string() + ": is a directory");
  auto e = crypto::LoadRsaPrivateKey("");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "failed to read private key file: open : no such file or directory");
}

TEST_F(RsaKeyFile, SignatureVerifiesWithThePublicKey) {
  const Keys& k = keys();
  auto key = crypto::LoadRsaPrivateKey(write("key.pem", k.Pkcs8Pem));
  ASSERT_TRUE(key.has_value());
  Pkey pub = publicOnly(key->Native());
  ASSERT_TRUE(pub);
  const std::string value = crypto::Base64Encode(R"({"timestamp":1,"profileId":"x"})");
  auto sig = crypto::SignSha1Pkcs1v15(*key, value);
  ASSERT_TRUE(sig.has_value());
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(verifies(pub.get(), value, *sig));
  // One added character must make the signature fail, which also shows that verifies() can return
  // false.
  EXPECT_FALSE(verifies(pub.get(), value + "x", *sig));
  auto other = crypto::SignSha1Pkcs1v15(*key, value + "x");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *sig);
  auto empty = crypto::SignSha1Pkcs1v15(*key, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(verifies(pub.get(), "", *empty));
}

TEST_F(RsaKeyFile, ConcurrentSigningWithSharedKeys) {
  const Keys& k = keys();
  // More keys than a thread keeps contexts for, so contexts are also dropped and rebuilt.
  std::vector<crypto::RsaPrivateKey> loaded;
  std::vector<Pkey> generated;
  for (int i = 0; i < 6; ++i) {
    std::string der = k.Pkcs1Der;
    if (i > 0) {
      // The first key is the shared 2048-bit one. The other five are fresh 1024-bit keys, which
      // are quicker to generate.
      generated.emplace_back(EVP_RSA_gen(1024));
      der = encode(generated.back().get(), "DER", "type-specific");
    }
    auto key = crypto::LoadRsaPrivateKey(
        write("k" + std::to_string(i) + ".pem", pem("RSA PRIVATE KEY", der)));
    ASSERT_TRUE(key.has_value());
    loaded.push_back(*key);
  }
  std::vector<Pkey> pubs;
  // pubs[i] belongs to loaded[i]. Both lists are complete before the threads start, which then
  // only read them.
  for (const auto& key : loaded) pubs.push_back(publicOnly(key.Native()));

  constexpr int kThreads = 8, kRounds = 30;
  // Each thread counts in its own element, and the vector never grows while they run, so no lock
  // is needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Even threads all use key 0, so they contend for one key. Odd threads walk through the
        // six keys, so round 7 uses key 1.
        std::size_t which = t % 2 == 0 ? 0 : static_cast<std::size_t>(i) % loaded.size();
        // The text is unique to thread and round, so a signature mixed up between threads would
        // not verify.
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto sig = crypto::SignSha1Pkcs1v15(loaded[which], data);
        if (!sig || !verifies(pubs[which].get(), data, *sig)) ++failures[t];
      }
    });
  }
  // The counters may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// The header lines end at the blank line and are left out. The two body lines are then joined and
// decoded as one, so Zm9v and YmFy give "foobar".
TEST(Pem, FirstBlockSkipsHeaders) {
  std::string text =
      "-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X\n\nZm9v\nYmFy\n-----END "
      "THING-----\n";
  auto der = crypto::FirstPemBlock(text);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(*der, "foobar");
  EXPECT_FALSE(
      crypto::FirstPemBlock("-----BEGIN THING-----\nZm9v\n-----END OTHER-----\n").has_value());
}

}  // namespace
