/*
 * Turns a CurseForge modpack archive into a list of stored files, and fetches such an archive from
 * a project's page address. Import runs importInto with a batch store: it reads the manifest, asks
 * the API about each listed file, checks paths and summed sizes, and only then downloads mods and
 * stores overrides. DownloadModpackFromURL chains slugFromURL, findModpackBySlug and
 * getLatestModpackFileURL, then streams the archive through FileSink into a temporary file. API
 * calls use HTTPClient with the key in a header; downloads use HTTPClientLong, which is not given
 * the key.
 */
#include "core/importer/curseforge.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include <fmt/core.h>

#include "core/importer/common.h"
#include "core/importer/temp_archive.h"
#include "lib/json/decode.h"
#include "lib/log/log.h"
#include "lib/zip/limits.h"
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"

namespace importer {

namespace {

constexpr std::string_view GameID = "432";

// A query component: blanks as "+", letters, digits and - _ . ~ as they are, every other byte
// percent-encoded.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, one above 0x7F would be negative and c >> 4
  // would index outside hex. UTF-8 "é" (C3 A9) becomes "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Copies an answer body into a file, up to a limit.
class FileSink : public http::BodySink {
 public:
  FileSink(files::TempFile& file, std::uint64_t maxBytes, ProgressListener* listener)
      : file_(file), maxBytes_(maxBytes), listener_(listener) {}
  base::Result<void> Write(std::string_view chunk) override {
    written_ += chunk.size();
    // The chunk is counted before it is written, so the one that crosses the limit is refused
    // whole. With a limit of 10, chunks of 6 and 4 pass, while 6 and 5 fail with only 6 bytes in
    // the file.
    if (written_ > maxBytes_)
      return base::Fail(base::Error::WithCause(
          fmt::format("download larger than the limit of {} bytes", maxBytes_), ErrTooLarge));
    if (listener_) listener_->Downloaded(chunk.size());
    return file_.Write(chunk);
  }

