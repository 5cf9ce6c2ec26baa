// The zip importer's entry handling: an archive from the fuzzer imported into a temporary store
// by the plain-archive importer, and its "overrides/" folder taken the way the CurseForge and
// Modrinth importers take it (their index documents are read too; nothing is downloaded).
//
// Checks beyond the sanitizers: every listed file has a safe relative path that clashes with no
// other listed one and stands in the store under the SHA-1 of its content with its recorded
// size, and nothing but digest names and the incoming folder is ever left in the store.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/importer/common.h"
#include "core/importer/curseforge.h"
#include "core/importer/modrinth.h"
#include "core/importer/simple_zip.h"
#include "lib/crypto/sha1.h"
#include "lib/json/decode.h"
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "zip_import: %s\n%s\n", what, detail.c_str());
  std::abort();
}

const fs::path& workDir() {
  static const fs::path dir = [] {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string t = (base / "zip-import-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) fail("mkdtemp", t);
    return fs::path(t);
  }();
  static const bool removedAtExit = std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }) == 0;
  (void)removedAtExit;
  return dir;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void checkListed(const std::vector<models::ModpackFile>& files, const std::string& store) {
  zip::PathSet paths;
  for (const auto& f : files) {
    if (!zip::CheckRelativePath(f.RelativePath)) fail("an unsafe path was listed", f.RelativePath);
    if (auto r = paths.AddFile(f.RelativePath); !r) fail("listed paths clash", r.error().Text());
    std::string content = readFile(importer::StoreFilePath(store, f.FileHash));
    if (crypto::Sha1Hex(content) != f.FileHash) fail("stored content differs from its digest", f.FileHash);
    if (static_cast<std::int64_t>(content.size()) != f.FileSize)
      fail("stored size differs from the listed size", f.RelativePath);
  }
}

void checkStore(const fs::path& store) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store, ec)) {
    std::string name = e.path().filename().string();
    if (name == importer::IncomingDir) {
      if (!fs::is_empty(e.path())) fail("a temporary file was left behind", name);
      continue;
    }
    bool digest = name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!digest) fail("a store file that is not named by a digest", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = workDir() / "archive.zip";
  const fs::path store = workDir() / "store";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(store);

  importer::SimpleZipImporter simple(store.string());
  auto listed = simple.Import(archive.string());
  if (listed) checkListed(*listed, store.string());

  if (auto opened = zip::Archive::Open(archive); opened) {
    // The Modrinth folder, or the one a CurseForge manifest names.
    std::string prefix = "overrides/";
    // The index documents, read as the CurseForge and Modrinth importers read them.
    for (std::string_view name : {"manifest.json", "modrinth.index.json"}) {
      const zip::Entry* entry = opened->Find(name);
      if (!entry) continue;
      auto reader = opened->OpenEntry(*entry);
      if (!reader) continue;
      auto text = importer::detail::readEntry(*reader, 1 << 20);
      if (!text) continue;
      if (name == "manifest.json") {
        if (auto m = json::DecodeFirst<importer::CurseForgeManifest>(*text); m)
          prefix = m->Overrides + "/";
      } else {
        (void)json::DecodeFirst<importer::ModrinthIndex>(*text);
      }
    }
    zip::PathSet paths;
    auto overrides = importer::detail::overrideEntries(*opened, prefix, paths);
    if (overrides) {
      std::vector<models::ModpackFile> out;
      importer::FileStore placed(store.string());
      if (importer::detail::storeOverrides(*opened, *overrides, prefix, placed, out,
                                           base::Context::Background()))
        checkListed(out, store.string());
    }
  }
  checkStore(store);

  std::error_code ec;
  fs::remove_all(store, ec);
  return 0;
}
