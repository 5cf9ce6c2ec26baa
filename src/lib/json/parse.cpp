/*
 * Parses one JSON value from text that may arrive in pieces. Feed pushes bytes into a
 * basic_parser, whose events call Builder, and Builder stacks the parts until Finish releases the
 * finished value. Impl keeps the byte count for the limit and the first failure, which later calls
 * return until Reset clears it. Finish also records a failure after success, so a value can be
 * taken only once per Reset.
 */
#include "lib/json/parse.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <optional>
#include <string>

namespace json {

namespace {

// Builds the value like the library's own parser does, except for fractional numbers, which are
// converted again from their text: the library's conversion is not always correctly rounded.
struct Builder {
  // basic_parser reads these four limits from its handler, so they must keep these names.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  boost::json::value_stack st;
  std::string number;  // the pieces of a number split across writes

  Builder(unsigned char* temp, std::size_t size) : st(boost::json::storage_ptr(), temp, size) {}

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  // The n members are already on the stack, each as key and value; push_object replaces them with
  // one object. Arrays work the same way.
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  // Pieces of a split key gather on the stack until on_key adds the last one. Strings use the same
  // scheme.
  bool on_key_part(sv s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  // The parser has already computed i from all the digits, so the collected text is only dropped;
  // left in place, it would be prefixed to the next fractional number.
  bool on_int64(std::int64_t i, sv, ec_t&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // s is only the last piece of the number. If 0.25 arrives as "0." and "25", number holds "0."
  // and grows to "0.25" before conversion. The new result replaces d only if from_chars read the
  // whole text.
  bool on_double(double d, sv s, ec_t&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(text);
      text = number;
    }
    double exact = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Out of range: keep the library's infinity or zero.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options options() {
  boost::json::parse_options o;
  o.max_depth = 10000;
  o.allow_invalid_utf8 = true;
  return o;
}

base::Error syntaxError(const boost::json::error_code& ec) {
  return base::Error("json: " + ec.message());
}

}  // namespace

struct ValueParser::Impl {
  explicit Impl(std::size_t limit) : parser(options(), temp, sizeof temp), limit(limit) {}

  // Must stay declared before parser, whose value stack uses it as scratch space: members are
  // destroyed in reverse order, so the buffer outlives the stack. Impl lives on the heap, so
  // moving a ValueParser leaves this address unchanged.
  unsigned char temp[4096];
  boost::json::basic_parser<Builder> parser;
  std::size_t limit;
  std::size_t consumed = 0;
  std::optional<base::Error> failed;
};

// The constructor runs Reset so that the first value gets its arena too.
ValueParser::ValueParser(std::size_t limit) : impl_(std::make_unique<Impl>(limit)) { Reset(); }
ValueParser::~ValueParser() = default;
ValueParser::ValueParser(ValueParser&&) noexcept = default;
ValueParser& ValueParser::operator=(ValueParser&&) noexcept = default;

bool ValueParser::Done() const { return impl_->parser.done(); }

void ValueParser::Reset() {
  // One arena per value: building it is a series of bump allocations, and the value keeps the
  // arena alive for as long as it is used.
  impl_->parser.reset();
  impl_->parser.handler().st.reset(
      boost::json::make_shared_resource<boost::json::monotonic_resource>());
  impl_->parser.handler().number.clear();
  impl_->consumed = 0;
  impl_->failed.reset();
}

base::Result<std::size_t> ValueParser::Feed(std::string_view bytes) {
  Impl& p = *impl_;
  if (p.failed) return base::Fail(*p.failed);
  if (p.parser.done() || bytes.empty()) return 0;
  // consumed never exceeds limit, because each call takes at most what is left, so the subtraction
  // cannot wrap around.
  std::size_t take = std::min(bytes.size(), p.limit - p.consumed);
  boost::json::error_code ec;
  std::size_t n = take == 0 ? 0 : p.parser.write_some(true, bytes.data(), take, ec);
  p.consumed += n;
  if (ec) {
    p.failed = syntaxError(ec);
    return base::Fail(*p.failed);
  }
  // Bytes remain but the limit allows no more. With a limit of 4, "[1,2]" stops after "[1,2" and
  // fails, while "[12]" is complete at exactly 4 bytes and passes.
  if (!p.parser.done() && take < bytes.size()) {
    p.failed = base::Error("json: value larger than " + std::to_string(p.limit) + " bytes");
    return base::Fail(*p.failed);
  }
  return n;
}

base::Result<boost::json::value> ValueParser::Finish() {
  Impl& p = *impl_;
  if (p.failed) return base::Fail(*p.failed);
  if (!p.parser.done()) {
    // An empty write with more set to false tells the parser that the text has ended: a pending
    // number completes, and anything unfinished sets ec.
    boost::json::error_code ec;
    p.parser.write_some(false, nullptr, 0, ec);
    if (ec) {
      p.failed = syntaxError(ec);
      return base::Fail(*p.failed);
    }
  }
  boost::json::value v = p.parser.handler().st.release();
  p.failed = base::Error("json: value already taken");
  return v;
}

base::Result<boost::json::value> ParseFirst(std::string_view text, std::size_t limit) {
  ValueParser p(limit);
  if (auto r = p.Feed(text); !r) return base::Fail(r.error());
  return p.Finish();
}

base::Result<boost::json::value> ParseWhole(std::string_view text) {
  ValueParser p(Unlimited);
  auto n = p.Feed(text);
  if (!n) return base::Fail(n.error());
  auto v = p.Finish();
  if (!v) return v;
  // Feed may stop before the end of text, so whatever it did not take is checked here.
  for (char c : text.substr(*n)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return base::Fail("json: invalid character after top-level value");
  }
  return v;
}

}  // namespace json