 private:
  // Held by reference, so the temporary file must outlive the sink.
  files::TempFile& file_;
  std::uint64_t maxBytes_;
  ProgressListener* listener_;
  std::uint64_t written_ = 0;
};

// The SHA-1 among the digests the API states, or empty.
std::string declaredSha1(const std::vector<CurseForgeFileHash>& hashes) {
  // The first non-empty SHA-1 wins. An empty result means "not declared" once it is put into
  // DeclaredFile, so such a file is not refused for lacking a digest.
  for (const auto& h : hashes)
    if (h.Algo == 1 && !h.Value.empty()) return h.Value;
  return {};
}

}  // namespace

// Two arguments read settings, and the order in which arguments are evaluated is unspecified, so
// its parts are copied here and not moved.
CurseForgeImporter::CurseForgeImporter(std::string storagePath, std::string apiKey,
                                       std::string tempDir, std::string apiOrigin,
                                       ImportSettings settings)
    : CurseForgeImporter(std::move(storagePath), std::move(apiKey), std::move(tempDir),
                         http::Client(APITimeout),
                         http::Client(http::ClientOptions{.Timeout = DownloadTimeout,
                                                          .Destinations = settings.Downloads}),
                         std::move(apiOrigin), settings.Limits) {}

CurseForgeImporter::CurseForgeImporter(std::string storagePath, std::string apiKey,
                                       std::string tempDir, http::Client httpClient,
                                       http::Client httpClientLong, std::string apiOrigin,
                                       ImportLimits limits)
    : StoragePath(std::move(storagePath)),
      APIKey(std::move(apiKey)),
      HTTPClient(std::move(httpClient)),
      HTTPClientLong(std::move(httpClientLong)),
      APIOrigin(std::move(apiOrigin)),
      TempDir(std::move(tempDir)),
      Limits(std::move(limits)) {}

base::Result<std::int64_t> CurseForgeImporter::findModpackBySlug(const std::string& slug) {
  // The slug arrives percent-decoded from slugFromURL, so it may hold "&" or "#"; unescaped, these
  // would change the query.
  std::string url =
      fmt::format("{}/v1/mods/search?gameId={}&slug={}", APIOrigin, GameID, queryEscape(slug));
  http::ClientHeaders headers{{"x-api-key", APIKey}};
  auto resp = HTTPClient.Get(url, headers, Stop);
  if (!resp) return base::Fail(resp.error());
  auto search = json::DecodeFirst<CurseForgeSearchResponse>(resp->Body);
  if (!search) return base::Fail(search.error());
  if (search->Data.empty())
    return base::Fail(fmt::format("modpack with slug '{}' not found", slug));
  // The first match is taken; the empty list was ruled out above, as front() on it would be
  // undefined.
  return search->Data.front().ID;
}

base::Result<std::string> CurseForgeImporter::getLatestModpackFileURL(std::int64_t projectID) {
  http::ClientHeaders headers{{"x-api-key", APIKey}};
  auto resp =
      HTTPClient.Get(fmt::format("{}/v1/mods/{}/files", APIOrigin, projectID), headers, Stop);
  if (!resp) return base::Fail(resp.error());
  auto files = json::DecodeFirst<CurseForgeFilesResponse>(resp->Body);
  if (!files) return base::Fail(files.error());
  if (files->Data.empty())
    return base::Fail(fmt::format("no files found for projectID {}", projectID));
  // "Latest" rests on the order of the API's answer: the first entry is taken and no dates are
  // compared.
  return std::move(files->Data.front().DownloadURL);
}

base::Result<CurseForgeFile> CurseForgeImporter::getFileInfo(std::int64_t projectID,
                                                             std::int64_t fileID) {
  http::ClientHeaders headers{{"x-api-key", APIKey}};
  auto resp = HTTPClient.Get(fmt::format("{}/v1/mods/{}/files/{}", APIOrigin, projectID, fileID),
                             headers, Stop);
  if (!resp) return base::Fail(resp.error());
  // Checked before decoding, so that an error answer is reported by its status and not read as a
  // file description. importInto logs a failure from here and skips the file.
  if (resp->StatusCode != 200)
    return base::Fail(
        fmt::format("bad status getting file info for fileID {}: {}", fileID, resp->Status));
  auto file = json::DecodeFirst<CurseForgeFile>(resp->Body);
  if (!file) return base::Fail(base::Wrap("failed to decode file info response", file.error()));
  return std::move(*file);
}

base::Result<std::vector<models::ModpackFile>> CurseForgeImporter::Import(
    const std::string& archivePath) {
  return ImportWithBatch(StoragePath,
                         [&](FileStore& store) { return importInto(archivePath, store); });
}

base::Result<std::vector<models::ModpackFile>> CurseForgeImporter::importInto(
    const std::string& archivePath, FileStore& store) {
  auto archive = zip::OpenWithin(archivePath, Limits.Archive);
  if (!archive) return base::Fail(archive.error());

  auto read = detail::readIndex<CurseForgeManifest>(*archive, "manifest.json");
  if (!read) return base::Fail(read.error());
  // Refers into read, which therefore has to stay alive for the whole import.
  const CurseForgeManifest& manifest = *read;

  // Override paths are checked before any API call, so a hostile archive costs no traffic.
  std::string prefix = manifest.Overrides + "/";
  // One set serves both the overrides and the mods below, so AddFile can judge a mod's path
  // against the override paths too.
  zip::PathSet paths;
  auto overrides = detail::overrideEntries(*archive, prefix, paths);
  if (!overrides) return base::Fail(overrides.error());
  std::uint64_t overrideBytes = detail::entriesBytes(*overrides);

  // Every mod is described first, so that all paths and declared sizes are checked before
  // anything is downloaded or stored.
  struct Mod {
    std::int64_t FileID = 0;
    CurseForgeFileInfo Data;
    std::string RelativePath;
  };
  std::vector<Mod> mods;
  // Starts at the override bytes, since MaxImportBytes covers downloads and archive files
  // together.
  std::uint64_t declared = overrideBytes;
  for (const auto& file : manifest.Files) {
    if (Stop.Cancelled()) return base::Fail(ErrImportStopped);
    auto info = getFileInfo(file.ProjectID, file.FileID);
    // A file given up because the import is to stop is no file to skip.
    if (Stop.Cancelled()) return base::Fail(ErrImportStopped);
    if (!info) {
      logging::Printf("Importer: WARN - Could not get info for fileID {}, skipping. Error: {}",
                      file.FileID, info.error());
      // Files dropped in this loop never enter mods, so they are not part of the total given to
      // the Listener and need no FileSkipped call.
      continue;
    }
    CurseForgeFileInfo& data = info->Data;
    if (data.DownloadURL.empty()) {
      logging::Printf("Importer: WARN - Empty download URL for file '{}' (fileID {}), skipping.",
                      data.FileName, file.FileID);
      continue;
    }
    auto where = fmt::format("file name of fileID {}", file.FileID);
    // The name is checked as the API gave it, before the "mods/" prefix and CleanPath could hide a
    // part such as "..". A bad name ends the whole import, unlike missing info or a missing URL,
    // which only skip the file.
    if (auto r = zip::CheckRelativePath(data.FileName); !r)
      return base::Fail(base::Wrap(where, r.error()));
    std::string relative = CleanPath("mods/" + data.FileName);
    if (auto r = paths.AddFile(relative); !r) return base::Fail(base::Wrap(where, r.error()));
    // A missing or negative length counts as 0. Cast directly, -1 would become
    // 18446744073709551615 and fail the size check by itself.
    auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(data.FileLength.value_or(0), 0));
    // On overflow the builtin stores the wrapped sum, so it is replaced by the maximum. Otherwise
    // 2^64-2 plus 3 would come out as 1 and pass the limit.
    if (__builtin_add_overflow(declared, size, &declared)) declared = UINT64_MAX;
    // data is emptied by this move, so its name and length have to be read before it.
    mods.push_back(Mod{file.FileID, std::move(data), std::move(relative)});
  }
  // Files without a declared length added nothing, so this total is a lower bound of what will be
  // stored.
  if (auto r = detail::checkImportBytes(declared, Limits); !r) return base::Fail(r.error());

