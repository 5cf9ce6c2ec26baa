#include "lib/json/parse.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <string>

namespace json {

namespace {

boost::json::parse_options options() {
  boost::json::parse_options o;
  o.max_depth = 10000;
  o.allow_invalid_utf8 = true;
  return o;
}

base::Error syntaxError(const boost::system::error_code& ec) {
  return base::Error("json: " + ec.message());
}

}  // namespace

ValueParser::ValueParser(std::size_t limit)
    : parser_(boost::json::storage_ptr(), options(), temp_, sizeof temp_), limit_(limit) {
  Reset();
}

void ValueParser::Reset() {
  // One arena per value: building it is a series of bump allocations, and the value keeps the
  // arena alive for as long as it is used.
  parser_.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
  consumed_ = 0;
  failed_.reset();
}

base::Result<std::size_t> ValueParser::Feed(std::string_view bytes) {
  if (failed_) return base::Fail(*failed_);
  if (parser_.done() || bytes.empty()) return 0;
  std::size_t take = std::min(bytes.size(), limit_ - consumed_);
  boost::system::error_code ec;
  std::size_t n = take == 0 ? 0 : parser_.write_some(bytes.data(), take, ec);
  consumed_ += n;
  if (ec) {
    failed_ = syntaxError(ec);
    return base::Fail(*failed_);
  }
  if (!parser_.done() && take < bytes.size()) {
    failed_ = base::Error("json: value larger than " + std::to_string(limit_) + " bytes");
    return base::Fail(*failed_);
  }
  return n;
}

base::Result<boost::json::value> ValueParser::Finish() {
  if (failed_) return base::Fail(*failed_);
  if (!parser_.done()) {
    boost::system::error_code ec;
    parser_.finish(ec);
    if (ec) {
      failed_ = syntaxError(ec);
      return base::Fail(*failed_);
    }
  }
  boost::json::value v = parser_.release();
  failed_ = base::Error("json: value already taken");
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
  for (char c : text.substr(*n)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return base::Fail("json: invalid character after top-level value");
  }
  return v;
}

}  // namespace json
