/*
 * Limits failed logins with two tables of token buckets, one by login name and one by client
 * address, both guarded by mu_. Admit takes a token from each bucket up front, so parallel
 * attempts cannot overrun the allowance together, and Ticket::Succeeded returns both through
 * refund. Buckets have no timer: Find refills them from the time elapsed whenever it looks one up.
 * A key without an entry counts as full, so evicting an entry restores its whole allowance.
 */
#include "core/login_throttle.h"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <utility>

#include "lib/log/log.h"

namespace core {

namespace ip = boost::asio::ip;
using Time = std::chrono::steady_clock::time_point;

namespace {

// Refills add fractions of a failure: a bucket this close to a whole one has it.
constexpr double kSlack = 1e-9;

}  // namespace

base::Result<unsigned> ParseLoginFailuresPerMinute(std::string_view text) {
  if (text.empty()) return DefaultLoginFailuresPerMinute;
  unsigned n = 0;
  // For an unsigned target from_chars takes neither sign nor leading space and reports overflow
  // through ec; the end check refuses trailing text such as "10x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > MaxLoginFailuresPerMinute)
    return base::Fail(
        fmt::format("not a whole number from 0 to {}: \"{}\"", MaxLoginFailuresPerMinute, text));
  return n;
}

// With 10 failures a minute both buckets hold 10; a name regains one every 6 seconds, an address
// one every 1.2 seconds (50 / 60 a second).
LoginThrottle::LoginThrottle(unsigned failuresPerMinute, Clock clock)
    : perMinute_(failuresPerMinute),
      clock_(std::move(clock)),
      addresses_(failuresPerMinute, failuresPerMinute * AddressFailuresFactor / 60.0),
      logins_(failuresPerMinute, failuresPerMinute / 60.0) {}

Time LoginThrottle::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// At 10 a minute, a name's bucket with 3 tokens holds 5 after 12 seconds. The lookup leaves the
// eviction order alone; only Take changes it.
LoginThrottle::Entry* LoginThrottle::Table::Find(const std::string& key, Time now) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  Entry& e = *it->second;
  double elapsed = std::chrono::duration<double>(now - e.Last).count();
  if (elapsed > 0) {
    e.Tokens = std::min(capacity_, e.Tokens + elapsed * perSecond_);
    e.Last = now;
  }
  // Cleared only at a full bucket, so one that hovers around empty is not logged again and again.
  if (e.Tokens + kSlack >= capacity_) e.Warned = false;
  return &e;
}

LoginThrottle::Entry& LoginThrottle::Table::Take(const std::string& key, Time now) {
  if (Entry* e = Find(key, now)) {
    // splice relinks the node without moving it, so the iterator in index_ stays valid.
    order_.splice(order_.begin(), order_, index_.at(key));
    return *e;
  }
  if (order_.size() >= LoginThrottleMaxTracked) {
    // The index key is a view of the Key inside the list node, so it must leave the index before
    // the node is destroyed.
    index_.erase(order_.back().Key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, capacity_, now, false});
  index_.emplace(order_.front().Key, order_.begin());
  return order_.front();
}

// The address as tracked: an IPv6 client is its /64, the block a single site is given, since
// it can take any address inside it.
std::string LoginThrottle::addressKey(std::string_view address) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(address), ec);
  // IPv4 addresses and text that does not parse are keyed as they stand.
  if (ec || !a.is_v6()) return std::string(address);
  ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

// Folds ASCII letters only. Longer names that agree in their first LoginNameKeyBytes bytes share
// one bucket.
std::string LoginThrottle::loginKey(std::string_view login) {
  std::string key(login.substr(0, LoginNameKeyBytes));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Half a token at 10 a minute lacks 0.5 / (10 / 60) = 3 seconds. Subtracting kSlack keeps a
// rounding error from lifting that to 4.
std::chrono::seconds LoginThrottle::wait(const Entry* e, const Table& t) const {
  if (e == nullptr || e->Tokens + kSlack >= 1) return std::chrono::seconds(0);
  double seconds = std::ceil((1 - e->Tokens) / t.PerSecond() - kSlack);
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(seconds)));
}