  detail::Downloads downloads(HTTPClientLong, store, Limits, overrideBytes, Stop, Listener);
  if (Listener) {
    Listener->SetFilesTotal(static_cast<std::int64_t>(mods.size() + overrides->size()));
    if (!mods.empty()) Listener->Enter(ImportStage::Downloading);
  }
  std::vector<models::ModpackFile> out;
  for (auto& mod : mods) {
    const CurseForgeFileInfo& data = mod.Data;
    // The last part, SHA-512, stays empty and thus undeclared; length and SHA-1 are what a
    // CurseForge download is compared with.
    auto stored = downloads.Get(data.DownloadURL,
                                DeclaredFile{data.FileLength, declaredSha1(data.Hashes), ""});
    // Has to come before the general failure branch, which would log a stopped import as a skipped
    // file and go on to the next.
    if (!stored && base::Is(stored.error(), ErrImportStopped)) return base::Fail(stored.error());
    if (!stored) {
      logging::Printf(
          "Importer: WARN - Failed to process downloaded file '{}' (fileID {}), skipping. Error: "
          "{}",
          data.FileName, mod.FileID, stored.error());
      if (Listener) Listener->FileSkipped();
      continue;
    }
    out.push_back(models::ModpackFile{
        .ModpackID = 0,
        .RelativePath = std::move(mod.RelativePath),
        .FileHash = std::move(stored->Hash),
        .FileSize = stored->Size,
        .DownloadURL = data.DownloadURL,
    });
    if (Listener) Listener->FileStored();
  }

  // Unlike a failed mod download, a failure here ends the import, and the list gathered so far is
  // not returned.
  if (auto r = detail::storeOverrides(*archive, *overrides, prefix, store, out, Stop, Listener); !r)
    return base::Fail(r.error());
  return out;
}

base::Result<std::string> CurseForgeImporter::slugFromURL(std::string_view pageURL) {
  // Relative references parse too, so a bare "my-pack" is its own slug. The query and fragment are
  // not part of the path: "/modpacks/my-pack/?page=2" gives "my-pack".
  auto parsed = boost::urls::parse_uri_reference(pageURL);
  if (!parsed) return base::Fail(fmt::format("invalid url: {}", parsed.error().message()));
  // Decoding comes before the split, so an encoded slash also separates: "/a%2Fb" gives "b".
  std::string path = parsed->path();  // percent-decoded
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop above leaves a lone "/" in place, so "//" ends up as "/" and only an address without
  // any path gives ".".
  if (path.empty()) return std::string(".");
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<std::string> CurseForgeImporter::DownloadModpackFromURL(const std::string& pageURL) {
  // Entered before the lookups, so the API calls below already count as part of the downloading
  // stage.
  if (Listener) Listener->Enter(ImportStage::Downloading);
  auto slug = slugFromURL(pageURL);
  if (!slug) return base::Fail(slug.error());
  logging::Printf("Importer: Extracted slug '{}' from URL", *slug);

  auto projectID = findModpackBySlug(*slug);
  if (!projectID) return base::Fail(projectID.error());
  logging::Printf("Importer: Found projectID {} for slug '{}'", *projectID, *slug);

  auto downloadURL = getLatestModpackFileURL(*projectID);
  if (!downloadURL) return base::Fail(downloadURL.error());
  logging::Printf("Importer: Found download URL: {}", *downloadURL);

  auto temp = CreateTempArchive(TempDir);
  if (!temp) return base::Fail(temp.error());
  // A partial archive is of no use to anyone: every failure below removes it.
  FileSink sink(*temp, Limits.MaxDownloadBytes, Listener);
  // No headers are passed: the address comes from the API's answer and may name another host,
  // which must not receive the API key.
  auto resp = HTTPClientLong.Stream(*downloadURL, {}, sink, Stop);
  if (!resp) return base::Fail(resp.error());
  // Closed explicitly because a write error may surface only now; Keep must not hand over an
  // archive whose close failed.
  if (auto closed = temp->Close(); !closed) return base::Fail(closed.error());
  logging::Printf("Importer: Successfully downloaded modpack to {}", temp->Path());
  return temp->Keep();
}

}  // namespace importer
