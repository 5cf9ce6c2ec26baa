/*
 * Parses a multipart/form-data body fed in pieces of any size and gives access to its fields and
 * files. Feed appends input to a buffer, and a state machine consumes what it can decide on: the
 * preamble, then headers and body of one part after the other, up to the closing boundary. Values
 * and small files collect in memory, larger files move to a spool file, and a sink may take files
 * instead. The first failure is kept and returned from then on. Finish hands the form out once;
 * file contents share ownership of the spool file, so they do not depend on the parser.
 */
#include "lib/http/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/files/error.h"
#include "lib/files/io.h"

namespace http::multipart {

// One temporary file per form, unlinked right after creation, holding every spooled part one
// after the other; so a form holds at most one descriptor however many files it spools.
struct SpoolFile {
  files::TempFile File;
  // Where the next write goes. Parts are read one at a time, so each takes one unbroken range:
  // files of 100 and 50 bytes get offsets 0 and 100, and End is then 150.
  std::uint64_t End = 0;
};

// A file's content: in memory, or a range of the form's spool file.
struct Content {
  std::string Memory;
  // Null means the content is in Memory.
  std::shared_ptr<SpoolFile> Spool;
  std::uint64_t Offset = 0;
};

namespace {

// Input is handled in pieces of this size, so the parser's own buffer stays small whatever the
// caller feeds at once.
constexpr std::size_t kPiece = 64 * 1024;
// Blanks allowed between a boundary and its line end.
constexpr std::size_t kMaxPadding = 256;

base::Error detail(std::string text, const base::Error& cause) {
  return base::Error::WithCause(std::move(text), cause);
}

// Folds ASCII only, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
// (above 0x7f).
bool isTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 2231 extended value: charset'language'percent-encoded. Only UTF-8 and US-ASCII are taken.
std::optional<std::string> decodeExtended(std::string_view v) {
  // In utf-8'en'na%C3%AFve the quotes are at 5 and 8; the language between them is ignored and
  // %C3%AF becomes two bytes.
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lowerCopy(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // An escape needs two more bytes, so a value ending in "%4" is refused.
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "value; name=token; name="quoted"" of Content-Type and Content-Disposition. Parameter names
// come back in lower case; extended (name*) values are decoded and win over plain ones.
struct MediaValue {
  std::string Value;
  std::map<std::string, std::string> Params;
};

// Cuts the text from the front, one parameter a round; a syntax error rejects all of it. For
// example, form-data; name="a"; filename=x; filename*=UTF-8''y gives the value form-data, name a
// and filename y.
std::optional<MediaValue> parseMediaValue(std::string_view s) {
  MediaValue out;
  s = trim(s);
  std::size_t semi = s.find(';');
  std::string_view value = trim(s.substr(0, semi));
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (!isTokenChar(c) && c != '/') return std::nullopt;
  out.Value = lowerCopy(value);
  // Kept apart until the end, so an extended value wins whichever comes first, and having both
  // forms is no duplicate.
  std::map<std::string, std::string> extended;
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  for (;;) {
    s = trim(s);
    if (s.empty()) break;
    if (s.front() == ';') {  // tolerate empty parameters ("a; ; b=c", a trailing ";")
      s.remove_prefix(1);
      continue;
    }
    std::size_t i = 0;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    if (i == 0) return std::nullopt;
    std::string name = lowerCopy(s.substr(0, i));
    s = trim(s.substr(i));
    if (s.empty() || s.front() != '=') return std::nullopt;
    s = trim(s.substr(1));
    std::string v;
    if (!s.empty() && s.front() == '"') {
      std::size_t j = 1;
      bool closed = false;
      for (; j < s.size(); ++j) {
        // A backslash makes the next byte literal, so "a\"b" reads a"b. As the very last byte it
        // leaves the string unclosed, which is rejected below.
        if (s[j] == '\\' && j + 1 < s.size()) {
          v += s[++j];
        } else if (s[j] == '"') {
          closed = true;
          break;
        } else {
          v += s[j];
        }
      }
      if (!closed) return std::nullopt;
      s = s.substr(j + 1);
    } else {
      std::size_t j = 0;
      while (j < s.size() && isTokenChar(s[j])) ++j;
      // An extended parameter may be empty here: decodeExtended turns it down and it is merely
      // ignored.
      if (j == 0 && !name.ends_with('*')) return std::nullopt;
      v = s.substr(0, j);
      s = s.substr(j);
    }
    s = trim(s);
    if (!s.empty()) {
      if (s.front() != ';') return std::nullopt;
      s.remove_prefix(1);
    }
    if (name.ends_with('*')) {
      name.pop_back();
      // A charset that is not taken, or a broken escape, drops only this parameter and leaves a
      // plain one of the same name in force.
      if (auto d = decodeExtended(v)) {
        if (!extended.emplace(name, std::move(*d)).second) return std::nullopt;
      }
      continue;
    }
    if (!out.Params.emplace(std::move(name), std::move(v)).second) return std::nullopt;
  }
  for (auto& [k, v] : extended) out.Params[k] = std::move(v);
  return out;
}

// The C library's text of a file failure, which these messages quote without a path.
std::string reason(const base::Error& err) { return files::Errno(files::ErrnoOf(err)).Text(); }

base::Result<void> append(SpoolFile& f, std::string_view data) {
  if (auto r = files::PWriteAll(f.File.Fd(), data, f.End); !r)
    return base::Fail(fmt::format("multipart: write temporary file: {}", reason(r.error())));
  // Moves only after the write has succeeded, so End never counts bytes that were not written.
  f.End += data.size();
  return {};
}

}  // namespace

// The first match wins. An absent field and an empty one both give an empty view.
std::string_view PartHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields)
    if (equalFold(k, name)) return v;
  return {};
}

// Returns 0 at the end or for an empty out, and may return fewer bytes than asked for spooled
// content, so callers loop.
base::Result<std::size_t> FileReader::Read(std::span<char> out) {
  std::uint64_t left = size_ - pos_;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
  if (n == 0) return 0;
  if (!content_->Spool) {
    std::memcpy(out.data(), content_->Memory.data() + pos_, n);
  } else {
    auto got = files::PRead(content_->Spool->File.Fd(), out.first(n), content_->Offset + pos_);
    if (!got)
      return base::Fail(fmt::format("multipart: read temporary file: {}", reason(got.error())));
    // n is above zero here, so nothing read means the file ended early. Passing the 0 on would
    // look like a normal end and cut the content silently.
    if (*got == 0) return base::Fail("multipart: temporary file is shorter than its part");
    n = *got;
  }
  pos_ += n;
  return n;
}

// The end itself is a valid position, from which Read returns 0. A refused seek leaves the
// position as it was.
base::Result<void> FileReader::Seek(std::uint64_t offset) {
  if (offset > size_) return base::Fail("multipart: seek beyond the end of the file");
  pos_ = offset;
  return {};
}

bool FileHeader::InMemory() const { return content_ && !content_->Spool; }

base::Result<FileReader> FileHeader::Open() const {
  if (!content_) return base::Fail("multipart: file has no content");
  return FileReader(content_, Size);
}

base::Result<std::string> FileHeader::ReadAll() const {
  auto r = Open();
  if (!r) return base::Fail(r.error());
  std::string out;
  std::vector<char> buf(kPiece);
  for (;;) {
    auto n = r->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The view points into the form. An unknown name and an empty first value look alike here; Values
// tells them apart.
std::string_view Form::FirstValue(std::string_view name) const {
  auto it = Value.find(name);
  if (it == Value.end() || it->second.empty()) return {};
  return it->second.front();
}

std::span<const std::string> Form::Values(std::string_view name) const {
  auto it = Value.find(name);
  if (it == Value.end()) return {};
  return it->second;
}

// Null when no file came under that name; otherwise the pointer is into the form, which has to
// outlive it.
const FileHeader* Form::FirstFile(std::string_view name) const {
  auto it = File.find(name);
  if (it == File.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::span<const FileHeader> Form::Files(std::string_view name) const {
  auto it = File.find(name);
  if (it == File.end()) return {};
  return it->second;
}

base::Result<std::string> BoundaryFromContentType(std::string_view contentType) {
  auto mv = parseMediaValue(contentType);
  if (!mv) return base::Fail(detail("multipart: malformed Content-Type", ErrNotMultipart));
  if (mv->Value != "multipart/form-data")
    return base::Fail(
        detail(fmt::format("multipart: Content-Type is {}", mv->Value), ErrNotMultipart));
  auto it = mv->Params.find("boundary");
  if (it == mv->Params.end() || it->second.empty())
    return base::Fail(detail("multipart: no boundary in Content-Type", ErrNotMultipart));
  // A quoted parameter may hold any byte, hence the look for line ends; 70 is the longest boundary
  // the MIME standard allows.
  const std::string& b = it->second;
  if (b.size() > 70 ||
      std::any_of(b.begin(), b.end(), [](char c) { return c == '\r' || c == '\n'; }))
    return base::Fail(detail("multipart: invalid boundary in Content-Type", ErrNotMultipart));
  return b;
}

struct Parser::State {
  enum class Phase { Preamble, Headers, Body, Done, Finished, Failed };
  enum class Kind { Skip, Value, File };

  // Members are initialised in the order they are declared: Lim has to precede the two budgets,
  // and Boundary has to precede Prefix.
  Limits Lim;
  std::string Boundary;
  std::string Prefix;  // line end + "--" + boundary: what ends a part's content
  std::string Buf;
  Phase At = Phase::Preamble;
  std::optional<base::Error> Failure;
  Form Result;

  // What files kept in memory may still take, over the whole form. Charged when such a file ends;
  // a spooled file leaves it untouched.
  std::uint64_t FileMemoryLeft;
  // Spent by values and also by the header blocks of parts, whatever their kind.
  std::uint64_t ValueBytesLeft;
  std::size_t Parts = 0;

  // The part being read.
  std::size_t HeaderBytes = 0;
  PartHeader Header;
  Kind PartKind = Kind::Skip;
  std::string Name;
  std::string Filename;
  std::string Data;       // a value, or file content while it fits in memory
  bool Spooling = false;  // the current file part goes to the spool file, from SpoolOffset on
  bool Sinking = false;   // the current file part goes to Lim.Sink
  std::uint64_t SpoolOffset = 0;
  std::uint64_t Size = 0;
  std::shared_ptr<SpoolFile> Spool;  // created for the first file that needs it

  // The first boundary may open the body; a virtual line end before it lets one search rule
  // serve both that and a boundary after a preamble line.
  State(std::string boundary, Limits limits)
      : Lim(std::move(limits)),
        Boundary(std::move(boundary)),
        Prefix("\n--" + Boundary),
        Buf(1, '\n'),
        FileMemoryLeft(Lim.MaxMemory),
        ValueBytesLeft(Lim.MaxValueBytes) {}

  enum class After { NeedMore, NotBoundary, NextPart, Close };
  struct Match {
    After What;
    std::size_t End = 0;  // first byte after the boundary line or after the closing "--"
    bool Crlf = false;    // the boundary line ended in CRLF
  };

  // Looks at what follows a candidate boundary at Buf[p]: "--" closes, blanks and a line end
  // start the next part, anything else means the bytes were content after all.
  Match after(std::size_t p) const {
    // Too few bytes to decide: the candidate stays in Buf and is looked at again with the next
    // input.
    if (p >= Buf.size()) return {After::NeedMore};
    if (Buf[p] == '-') {
      if (p + 1 >= Buf.size()) return {After::NeedMore};
      return Buf[p + 1] == '-' ? Match{After::Close, p + 2} : Match{After::NotBoundary};
    }
    std::size_t i = p;
    while (i < Buf.size() && (Buf[i] == ' ' || Buf[i] == '\t')) {
      // Without this cap, endless blanks after a boundary would keep the answer at NeedMore and
      // let Buf grow with them.
      if (++i - p > kMaxPadding) return {After::NotBoundary};
    }
    if (i >= Buf.size()) return {After::NeedMore};
    if (Buf[i] == '\n') return {After::NextPart, i + 1, false};
    // A CR without LF is no line end and falls through to NotBoundary.
    if (Buf[i] == '\r') {
      if (i + 1 >= Buf.size()) return {After::NeedMore};
      if (Buf[i + 1] == '\n') return {After::NextPart, i + 2, true};
    }
    return {After::NotBoundary};
  }

  // step only advances cur, so the buffer is moved down once a round and not once a line. After
  // the closing boundary the rest is epilogue and is dropped.
  base::Result<void> process() {
    std::size_t cur = 0;
    auto r = step(cur);
    if (At == Phase::Done)
      Buf.clear();
    else
      Buf.erase(0, cur);
    return r;
  }

  // Runs until the input is used up or a decision needs more of it. Buf stays unchanged meanwhile,
  // so offsets and views into it hold. Bytes before cur are finished with on return and must not
  // reach content again.
  base::Result<void> step(std::size_t& cur) {
    for (;;) {
      switch (At) {
        case Phase::Preamble:
        case Phase::Body: {
          std::size_t idx = Buf.find(Prefix, cur);
          if (idx == std::string::npos) {
            // The tail may be the beginning of a boundary. With the 5-byte prefix \r\n--b and 10
            // unread bytes, 4 are held back and 6 go out as content.
            std::size_t keep = std::min(Buf.size() - cur, Prefix.size() - 1);
            std::size_t safe = Buf.size() - keep;
            if (auto r = content(cur, safe); !r) return r;
            cur = safe;
            return {};
          }
          if (auto r = content(cur, idx); !r) return r;
          Match m = after(idx + Prefix.size());
          switch (m.What) {
            case After::NeedMore:
              // What precedes the candidate is already delivered, so the next round has to start
              // exactly at it.
              cur = idx;
              return {};
            case After::NotBoundary:
              // Releasing one byte is enough to get past the false match; the search goes on
              // behind it and the rest follows as content.
              if (auto r = content(idx, idx + 1); !r) return r;
              cur = idx + 1;
              continue;
            case After::NextPart:
            case After::Close:
              if (At == Phase::Preamble) {
                // The first boundary line settles the line ending. If it ended in CRLF, the CR
                // before later boundaries belongs to them and not to the content.
                Prefix = (m.Crlf ? "\r\n--" : "\n--") + Boundary;
              } else if (auto r = endPart(); !r) {
                return r;
              }
              cur = m.End;
              if (m.What == After::Close) {
                At = Phase::Done;
                return {};
              }
              if (auto r = beginHeaders(); !r) return r;
              continue;
          }
          return {};
        }
        case Phase::Headers: {
          std::size_t nl = Buf.find('\n', cur);
          if (nl == std::string::npos) {
            // An unfinished line counts as well; otherwise a line that never ends would grow Buf
            // without limit.
            if (HeaderBytes + (Buf.size() - cur) > Lim.MaxHeaderBytes) return headerTooLarge();
            return {};
          }
          // Line ends count too: "A: b\r\n" costs 6.
          HeaderBytes += nl + 1 - cur;
          if (HeaderBytes > Lim.MaxHeaderBytes) return headerTooLarge();
          std::string_view line(Buf.data() + cur, nl - cur);
          cur = nl + 1;
          if (line.ends_with('\r')) line.remove_suffix(1);
          if (line.empty()) {
            if (auto r = beginBody(); !r) return r;
            continue;
          }
          if (auto r = headerLine(line); !r) return r;
          continue;
        }
        case Phase::Done:
        case Phase::Finished:
        case Phase::Failed:
          return {};
      }
    }
  }

  base::Result<void> headerTooLarge() const {
    return base::Fail(detail("multipart: part header too large", ErrTooLarge));
  }

  base::Result<void> beginHeaders() {
    // Dropped parts count as well. Exactly MaxParts parts pass and the next one fails.
    if (++Parts > Lim.MaxParts) return base::Fail(detail("multipart: too many parts", ErrTooLarge));
    At = Phase::Headers;
    HeaderBytes = 0;
    Header = {};
    return {};
  }

  base::Result<void> headerLine(std::string_view line) {
    // line is never empty here, since step takes an empty line as the end of the headers.
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the last field
      if (Header.Fields.empty())
        return base::Fail(detail("multipart: malformed part header", ErrMalformed));
      std::string& v = Header.Fields.back().second;
      v += ' ';
      v += trim(line);
      return {};
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::Fail(detail("multipart: malformed part header", ErrMalformed));
    std::string_view name = line.substr(0, colon);
    // Also rules out blanks between the name and the colon.
    if (!std::all_of(name.begin(), name.end(), isTokenChar))
      return base::Fail(detail("multipart: malformed part header", ErrMalformed));
    Header.Fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    return {};
  }

  base::Result<void> beginBody() {
    // Headers of files and dropped parts are charged too, so many parts with little content still
    // hit a limit. With 1000 left, an 80-byte block leaves 920.
    if (HeaderBytes > ValueBytesLeft)
      return base::Fail(detail("multipart: form values too large", ErrTooLarge));
    ValueBytesLeft -= HeaderBytes;
    At = Phase::Body;
    PartKind = Kind::Skip;
    Name.clear();
    Filename.clear();
    Data.clear();
    Spooling = false;
    Size = 0;
    // A disposition that does not parse, or is not form-data, names no field: the part is dropped.
    if (auto cd = parseMediaValue(Header.Get("Content-Disposition"));
        cd && cd->Value == "form-data") {
      // operator[] yields an empty string for an absent parameter, and an empty name leaves the
      // part at Skip.
      Name = cd->Params["name"];
      Filename = cd->Params["filename"];
    }
    // An empty filename counts as none, so such a part becomes a value.
    if (!Name.empty()) PartKind = Filename.empty() ? Kind::Value : Kind::File;
    Sinking =
        PartKind == Kind::File && Lim.Sink != nullptr && Lim.Sink->Take(Name, Filename, Header);
    if (PartKind == Kind::File && !Sinking && Lim.DropFilesNotTaken) PartKind = Kind::Skip;
    return {};
  }

  // Gets, in order, each stretch of bytes found not to be a boundary. In the preamble the phase
  // check throws them away.
  base::Result<void> content(std::size_t from, std::size_t to) {
    if (At != Phase::Body || from >= to) return {};
    std::string_view piece(Buf.data() + from, to - from);
    Size += piece.size();
    switch (PartKind) {
      case Kind::Skip:
        return {};
      case Kind::Value:
        // Data is charged to the budget only in endPart, so what it already holds has to be added
        // here.
        if (Data.size() + piece.size() > ValueBytesLeft)
          return base::Fail(detail("multipart: form values too large", ErrTooLarge));
        Data += piece;
        return {};
      case Kind::File:
        if (Sinking) return Lim.Sink->Write(piece);
        if (Spooling) return append(*Spool, piece);
        // With 100 bytes left and 80 in Data, a piece of 30 does not fit: startSpool writes out
        // the 80 and the 30 follow, giving one range of 110. Later pieces take the Spooling
        // branch.
        if (Data.size() + piece.size() <= FileMemoryLeft) {
          Data += piece;
          return {};
        }
        if (auto r = startSpool(); !r) return r;
        return append(*Spool, piece);
    }
    return {};
  }

  base::Result<void> startSpool() {
    if (!Spool) {
      auto file = files::TempFile::Create(Lim.TempDir.string(), "multipart-*", 0600);
      if (!file)
        return base::Fail(
            fmt::format("multipart: create temporary file: {}", reason(file.error())));
      // Unnamed from here on: the file cannot outlive the process or be left behind by a crash.
      file->Unlink();
      Spool = std::make_shared<SpoolFile>();
      Spool->File = std::move(*file);
    }
    Spooling = true;
    // Has to be read before the append below, which moves End.
    SpoolOffset = Spool->End;
    auto r = append(*Spool, Data);
    Data.clear();
    Data.shrink_to_fit();
    return r;
  }

  base::Result<void> endPart() {
    switch (PartKind) {
      case Kind::Skip:
        break;
      case Kind::Value:
        // Comes before the move, which leaves Data's size unspecified.
        ValueBytesLeft -= Data.size();
        Result.Value[Name].push_back(std::move(Data));
        break;
      case Kind::File: {
        if (Sinking) {
          Sinking = false;
          // Data and Spooling were not used for this part, so leaving before the reset below skips
          // nothing.
          return Lim.Sink->End(Size);
        }
        FileHeader fh;
        fh.Filename = std::move(Filename);
        fh.Header = std::move(Header);
        fh.Size = Size;
        auto c = std::make_shared<Content>();
        if (Spooling) {
          c->Spool = Spool;
          c->Offset = SpoolOffset;
        } else {
          FileMemoryLeft -= Data.size();
          c->Memory = std::move(Data);
        }
        fh.content_ = std::move(c);
        Result.File[Name].push_back(std::move(fh));
        break;
      }
    }
    Data.clear();
    Spooling = false;
    return {};
  }

  // Ends parsing for good, releasing the partial form, the buffers and the parser's hold on the
  // spool file. The sink gets no further call, so a file cut off here sees no End.
  base::Result<void> fail(base::Error err) {
    Failure = err;
    At = Phase::Failed;
    Result = {};
    Spool.reset();
    Spooling = false;
    Sinking = false;
    Data.clear();
    Buf.clear();
    Buf.shrink_to_fit();
    return base::Fail(std::move(err));
  }
};

Parser::Parser(std::string boundary, Limits limits)
    : s_(std::make_unique<State>(std::move(boundary), std::move(limits))) {}
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;
Parser::~Parser() = default;

base::Result<Parser> Parser::ForContentType(std::string_view contentType, Limits limits) {
  auto b = BoundaryFromContentType(contentType);
  if (!b) return base::Fail(b.error());
  return Parser(std::move(*b), std::move(limits));
}

// Each piece is processed before the next is appended, so Buf holds little more than one piece
// plus what step kept back. Input after the closing boundary is accepted and ignored.
base::Result<void> Parser::Feed(std::string_view data) {
  State& s = *s_;
  if (s.At == State::Phase::Failed) return base::Fail(*s.Failure);
  if (s.At == State::Phase::Finished) return base::Fail("multipart: form already finished");
  while (!data.empty() && s.At != State::Phase::Done) {
    std::size_t n = std::min(data.size(), kPiece);
    s.Buf.append(data.data(), n);
    data.remove_prefix(n);
    if (auto r = s.process(); !r) return s.fail(r.error());
  }
  return {};
}

// Only a body that reached its closing boundary gives a form. Called too early, this fails the
// parser, and feeding the rest afterwards returns the same error.
base::Result<Form> Parser::Finish() {
  State& s = *s_;
  switch (s.At) {
    case State::Phase::Failed:
      return base::Fail(*s.Failure);
    case State::Phase::Finished:
      return base::Fail("multipart: form already finished");
    case State::Phase::Preamble:
      // fail returns a Result<void>, so its error is taken out and wrapped again for this return
      // type.
      return base::Fail(s.fail(detail("multipart: body holds no boundary", ErrMalformed)).error());
    case State::Phase::Headers:
    case State::Phase::Body:
      return base::Fail(s.fail(detail("multipart: missing final boundary", ErrMalformed)).error());
    case State::Phase::Done:
      break;
  }
  s.At = State::Phase::Finished;
  return std::move(s.Result);
}

bool Parser::Done() const { return s_->At == State::Phase::Done; }

// Tells whether feeding size more bytes could write file content out, erring towards yes: a
// configured sink counts whether or not it takes the file.
bool Parser::MayWriteSpool(std::size_t size) const {
  const State& s = *s_;
  if (s.At != State::Phase::Preamble && s.At != State::Phase::Headers && s.At != State::Phase::Body)
    return false;
  if (s.Spooling || s.Lim.Sink != nullptr) return true;
  // No file is open, so only content inside the coming bytes matters, and all files in them
  // together cannot exceed size.
  if (s.At != State::Phase::Body || s.PartKind != State::Kind::File) return size > s.FileMemoryLeft;
  // Bytes held back as a possible boundary may turn out to be content of this file.
  std::uint64_t held = s.Data.size() + s.Buf.size();
  // The first test keeps the subtraction from wrapping. With 100 left and 65 held, 35 more bytes
  // still fit and 36 may not.
  return held >= s.FileMemoryLeft || size > s.FileMemoryLeft - held;
}

}  // namespace http::multipart
