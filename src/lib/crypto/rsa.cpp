/*
 * Loads RSA private keys from PEM text and signs SHA-1 digests with them. Loading finds the first
 * well-formed PEM block, decodes it to DER, tries PKCS#1 and then PKCS#8, checks that the key's
 * parameters agree, and gives the key a process-wide id. Signing uses that id to find a prepared
 * context in a per-thread cache, which holds its own duplicate of the key. The parsers empty
 * OpenSSL's error queue behind them, so stale entries from loading do not turn up as the reason
 * for a signing failure.
 */
#include "lib/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/crypto/base64.h"
#include "lib/crypto/digests.h"
#include "lib/crypto/sha1.h"
#include "lib/files/error.h"
#include "lib/files/io.h"

namespace crypto {

namespace {

// "open <path>: no such file or directory": the reason in the usual lower-case form.
base::Result<std::string> readFile(const std::string& path) {
  auto data = files::ReadFile(path);
  if (!data) return base::Fail(files::WithLowerReason(data.error()));
  return data;
}

// --- PEM ------------------------------------------------------------------------------------

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

// The line starting at `pos` (without its line feed) and the position after it.
std::pair<std::string_view, std::size_t> lineAt(std::string_view text, std::size_t pos) {
  std::size_t end = text.find('\n', pos);
  // A last line without a line feed returns the end of the text as its next position, which ends
  // decodeBlock's loop.
  if (end == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, end - pos), end + 1};
}

// Decodes the block whose BEGIN line starts at `begin`; none if the block is not well formed.
std::optional<std::string> decodeBlock(std::string_view text, std::size_t begin) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  auto [typeLine, bodyStart] = lineAt(text, begin);
  typeLine = trimLineEnd(typeLine);
  // The length test keeps the two dash runs from overlapping and the subtraction below from
  // wrapping around. The shortest line that passes is "-----BEGIN -----", with an empty label.
  if (typeLine.size() < kBegin.size() + kDashes.size() || !typeLine.ends_with(kDashes))
    return std::nullopt;
  std::string_view type =
      typeLine.substr(kBegin.size(), typeLine.size() - kBegin.size() - kDashes.size());
  std::string endLine = "-----END " + std::string(type) + "-----";

  std::string base64;
  bool inHeaders = true;
  for (std::size_t pos = bodyStart; pos < text.size();) {
    auto [raw, next] = lineAt(text, pos);
    std::string_view line = trimLineEnd(raw);
    pos = next;
    if (line.starts_with("-----END ")) {
      // The END label must repeat the BEGIN label exactly; otherwise the block is dropped and
      // FirstPemBlock goes on searching.
      if (line != endLine) return std::nullopt;
      auto der = Base64Decode(base64);
      if (!der) return std::nullopt;
      return std::move(*der);
    }
    // Headers ("Proc-Type: ...") precede the data, up to an optional blank line.
    if (inHeaders && line.find(':') != std::string_view::npos) continue;
    // Only a blank line met before any data ends the headers here; later blank lines simply add
    // nothing to base64.
    if (inHeaders && line.empty()) {
      inHeaders = false;
      continue;
    }
    // The first data line closes the header section, so a colon after it is no longer skipped but
    // goes into the base64 text.
    inHeaders = false;
    for (char c : line)
      if (c != ' ' && c != '\t') base64 += c;
  }
  return std::nullopt;
}

// --- DER ------------------------------------------------------------------------------------

// One DER element header: tag, and the span of its contents.
struct DerElement {
  unsigned char Tag = 0;
  std::size_t ContentStart = 0, ContentEnd = 0;
};

// Reads the element header at pos and succeeds only if its contents lie wholly inside der, so the
// ContentEnd of one element can be used as the position of the next.
std::optional<DerElement> readDer(std::string_view der, std::size_t pos) {
  if (pos + 2 > der.size()) return std::nullopt;
  DerElement e;
  e.Tag = static_cast<unsigned char>(der[pos]);
  std::size_t len = static_cast<unsigned char>(der[pos + 1]);
  pos += 2;
  // With the top bit set, the low seven bits count the length bytes that follow: 30 82 04 a4 has n
  // = 2 and a length of 0x04a4 = 1188, with contents starting four bytes in. A count of 0 is the
  // indefinite form, which DER does not allow.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || pos + n > der.size()) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(der[pos + i]);
    pos += n;
  }
  // pos is at most der.size() here, so subtracting cannot wrap, whereas pos + len might where
  // size_t is 32 bits wide.
  if (len > der.size() - pos) return std::nullopt;
  e.ContentStart = pos;
  e.ContentEnd = pos + len;
  return e;
}