bool LoginThrottle::full(const Entry* e, const Table& t) const {
  return e == nullptr || e->Tokens + kSlack >= t.Capacity();
}

std::expected<LoginThrottle::Ticket, std::chrono::seconds> LoginThrottle::Admit(
    std::string_view address, std::string_view login) {
  if (!Enabled()) return Ticket(nullptr, {}, {}, false);
  std::string addr = address.empty() ? std::string() : addressKey(address);
  std::string name = loginKey(login);
  bool warnAddress = false, warnLogin = false;
  std::chrono::seconds refused{0};
  bool suspect = false;
  {
    // Check and take happen under one lock, so two attempts cannot both spend the last token.
    // Logging waits until it is released.
    std::lock_guard lock(mu_);
    Time t = now();
    Entry* a = addr.empty() ? nullptr : addresses_.Find(addr, t);
    Entry* l = logins_.Find(name, t);
    auto waitAddress = wait(a, addresses_);
    auto waitLogin = wait(l, logins_);
    // Judged before this attempt takes its own tokens, which would otherwise make every attempt
    // suspect.
    suspect = !full(a, addresses_) || !full(l, logins_);
    if (waitAddress.count() > 0 || waitLogin.count() > 0) {
      refused = std::max(waitAddress, waitLogin);
      // A wait above zero implies a tracked entry, so the pointer is not null. A refusal takes no
      // token from either bucket.
      if (waitAddress.count() > 0 && !a->Warned) warnAddress = a->Warned = true;
      if (waitLogin.count() > 0 && !l->Warned) warnLogin = l->Warned = true;
    } else {
      if (!addr.empty()) addresses_.Take(addr, t).Tokens -= 1;
      logins_.Take(name, t).Tokens -= 1;
    }
  }
  // Once per exhausted allowance, so that an attack leaves a trace but never floods the log.
  if (warnAddress) logging::Warn("login throttled: too many failed logins", {{"address", addr}});
  if (warnLogin) logging::Warn("login throttled: too many failed logins", {{"login", name}});
  if (refused.count() > 0) return std::unexpected(refused);
  return Ticket(this, std::move(addr), std::move(name), suspect);
}

// An entry evicted meanwhile needs no refund, as it already counts as full. The cap matters
// because the bucket may have refilled since the token was taken.
void LoginThrottle::refund(const std::string& addr, const std::string& name) {
  std::lock_guard lock(mu_);
  Time t = now();
  if (!addr.empty())
    if (Entry* a = addresses_.Find(addr, t))
      a->Tokens = std::min(a->Tokens + 1, addresses_.Capacity());
  if (Entry* l = logins_.Find(name, t)) l->Tokens = std::min(l->Tokens + 1, logins_.Capacity());
}

// Clearing the source's throttle_ leaves a single ticket able to refund.
LoginThrottle::Ticket::Ticket(Ticket&& o) noexcept
    : throttle_(std::exchange(o.throttle_, nullptr)),
      address_(std::move(o.address_)),
      login_(std::move(o.login_)),
      suspect_(o.suspect_),
      refunded_(o.refunded_) {}

void LoginThrottle::Ticket::Succeeded() {
  // throttle_ is null when throttling is off or the ticket was moved from; refunded_ makes a
  // second call harmless.
  if (throttle_ == nullptr || refunded_) return;
  refunded_ = true;
  throttle_->refund(address_, login_);
}

// Takes no tokens, but Find still refills the entries it reads, which is why the tables are
// mutable.
std::chrono::seconds LoginThrottle::Wait(std::string_view address, std::string_view login) const {
  if (!Enabled()) return std::chrono::seconds(0);
  const std::string addr = address.empty() ? std::string() : addressKey(address);
  const std::string name = loginKey(login);
  std::lock_guard lock(mu_);
  Time t = now();
  auto waitAddress =
      addr.empty() ? std::chrono::seconds(0) : wait(addresses_.Find(addr, t), addresses_);
  return std::max(waitAddress, wait(logins_.Find(name, t), logins_));
}

}  // namespace core
