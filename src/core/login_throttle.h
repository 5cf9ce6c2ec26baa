#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.h"

namespace core {

// A login the throttle refused without looking at its password.
inline const base::Error ErrLoginThrottled{"too many failed logins"};

// LOGIN_FAILURES_PER_MINUTE when unset: failed logins an account may have a minute.
inline constexpr unsigned DefaultLoginFailuresPerMinute = 10;
// The largest value taken: beyond it the throttle might as well be off.
inline constexpr unsigned MaxLoginFailuresPerMinute = 1000000;

// The setting's text: a whole number from 0 to MaxLoginFailuresPerMinute, digits only; the
// empty text gives the default.
base::Result<unsigned> ParseLoginFailuresPerMinute(std::string_view text);
// An address may fail this many times as often as an account (players behind one router), in
// bursts no larger than an account's.
inline constexpr unsigned AddressFailuresFactor = 5;
// Accounts and addresses are tracked up to this many each; past it the one that failed least
// recently is forgotten, so an attacker's supply of names and addresses cannot exhaust memory.
inline constexpr std::size_t LoginThrottleMaxTracked = 65536;
// Login names are told apart by their first bytes, letter case ignored.
inline constexpr std::size_t LoginNameKeyBytes = 256;

// Failed logins per login name and per client address, in this process's memory: each has an
// allowance of failures that refills evenly over a minute (a token bucket). An attempt is admitted
// while both have a failure to spare, and holds one of each until it turns out not to fail.
// Several instances keep separate counts (README, "Scaling beyond one machine"). Safe for
// concurrent use.
class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `failuresPerMinute` per login name, AddressFailuresFactor times that per address; 0 turns the
  // throttle off. `clock`, for tests, replaces the steady clock.
  explicit LoginThrottle(unsigned failuresPerMinute, Clock clock = {});

  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // One admitted attempt. It holds a failure of its name and of its address, which only
  // Succeeded gives back: an attempt that ends otherwise (it failed, or was abandoned) counts
  // as failed.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    // The credentials were right, or were never checked (the lookup failed).
    void Succeeded();
    // Its name or its address failed recently (the allowance has not refilled yet): the caller
    // checks it apart from the others, so that an attacker's bursts, however many addresses
    // they come from, never queue ahead of a player's login.
    bool Suspect() const { return suspect_; }

   private:
    friend class LoginThrottle;
    Ticket(LoginThrottle* t, std::string address, std::string login, bool suspect)
        : throttle_(t), address_(std::move(address)), login_(std::move(login)), suspect_(suspect) {}
    LoginThrottle* throttle_;
    std::string address_, login_;  // as keyed
    bool suspect_;
    bool refunded_ = false;
  };

  // Admits one attempt at `login` from `address` (empty when unknown: only the name counts).
  // Refused, the time until it would be admitted (a whole number of seconds, at least 1).
  std::expected<Ticket, std::chrono::seconds> Admit(std::string_view address,
                                                    std::string_view login);

  // What Admit would answer when refusing now: the time until an attempt is admitted, 0 when it
  // would be.
  std::chrono::seconds Wait(std::string_view address, std::string_view login) const;

  bool Enabled() const { return perMinute_ > 0; }

 private:
  struct Entry {
    std::string Key;
    double Tokens = 0;
    std::chrono::steady_clock::time_point Last;
    bool Warned = false;  // refused since it last refilled: logged once
  };

  // Buckets of one kind, the most recently used first.
  class Table {
   public:
    Table(double capacity, double perSecond) : capacity_(capacity), perSecond_(perSecond) {}
    // The entry of `key` refilled to `now`, or nullptr when it is not tracked (a full bucket).
    Entry* Find(const std::string& key, std::chrono::steady_clock::time_point now);
    // The entry of `key`, made full when new, as the most recently used.
    Entry& Take(const std::string& key, std::chrono::steady_clock::time_point now);
    double Capacity() const { return capacity_; }
    double PerSecond() const { return perSecond_; }

   private:
    double capacity_;
    double perSecond_;
    std::list<Entry> order_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  };

  static std::string addressKey(std::string_view address);
  static std::string loginKey(std::string_view login);
  std::chrono::seconds wait(const Entry* e, const Table& t) const;
  bool full(const Entry* e, const Table& t) const;
  std::chrono::steady_clock::time_point now() const;
  void refund(const std::string& address, const std::string& login);

  const unsigned perMinute_;
  const Clock clock_;
  mutable std::mutex mu_;
  mutable Table addresses_;
  mutable Table logins_;
};

}  // namespace core