// PKCS#1 RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... } covering the whole
// input. The decoder below also takes other layouts, so the shape is checked first.
bool hasPkcs1Shape(std::string_view der) {
  auto seq = readDer(der, 0);
  if (!seq || seq->Tag != 0x30 || seq->ContentEnd != der.size()) return false;
  auto version = readDer(der, seq->ContentStart);
  if (!version || version->Tag != 0x02) return false;
  auto modulus = readDer(der, version->ContentEnd);
  // This is where PKCS#8 drops out: after its version comes the algorithm SEQUENCE, tag 0x30,
  // instead of an INTEGER.
  return modulus && modulus->Tag == 0x02;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Signing with inconsistent parameters would give signatures nobody can verify.
bool consistent(EVP_PKEY* pkey) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_pairwise_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

base::Result<PkeyPtr> parsePkcs1(std::string_view der) {
  if (!hasPkcs1Shape(der)) return base::Fail("not a PKCS#1 RSA private key");
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  bool ok = dctx != nullptr && OSSL_DECODER_from_data(dctx, &data, &left) == 1;
  OSSL_DECODER_CTX_free(dctx);
  // Ownership is taken before the result is tested, so a key the decoder produced is freed on
  // every failure path.
  PkeyPtr key(pkey);
  ERR_clear_error();
  // The decoder moves data forward and lowers left as it reads, so a nonzero left means bytes
  // remain after the key.
  if (!ok || !key || left != 0) return base::Fail("malformed PKCS#1 RSA private key");
  if (!consistent(key.get())) return base::Fail("RSA private key parameters are inconsistent");
  return key;
}

base::Result<PkeyPtr> parsePkcs8(std::string_view der) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size()));
  // d2i advances data past what it parsed; ending short of the input's end means trailing bytes,
  // which are refused.
  bool whole = data == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  if (p8 == nullptr || !whole) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    ERR_clear_error();
    return base::Fail("not a PKCS#8 private key");
  }
  // The key is built from p8 but does not depend on it afterwards, so p8 can be freed before the
  // result is tested.
  PkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  if (!key) return base::Fail("PKCS#8 private key of an unknown algorithm or malformed");
  return key;
}

// Starts at 1 because 0 is the id of a default-constructed RsaPrivateKey. Parsing the same PEM
// twice gives two ids and thus two cache entries per signing thread.
std::atomic<std::uint64_t> nextKeyId{1};

// --- Signing contexts -------------------------------------------------------------------------

// Each thread signs with its own copy of the key: a shared RSA key serialises its threads on the
// key's blinding state, and a prepared context saves the per-call setup.
class SigningContexts {
 public:
  ~SigningContexts() {
    for (auto& e : entries_) release(e);
  }

  // Returns this thread's context for key id, building it on first use, or null if OpenSSL
  // refuses. The cache owns the context, which stays valid until its entry is evicted or the
  // thread ends. Lookup goes by id and not by address because a freed key's address can be reused
  // by another key.
  EVP_PKEY_CTX* For(std::uint64_t id, const EVP_PKEY* pkey) {
    for (auto& e : entries_)
      if (e.Id == id) return e.Ctx;
    Entry e{id, EVP_PKEY_dup(const_cast<EVP_PKEY*>(pkey)), nullptr};
    if (e.Key != nullptr) e.Ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, e.Key, nullptr);
    // sign_init must come first, since padding and digest are settings of an initialised signing
    // operation. A failed entry is released and not stored, so the next call tries again.
    if (e.Ctx == nullptr || EVP_PKEY_sign_init(e.Ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(e.Ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(e.Ctx, detail::Sha1Md()) != 1) {
      release(e);
      return nullptr;
    }
    // A process signs with one key; a few slots cover tests and key changes.
    if (entries_.size() == kSlots) {
      // Entries are evicted in order of insertion, not of last use: a fifth key pushes out the
      // first one. Entry holds bare pointers, so it must be released before erase or its key and
      // context would leak.
      release(entries_.front());
      entries_.erase(entries_.begin());
    }
    entries_.push_back(e);
    return e.Ctx;
  }

 private:
  struct Entry {
    std::uint64_t Id;
    EVP_PKEY* Key;
    EVP_PKEY_CTX* Ctx;
  };
  static constexpr std::size_t kSlots = 4;

  // Entry has no destructor, which lets push_back copy it without a double free. Both free
  // functions accept null, so half-built entries can be passed too.
  static void release(Entry& e) {
    EVP_PKEY_CTX_free(e.Ctx);
    EVP_PKEY_free(e.Key);
  }
  std::vector<Entry> entries_;
};

}  // namespace

