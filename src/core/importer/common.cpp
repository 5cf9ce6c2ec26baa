/*
 * Brings a pack's files into the store by two routes: entries of its archive and downloads over
 * HTTP. For the archive, overrideEntries selects and checks entries, entriesBytes sums them, and
 * storeOverrides stores that list under the same prefix. For downloads, Downloads::Get sets the
 * byte limit, and a sink checks each piece as it arrives and the whole at commit. The archive's
 * total has to pass checkImportBytes before a Downloads is built with it, because the constructor
 * subtracts it from the import limit.
 */
#include "core/importer/common.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "lib/crypto/sha512.h"
#include "lib/zip/limits.h"

namespace importer {

bool IsRefusal(const base::Error& err) {
  // These causes mean that the pack or its downloads broke a rule or limit. ErrImportStopped is
  // not among them, so a cancelled import does not count as a refusal.
  for (const base::Error* cause : {&zip::ErrLimit, &zip::ErrUnsafePath, &zip::ErrPathConflict,
                                   &ErrTooLarge, &ErrMismatch, &http::ErrAddressNotAllowed})
    if (base::Is(err, *cause)) return true;
  return false;
}

}  // namespace importer

namespace importer::detail {

base::Result<std::string> readEntry(zip::EntryReader& reader, std::size_t limit) {
  std::string out;
  auto n = reader.ReadAll([&](std::string_view piece) -> base::Result<void> {
    // Comparing with the room left avoids a sum that could overflow, and `out` never exceeds the
    // limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes held, a piece of 3 is
    // refused before it is appended.
    if (piece.size() > limit - out.size())
      return base::Fail(reader.Info().Name + " is larger than " + std::to_string(limit) + " bytes");
    out.append(piece);
    return {};
  });
  if (!n) return base::Fail(n.error());
  return out;
}

base::Result<std::vector<const zip::Entry*>> overrideEntries(const zip::Archive& archive,
                                                             std::string_view prefix,
                                                             zip::PathSet& paths) {
  // The pointers refer to the archive's own entries, so the archive must outlive the list.
  std::vector<const zip::Entry*> taken;
  for (const auto& entry : archive.Entries()) {
    if (!entry.Name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(entry.Name).substr(prefix.size());
    if (entry.IsDir()) {
      // Directories are not returned, but they are recorded so that a file clashing with one is
      // noticed. `paths` belongs to the caller and can gather names over several calls.
      if (auto r = paths.AddDirectory(rest); !r) return base::Fail(r.error());
      continue;
    }
    if (auto r = zip::CheckRelativePath(rest); !r) return base::Fail(r.error());
    if (auto r = paths.AddFile(rest); !r) return base::Fail(r.error());
    taken.push_back(&entry);
  }
  return taken;
}

std::uint64_t entriesBytes(const std::vector<const zip::Entry*>& entries) {
  std::uint64_t total = 0;
  for (const zip::Entry* e : entries)
    if (__builtin_add_overflow(total, e->Size, &total)) return UINT64_MAX;
  return total;
}

base::Result<void> checkImportBytes(std::uint64_t declared, const ImportLimits& limits) {
  if (declared <= limits.MaxImportBytes) return {};
  return base::Fail(base::Error::WithCause(
      fmt::format("the pack's files hold {} bytes, more than the import limit of {}", declared,
                  limits.MaxImportBytes),
      ErrTooLarge));
}

// On failure `out` keeps the files stored before it, so the caller must not take it for a complete
// list.
base::Result<void> storeOverrides(const zip::Archive& archive,
                                  const std::vector<const zip::Entry*>& entries,
                                  std::string_view prefix, FileStore& store,
                                  std::vector<models::ModpackFile>& out, const base::Context& stop,
                                  ProgressListener* listener) {
  if (listener && !entries.empty()) listener->Enter(ImportStage::Storing);
  for (const zip::Entry* entry : entries) {
    if (stop.Cancelled()) return base::Fail(ErrImportStopped);
    auto reader = archive.OpenEntry(*entry);
    if (!reader) return base::Fail(reader.error());
    auto stored = storeEntry(store, *reader, stop);
    if (!stored) return base::Fail(stored.error());
    // With the prefix "overrides/", the entry "overrides/a/b.txt" is listed as "a/b.txt". The
    // entries must begin with `prefix`, as those from overrideEntries do. The URL is empty because
    // the content came from the archive.
    out.push_back(models::ModpackFile{
        .ModpackID = 0,
        .RelativePath = entry->Name.substr(prefix.size()),
        .FileHash = std::move(stored->Hash),
        .FileSize = stored->Size,
        .DownloadURL = "",
    });
    if (listener) listener->FileStored();
  }
  return {};
}

base::Result<StoredFile> storeEntry(FileStore& store, zip::EntryReader& entry,
                                    const base::Context& stop) {
  // The store pulls the content through this callback one buffer at a time, so a large entry is
  // never held whole here and cancellation is noticed between pieces.
  return store.Put([&entry, &stop](std::span<char> out) -> base::Result<std::size_t> {
    if (stop.Cancelled()) return base::Fail(ErrImportStopped);
    return entry.Read(out);
  });
}

namespace {

// Packs may write digests in either case, so "AB" equals "ab". Digests of different lengths are
// never equal.
bool equalHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

base::Error mismatch(std::string text) {
  return base::Error::WithCause(std::move(text), ErrMismatch);
}

// Sends a 200 answer's body into the store and drops any other; ends the transfer as soon as the
// body passes its declared size or the limit.
class StoreSink : public http::BodySink {
 public:
  // `declared` is kept by reference and must outlive the sink. SHA-512 is computed only when the
  // pack declares one; SHA-1 needs no hasher here because the store's own hash serves for it.
  StoreSink(FileStore& store, const DeclaredFile& declared, std::uint64_t maxBytes,
            ProgressListener* listener)
      : writer_(store.Writer()), declared_(declared), maxBytes_(maxBytes), listener_(listener) {
    if (!declared_.Sha512.empty()) sha512_.emplace();
  }
  bool Accept(const http::ClientResponse& head) override { return head.StatusCode == 200; }
  base::Result<void> Write(std::string_view chunk) override {
    size_ += chunk.size();
    // Counted and checked before the chunk reaches the writer: with 100 bytes declared, chunks of
    // 60 and 50 make 110, and the second is never written. A negative declared size counts as 0
    // instead of turning into a huge unsigned number.
    if (declared_.Size &&
        size_ > static_cast<std::uint64_t>(std::max<std::int64_t>(*declared_.Size, 0)))
      return base::Fail(
          mismatch(fmt::format("larger than the {} bytes the pack declares", *declared_.Size)));
    if (size_ > maxBytes_)
      return base::Fail(base::Error::WithCause(
          fmt::format("download larger than the limit of {} bytes", maxBytes_), ErrTooLarge));
    if (sha512_) sha512_->Update(chunk);
    writer_.Write(chunk);
    if (listener_) listener_->Downloaded(chunk.size());
    return {};
  }

  // To be called once, after the whole body has arrived, since it finishes the SHA-512.
  base::Result<StoredFile> Commit() {
    std::string sha512 = sha512_ ? sha512_->FinishHex() : std::string();
    return writer_.Commit([&](const StoredFile& got) -> base::Result<void> {
      // Catches a body that ended short, which Write cannot notice.
      if (declared_.Size && got.Size != *declared_.Size)
        return base::Fail(mismatch(
            fmt::format("{} bytes where the pack declares {}", got.Size, *declared_.Size)));
      if (!declared_.Sha1.empty() && !equalHex(got.Hash, declared_.Sha1))
        return base::Fail(
            mismatch(fmt::format("SHA-1 {} where the pack declares {}", got.Hash, declared_.Sha1)));
      if (sha512_ && !equalHex(sha512, declared_.Sha512))
        return base::Fail(mismatch(
            fmt::format("SHA-512 {} where the pack declares {}", sha512, declared_.Sha512)));
      return {};
    });
  }

 private:
  StoreWriter writer_;
  const DeclaredFile& declared_;
  std::uint64_t maxBytes_;
  std::uint64_t size_ = 0;
  std::optional<crypto::Sha512Hasher> sha512_;
  ProgressListener* listener_;
};

}  // namespace

base::Result<StoredFile> downloadAndProcessFile(const http::Client& client, FileStore& store,
                                                const std::string& url,
                                                const DeclaredFile& declared,
                                                std::uint64_t maxBytes, const base::Context& stop,
                                                ProgressListener* listener) {
  // A declared size beyond the limit would only be read to be thrown away.
  if (declared.Size && *declared.Size > 0 && static_cast<std::uint64_t>(*declared.Size) > maxBytes)
    return base::Fail(base::Error::WithCause(
        fmt::format("the pack declares {} bytes, more than the download limit of {}",
                    *declared.Size, maxBytes),
        ErrTooLarge));
  StoreSink sink(store, declared, maxBytes, listener);
  auto head = client.Stream(url, {}, sink, stop);
  if (!head) {
    // A transfer ended by `stop` is reported as the import's own stop, so callers need not know
    // the HTTP error.
    if (base::Is(head.error(), http::ErrTransferStopped)) return base::Fail(ErrImportStopped);
    return base::Fail(head.error());
  }
  // Another status is still a completed transfer for the client, so it is checked here. Its body
  // was not accepted, and the sink is dropped without a commit.
  if (head->StatusCode != 200) return base::Fail("bad status downloading file: " + head->Status);
  return sink.Commit();
}

base::Result<StoredFile> Downloads::Get(const std::string& url, const DeclaredFile& declared) {
  // With a download limit of 100 and 130 left, a file of 80 leaves 50, so the next may hold at
  // most 50.
  std::uint64_t limit = std::min(maxDownloadBytes_, left_);
  auto stored = downloadAndProcessFile(client_, store_, url, declared, limit, stop_, listener_);
  // A failed download uses up nothing. The stored size is within `limit`, hence within `left_`, so
  // this cannot wrap. The count is not synchronised, so calls on one object must not overlap.
  if (stored) left_ -= static_cast<std::uint64_t>(stored->Size);
  return stored;
}

}  // namespace importer::detail
