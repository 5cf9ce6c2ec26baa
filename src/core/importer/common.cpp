#include "core/importer/common.h"

namespace importer::detail {

base::Result<std::string> readEntry(zip::EntryReader& reader, std::size_t limit) {
  std::string out;
  auto n = reader.ReadAll([&](std::string_view piece) -> base::Result<void> {
    if (piece.size() > limit - out.size())
      return base::Fail(reader.Info().Name + " is larger than " + std::to_string(limit) + " bytes");
    out.append(piece);
    return {};
  });
  if (!n) return base::Fail(n.error());
  return out;
}

base::Result<std::vector<const zip::Entry*>> overrideEntries(const zip::Archive& archive,
                                                             std::string_view prefix) {
  std::vector<const zip::Entry*> taken;
  for (const auto& entry : archive.Entries()) {
    if (!entry.Name.starts_with(prefix) || entry.IsDir()) continue;
    if (auto r = zip::CheckRelativePath(std::string_view(entry.Name).substr(prefix.size())); !r)
      return base::Fail(r.error());
    taken.push_back(&entry);
  }
  return taken;
}

base::Result<void> storeOverrides(const zip::Archive& archive,
                                  const std::vector<const zip::Entry*>& entries,
                                  std::string_view prefix, FileStore& store,
                                  std::vector<models::ModpackFile>& out) {
  for (const zip::Entry* entry : entries) {
    auto reader = archive.OpenEntry(*entry);
    if (!reader) return base::Fail(reader.error());
    auto stored = store.Put(*reader);
    if (!stored) return base::Fail(stored.error());
    out.push_back(models::ModpackFile{
        .ModpackID = 0,
        .RelativePath = entry->Name.substr(prefix.size()),
        .FileHash = std::move(stored->Hash),
        .FileSize = stored->Size,
        .DownloadURL = "",
    });
  }
  return {};
}

namespace {

// Sends a 200 answer's body into the store and drops any other.
class StoreSink : public http::BodySink {
 public:
  explicit StoreSink(FileStore& store) : writer_(store.Writer()) {}
  bool Accept(const http::ClientResponse& head) override { return head.StatusCode == 200; }
  base::Result<void> Write(std::string_view chunk) override {
    writer_.Write(chunk);
    return {};
  }
  StoreWriter& Writer() { return writer_; }

 private:
  StoreWriter writer_;
};

}  // namespace

base::Result<StoredFile> downloadAndProcessFile(const http::Client& client, FileStore& store,
                                                const std::string& url) {
  StoreSink sink(store);
  auto head = client.Stream(url, {}, sink);
  if (!head) return base::Fail(head.error());
  if (head->StatusCode != 200) return base::Fail("bad status downloading file: " + head->Status);
  return sink.Writer().Commit();
}

}  // namespace importer::detail
