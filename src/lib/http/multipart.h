#pragma once

// Streaming multipart/form-data parser (RFC 7578 on the syntax of RFC 2046). The body is pushed
// in as it arrives; nothing waits for the whole body, and memory stays bounded by Limits however
// large the upload is: file parts beyond the in-memory allowance go to temporary files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/offload.h"
#include "lib/files/temp_file.h"

namespace http::multipart {

// Causes of every refusal, reachable with base::Is through the detailed texts.
inline const base::Error ErrNotMultipart{"multipart: not a multipart/form-data request"};
inline const base::Error ErrMalformed{"multipart: malformed body"};
inline const base::Error ErrTooLarge{"multipart: form exceeds the parser's limits"};

class FileSink;

struct Limits {
  // File content held in memory, summed over all file parts. A file part that does not fit in
  // what is left of it is written whole to a temporary file instead; later, smaller files may
  // still fit.
  std::uint64_t MaxMemory = 262144;
  // Non-file values and part header blocks, summed over the form, on top of MaxMemory.
  std::uint64_t MaxValueBytes = 10 << 20;
  // Parts of any kind, including the ones skipped for having no field name.
  std::size_t MaxParts = 1000;
  // One part's header block, line ends included.
  std::size_t MaxHeaderBytes = 10 << 10;
  // Where spooled files go: the process's temporary directory, as its configuration names it.
  std::filesystem::path TempDir = files::DefaultTempDir;
  // Takes the content of the file parts it chooses; not owned, and must outlive the parser.
  FileSink* Sink = nullptr;
  // File parts the sink does not take are read past and dropped, neither held in memory nor
  // spooled, and do not appear in the Form: for a form that wants no file beyond its sink's.
  bool DropFilesNotTaken = false;
};

// The boundary of a "multipart/form-data" Content-Type value (type and parameter names in any
// letter case, the value a token or a quoted string of 1 to 70 characters).
base::Result<std::string> BoundaryFromContentType(std::string_view contentType);

// A part's header fields in the order received, names as sent.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> Fields;
  // The first field of that name in any letter case; empty when there is none.
  std::string_view Get(std::string_view name) const;
};

// Receives the content of chosen file parts as it arrives, in place of the parser: for a caller
// that writes an upload to a file of its own, so the content is neither held in memory nor
// spooled first. A taken part uses none of the allowance and does not appear in the Form.
class FileSink {
 public:
  virtual ~FileSink() = default;
  // A file part begins; true takes its content.
  virtual bool Take(std::string_view field, std::string_view filename,
                    const PartHeader& header) = 0;
  // The next piece of a taken part. It may block: with a sink, MayWriteSpool is true for every
  // feed. A failure fails the form.
  virtual base::Result<void> Write(std::string_view piece) = 0;
  // The taken part ended after `size` bytes.
  virtual base::Result<void> End(std::uint64_t size) = 0;
};

struct Content;

// Reads one file's content from memory or from its temporary file. Readers of one file are
// independent of each other; each keeps the content alive while it exists.
class FileReader {
 public:
  // Up to out.size() bytes from the current position; 0 at the end.
  base::Result<std::size_t> Read(std::span<char> out);
  base::Result<void> Seek(std::uint64_t offset);
  std::uint64_t Size() const { return size_; }

 private:
  friend class FileHeader;
  FileReader(std::shared_ptr<const Content> content, std::uint64_t size)
      : content_(std::move(content)), size_(size) {}
  std::shared_ptr<const Content> content_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

// One uploaded file. Filename is the client's text, unchanged: never a path to use as it is.
class FileHeader {
 public:
  std::string Filename;
  PartHeader Header;
  std::uint64_t Size = 0;

  std::string_view ContentType() const { return Header.Get("Content-Type"); }
  bool InMemory() const;
  base::Result<FileReader> Open() const;
  base::Result<std::string> ReadAll() const;

 private:
  friend class Parser;
  std::shared_ptr<const Content> content_;
};

// The parsed form. Spooled parts share one temporary file, which has no name in the file system
// from the moment it is created, so none is ever left behind; its space and descriptor are
// released when the form and every FileHeader copy and FileReader taken from it are gone.
struct Form {
  std::map<std::string, std::vector<std::string>, std::less<>> Value;
  std::map<std::string, std::vector<FileHeader>, std::less<>> File;

  // The first value of the field; empty when there is none.
  std::string_view FirstValue(std::string_view name) const;
  std::span<const std::string> Values(std::string_view name) const;
  const FileHeader* FirstFile(std::string_view name) const;
  std::span<const FileHeader> Files(std::string_view name) const;
};

// Push parser. Feed() takes the body in pieces of any size as they arrive; Finish() at the end of
// the body yields the form. Parts without a form-data field name are read and dropped. A part
// is a file when its Content-Disposition has a non-empty filename (filename* of RFC 2231 in UTF-8
// preferred), else a value. Content-Transfer-Encoding is not applied. Line ends are CRLF, or LF
// throughout when the first boundary line ends in a bare LF. Anything after the final boundary
// is ignored.
//
// Feed() writes spooled content with plain blocking writes, at most one piece of input at a time;
// MayWriteSpool() tells beforehand whether a piece could touch the disk, so a caller on an I/O
// thread can move such feeds to a blocking pool (ReadForm does).
class Parser {
 public:
  explicit Parser(std::string boundary, Limits limits = {});
  static base::Result<Parser> ForContentType(std::string_view contentType, Limits limits = {});

  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  ~Parser();

  // After a failure every call fails the same way and all spooled content is released.
  base::Result<void> Feed(std::string_view data);
  // Fails when the final boundary has not been seen.
  base::Result<Form> Finish();

  // The final boundary has been seen; further input is ignored.
  bool Done() const;
  // Whether feeding `size` more bytes could create or write a temporary file.
  bool MayWriteSpool(std::size_t size) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Drives `parser` from any source of body bytes: `readSome(std::span<char>)` returns an awaitable
// base::Result<std::size_t>, 0 at the end of the body. Reading stops at the final boundary. With
// `blocking`, feeds that may write to a temporary file run on that pool.
template <class ReadSome>
boost::asio::awaitable<base::Result<Form>> ReadForm(Parser& parser, ReadSome&& readSome,
                                                    boost::asio::thread_pool* blocking = nullptr) {
  std::vector<char> buf(64 * 1024);
  while (!parser.Done()) {
    base::Result<std::size_t> n = co_await readSome(std::span<char>(buf));
    if (!n) co_return base::Fail(n.error());
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    base::Result<void> fed;
    if (blocking != nullptr && parser.MayWriteSpool(piece.size()))
      fed = co_await base::Offload(*blocking, [&parser, piece] { return parser.Feed(piece); });
    else
      fed = parser.Feed(piece);
    if (!fed) co_return base::Fail(fed.error());
  }
  co_return parser.Finish();
}

}  // namespace http::multipart
