/*
 * Turns a request line, header set and body source into a request that handlers can query for its
 * path, query pairs, headers and body. Init stores the inputs and splits the target once, leaving
 * a decoded path beside the raw one and choosing which of them routing matches; the query stays
 * raw and is decoded again on each lookup. The cancellation context is made on first use,
 * cancelled by Finish and dropped by Reset, so Finish has to run before Reset to have an effect.
 * Body bytes are pulled on demand through ReadSome, which ReadJson feeds piece by piece into an
 * incremental parser.
 */
#include "lib/http/request.h"

#include <boost/url/pct_string_view.hpp>

#include "lib/json/parse.h"

namespace http {

namespace {

// Stands in when a request has no headers of its own, so headers_ can be dereferenced without a
// null check both before Init and after Reset.
const Fields emptyFields;
constexpr std::size_t jsonChunk = 16 * 1024;

// Answers read from the text of a test request.
class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<base::Result<std::size_t>> ReadBody(std::span<char> buf) override {
    // Once the text is used up, n is 0, which readers take as the end of the body.
    std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  void WatchClient(const base::Context&) override {}

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// The value of one hex digit in either case, or -1, which callers must test before shifting.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a malformed one.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must lie inside the input: "%41" passes with i = 0 and size 3, while "%4" fails
    // since 2 >= 2.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%2F", hi is 2 and lo is 15, giving 47, the byte '/'.
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// Whether the canonical escaping of path byte `c` leaves it as it is.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// True when escaping `decoded` the canonical way gives back `raw` exactly, so that matching the
// decoded form loses nothing.
bool reproduces(std::string_view decoded, std::string_view raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t j = 0;
  // The bytes are unsigned so that c >> 4 stays within 0 to 15 as an index for values of 0x80 and
  // above.
  for (unsigned char c : decoded) {
    if (keptInPath(c)) {
      if (j >= raw.size() || raw[j] != static_cast<char>(c)) return false;
      ++j;
    } else {
      if (j + 3 > raw.size() || raw[j] != '%' || raw[j + 1] != hex[c >> 4] ||
          raw[j + 2] != hex[c & 15])
        return false;
      j += 3;
    }
  }
  // Raw text left over means the two differ, even if every decoded byte matched.
  return j == raw.size();
}

// Also turns '+' into a space; a malformed escape yields nullopt, which makes the caller skip the
// whole pair.
std::optional<std::string> decodeQueryPart(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  std::string out;
  out.reserve(pct->decoded_size());
  for (char c : pct->decode(opt)) out += c;
  return out;
}

// Calls fn(key, value) for each well-formed pair of the query, in order, until fn returns true.
template <class Fn>
void forEachQueryPair(std::string_view q, Fn fn) {
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first '=', so "a=b=c" has the value "b=c"; without an '=' the whole pair is
    // the key and the value is empty.
    std::size_t eq = pair.find('=');
    auto key = decodeQueryPart(pair.substr(0, eq));
    auto value =
        decodeQueryPart(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (fn(std::move(*key), std::move(*value))) return;
  }
}

}  // namespace

// Storage for a request built by Make, since Init keeps pointers to the headers and body instead
// of copying them.
struct Request::Owned {
  Fields Headers;
  TextBody Body;
  std::string RemoteAddr;
};

Request::Request() : headers_(&emptyFields) {}
Request::~Request() = default;

std::unique_ptr<Request> Request::Make(std::string_view method, std::string_view target,
                                       std::string body, Fields headers,
                                       std::string_view remoteAddr) {
  auto r = std::make_unique<Request>();
  // Must be in place before Init, which is handed addresses inside it; being on the heap, they
  // stay valid as long as the request holds it.
  r->owned_ = std::make_unique<Owned>(
      Owned{std::move(headers), TextBody(std::move(body)), std::string(remoteAddr)});
  if (!r->Init(method, target, 11, r->owned_->Headers, r->owned_->RemoteAddr, &r->owned_->Body))
    throw std::invalid_argument("malformed request target: " + std::string(target));
  return r;
}

// Method and target are copied, but the headers and body must outlive their use here. False means
// the target was malformed.
bool Request::Init(std::string_view method, std::string_view target, unsigned version,
                   const Fields& headers, std::string_view remoteAddr, BodySource* body) {
  method_.assign(method);
  target_.assign(target);
  version_ = version;
  headers_ = &headers;
  remoteAddr_ = remoteAddr;
  body_ = body;
  return parseTarget();
}

bool Request::parseTarget() {
  std::string_view t = target_;
  rawQuery_ = {};
  if (t.empty()) return false;
  if (t == "*") {
    rawPath_ = t;
  } else if (t[0] == '/') {
    std::size_t q = t.find('?');
    rawPath_ = t.substr(0, q);
    if (q != std::string_view::npos) rawQuery_ = t.substr(q + 1);
  } else if (method_ == "CONNECT") {
    rawPath_ = {};
  } else {
    // Absolute form: scheme "://" authority path-abempty ["?" query].
    std::size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view rest = t.substr(scheme + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    std::size_t q = rest.find('?');
    rawPath_ = rest.substr(0, q);
    if (q != std::string_view::npos) rawQuery_ = rest.substr(q + 1);
  }
  // Decoding follows the split at '?', so an escaped "%3F" stays part of the path.
  if (!unescapePath(rawPath_, path_)) return false;
  // "/a%2Fb" decodes to "/a/b", which escapes back differently, so the raw form is routed and the
  // escaped slash is not taken for a separator. "/a%20b" survives the round trip and is routed as
  // "/a b". Lowercase hex digits, as in "%c3", also select the raw form.
  bool useRaw = rawPath_.find('%') != std::string_view::npos && !reproduces(path_, rawPath_);
  routePath_ = useRaw ? rawPath_ : std::string_view(path_);
  if (routePath_.empty()) routePath_ = "/";
  return true;
}

void Request::Finish() {
  if (ctx_) ctx_->Cancel();
}

void Request::Reset() {
  params_.clear();
  values_.clear();
  ctx_.reset();
  body_ = nullptr;
  headers_ = &emptyFields;
}

// The first match wins; a key present without a value gives an empty string, a missing key
// nullopt.
std::optional<std::string> Request::Query(std::string_view key) const {
  std::optional<std::string> found;
  forEachQueryPair(rawQuery_, [&](std::string k, std::string v) {
    if (k != key) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  forEachQueryPair(rawQuery_, [&](std::string k, std::string v) {
    out.emplace_back(std::move(k), std::move(v));
    return false;
  });
  return out;
}

std::string_view Request::Header(std::string_view name) const {
  auto it = headers_->find(name);
  if (it == headers_->end()) return {};
  return it->value();
}

std::string_view Request::Param(std::string_view name) const {
  // Searched from the back, so of two parameters with the same name the one added last wins.
  for (auto it = params_.rbegin(); it != params_.rend(); ++it)
    if (it->first == name) return it->second;
  return {};
}

const base::Context& Request::Ctx() const {
  if (!ctx_) {
    ctx_.emplace(base::Context::WithCancel());
    // Runs once per context, so the client is not watched for requests whose handlers never ask
    // for it.
    if (body_) body_->WatchClient(*ctx_);
  }
  return *ctx_;
}

boost::asio::awaitable<base::Result<std::size_t>> Request::ReadSome(std::span<char> buf) {
  // An empty buffer also gives 0, which a caller cannot tell from the end of the body.
  if (!body_ || buf.empty()) co_return 0;
  co_return co_await body_->ReadBody(buf);
}

boost::asio::awaitable<base::Result<boost::json::value>> Request::ReadJson() {
  json::ValueParser parser(json::MaxValueBytes);
  std::unique_ptr<char[]> chunk(new char[jsonChunk]);
  while (!parser.Done()) {
    auto n = co_await ReadSome(std::span<char>(chunk.get(), jsonChunk));
    if (!n) co_return base::Fail(n.error());
    // A body that ends early leaves the loop here, and the parser's Finish decides the result.
    if (*n == 0) break;
    if (auto fed = parser.Feed(std::string_view(chunk.get(), *n)); !fed)
      co_return base::Fail(fed.error());
  }
  co_return parser.Finish();
}

}  // namespace http
