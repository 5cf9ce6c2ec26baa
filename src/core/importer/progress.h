#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace importer {

// What an import is doing; the importers enter Downloading and Storing, the import around them
// the others.
enum class ImportStage { Receiving, Downloading, Storing, Committing, Done, Failed };

// "receiving", "downloading", "storing", "committing", "done" or "failed".
std::string_view StageName(ImportStage stage);

// Where an import reports how far it got. The importers call it on the thread they run on, at
// each file and each piece of a download, so an implementation takes little time and is safe
// from any thread. An importer without one (ModpackImporter::Listener null) reports nothing and
// pays nothing for it.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;

  virtual void Enter(ImportStage stage) = 0;
  // The number of files the pack will have, once its index is read.
  virtual void SetFilesTotal(std::int64_t files) = 0;
  // One more file is in the store.
  virtual void FileStored() = 0;
  // A file of the total is left out (a download that failed, say): one fewer to come.
  virtual void FileSkipped() = 0;
  // More bytes of a download arrived: the pack's archive or one of its files.
  virtual void Downloaded(std::size_t bytes) = 0;
};

}  // namespace importer