int RsaPrivateKey::Bits() const { return EVP_PKEY_get_bits(pkey_.get()); }

base::Result<std::string> FirstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t pos = 0; (pos = text.find(kBegin, pos)) != std::string_view::npos;
       pos += kBegin.size()) {
    // A marker in the middle of a line is skipped; a block must start the text or follow a line
    // feed.
    if (pos != 0 && text[pos - 1] != '\n') continue;
    if (auto der = decodeBlock(text, pos)) return std::move(*der);
  }
  return base::Fail("no PEM block");
}

base::Result<RsaPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return base::Fail("failed to parse PEM block containing the key");
  // Any PKCS#1 failure leads to the PKCS#8 attempt, and the first error is kept so that the final
  // message can give both reasons.
  auto key = parsePkcs1(*der);
  if (!key) {
    auto pkcs8 = parsePkcs8(*der);
    // The decoded key bytes are wiped once both parsers have read them and before any of the
    // returns below.
    OPENSSL_cleanse(der->data(), der->size());
    if (!pkcs8)
      return base::Fail("failed to parse private key: " + key.error().Text() + " / " +
                        pkcs8.error().Text());
    // Checked before consistency, so a valid key of another algorithm gets its own message.
    if (EVP_PKEY_is_a(pkcs8->get(), "RSA") != 1) return base::Fail("key is not an RSA private key");
    if (!consistent(pkcs8->get()))
      return base::Fail("failed to parse private key: " + key.error().Text() +
                        " / RSA private key parameters are inconsistent");
    key = std::move(pkcs8);
  } else {
    OPENSSL_cleanse(der->data(), der->size());
  }
  RsaPrivateKey out;
  // Ownership moves to a shared_ptr with the same deleter; the last copy of the RsaPrivateKey
  // frees the key.
  out.pkey_ = std::shared_ptr<EVP_PKEY>(key->release(), PkeyFree{});
  out.id_ = nextKeyId.fetch_add(1);
  return out;
}

base::Result<RsaPrivateKey> LoadRsaPrivateKey(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return base::Fail(base::Wrap("failed to read private key file", pem.error()));
  auto key = ParseRsaPrivateKeyPem(*pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  return key;
}

base::Result<std::string> SignSha1Pkcs1v15(const RsaPrivateKey& key, std::string_view data) {
  if (!key.pkey_) return base::Fail("rsa: no key loaded");
  // One cache per thread means that no lock is needed and no context is used by two threads at
  // once.
  thread_local SigningContexts contexts;
  EVP_PKEY_CTX* ctx = contexts.For(key.id_, key.pkey_.get());
  if (ctx == nullptr)
    return base::Fail("rsa: preparing to sign failed: " +
                      detail::TakeOpensslError("unknown error"));
  Sha1Digest digest = Sha1(data);
  // The buffer takes the largest size a signature can have, 256 bytes for a 2048-bit key. len goes
  // in as that capacity and comes back as the length written.
  std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(key.pkey_.get())), '\0');
  std::size_t len = sig.size();
  if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, digest.data(),
                    digest.size()) != 1)
    return base::Fail("rsa: signing failed: " + detail::TakeOpensslError("unknown error"));
  sig.resize(len);
  return sig;
}

}  // namespace crypto
