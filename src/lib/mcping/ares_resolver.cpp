/*
 * Runs c-ares lookups as Asio handlers. A lookup goes through run(), which posts the query to the
 * strand and suspends the caller on a timer used as a wake-up signal. c-ares names the sockets it
 * wants watched through sockState, and ready() and the timeout timer drive it on with
 * ares_process_fd. Its reply callback builds the result and posts it to the caller's executor,
 * which wakes the coroutine. Once Create has returned, queries, socket events, timeouts and stop()
 * share the channel and the watch table through the strand, so they don't overlap.
 */
#include "lib/mcping/ares_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace mcping {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One pending lookup. The awaiting coroutine sleeps on Wake; the result is handed over on the
// coroutine's executor, and a cancelled wait simply stops waiting (a late result is dropped).
template <class R>
struct Op {
  // The timer is set to the end of time, so it doesn't fire by itself and serves as an event that
  // Deliver triggers.
  explicit Op(asio::any_io_executor ex)
      : Wake(std::move(ex), asio::steady_timer::time_point::max()) {}

  asio::steady_timer Wake;
  // Empty until a result arrives; run() takes an empty one after waking as a cancelled lookup.
  std::optional<R> Result;

  // Called on the resolver's strand. Posting moves the write of Result to the executor where the
  // coroutine reads it, so the two need no lock. `self` keeps the Op alive when the coroutine has
  // already gone.
  void Deliver(R result, const std::shared_ptr<Op>& self) {
    asio::post(Wake.get_executor(), [self, result = std::move(result)]() mutable {
      if (self->Result) return;
      self->Result = std::move(result);
      // An expiry in the past also completes a wait that has not started yet.
      self->Wake.expires_at(asio::steady_timer::time_point::min());
    });
  }
};

// Refuses empty text too, so that std::stoul in LookupHost always has a digit to read.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Handlers for sockets, timeouts and queued lookups hold a shared pointer to this, so it can
// outlive the AresResolver that created it.
struct AresResolver::Impl : std::enable_shared_from_this<Impl> {
  // Read and Write say what c-ares wants at present; the Armed flags say that a wait is
  // outstanding. The two can differ while an old wait has yet to finish.
  struct Watch {
    explicit Watch(asio::strand<asio::any_io_executor>& strand, int fd) : Desc(strand, fd) {}
    asio::posix::stream_descriptor Desc;
    bool Read = false, Write = false, ReadArmed = false, WriteArmed = false;
  };

  explicit Impl(asio::any_io_executor ex) : Strand(asio::make_strand(ex)), Timer(Strand) {}

  ~Impl() {
    // Reached without stop() only when the executor went away first; nothing can be delivered.
    if (Channel) {
      // Must be set before ares_destroy, which calls back for pending queries and sockets: the
      // callbacks then just free what they were given, and sockState leaves the table alone.
      Destructing = true;
      releaseAll();
      ares_destroy(Channel);
    }
  }

  asio::strand<asio::any_io_executor> Strand;
  asio::steady_timer Timer;
  ares_channel Channel = nullptr;
  std::unordered_map<int, std::shared_ptr<Watch>> Watches;
  bool Destructing = false;

  // What a reply callback receives through its void pointer. Owner can be a plain pointer because
  // the last callbacks run inside ares_destroy, which Impl itself calls. Name is kept for error
  // texts.
  template <class R>
  struct Query {
    Impl* Owner;
    std::shared_ptr<Op<R>> Pending;
    std::string Name;
  };

  // The sockets belong to c-ares. Without release(), destroying a descriptor would close its
  // socket, and c-ares would then close the same number again. Releasing also ends outstanding
  // waits with an error, which ready() ignores.
  void releaseAll() {
    for (auto& [fd, w] : Watches) w->Desc.release();
    Watches.clear();
  }

  // Must run on the strand. A second call finds no channel and does nothing.
  void stop() {
    if (!Channel) return;
    releaseAll();
    Timer.cancel();
    ares_destroy(Channel);  // fails every query still pending
    // Handlers already queued test for this null before they use the channel.
    Channel = nullptr;
  }

  // c-ares calls this from inside its own functions, whenever its interest in a socket changes.
  // Both flags zero means that it is done with the socket.
  static void sockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Impl*>(data);
    if (self->Destructing) return;
    auto it = self->Watches.find(fd);
    if (!readable && !writable) {
      if (it != self->Watches.end()) {
        it->second->Desc.release();  // c-ares closes the socket itself
        self->Watches.erase(it);
      }
      return;
    }
    if (it == self->Watches.end())
      it = self->Watches.emplace(fd, std::make_shared<Watch>(self->Strand, fd)).first;
    it->second->Read = readable;
    it->second->Write = writable;
    self->arm(it->second, fd);
  }

  // Keeps at most one wait outstanding in each direction. A wait reports a single event, so
  // ready() calls this again after handling one.
  void arm(const std::shared_ptr<Watch>& w, int fd) {
    if (w->Read && !w->ReadArmed) {
      w->ReadArmed = true;
      w->Desc.async_wait(asio::posix::descriptor_base::wait_read,
                         asio::bind_executor(Strand, [self = shared_from_this(), w, fd](auto ec) {
                           w->ReadArmed = false;
                           self->ready(w, fd, true, ec);
                         }));
    }
    if (w->Write && !w->WriteArmed) {
      w->WriteArmed = true;
      w->Desc.async_wait(asio::posix::descriptor_base::wait_write,
                         asio::bind_executor(Strand, [self = shared_from_this(), w, fd](auto ec) {
                           w->WriteArmed = false;
                           self->ready(w, fd, false, ec);
                         }));
    }
  }

  void ready(const std::shared_ptr<Watch>& w, int fd, bool read, boost::system::error_code ec) {
    if (ec || !Channel) return;
    // The Watch is compared as well as the number, since a new socket may have been given the
    // descriptor of a closed one.
    auto it = Watches.find(fd);
    if (it == Watches.end() || it->second != w) return;  // the socket was closed meanwhile
    // c-ares may have dropped its interest after the wait began; sockState arms a new wait if the
    // interest returns.
    if (read ? !w->Read : !w->Write) return;
    ares_process_fd(Channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    // Processing can call sockState, which may erase this entry or add others, so the old iterator
    // can't be reused.
    it = Watches.find(fd);
    if (it != Watches.end() && it->second == w) arm(w, fd);
    updateTimer();
  }

  // Must follow whatever starts or advances queries, as the next deadline may have moved. Setting
  // a new expiry cancels the previous wait, whose handler then sees an error and returns.
  void updateTimer() {
    if (!Channel) return;
    timeval tv{};
    // Null means that no query is waiting for a timeout.
    if (!ares_timeout(Channel, nullptr, &tv)) {
      Timer.cancel();
      return;
    }
    Timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    Timer.async_wait(asio::bind_executor(Strand, [self = shared_from_this()](auto ec) {
      if (ec || !self->Channel) return;
      // With no socket given, this handles expired tries alone: they are sent again or failed.
      ares_process_fd(self->Channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->updateTimer();
    }));
  }

  // Starts a lookup on the strand and suspends the caller until it completes or is cancelled.
  // The caller's executor must be a strand (or single-threaded), as for any Asio object.
  template <class R, class Start>
  asio::awaitable<R> run(Start start) {
    // The Op takes the caller's executor, not the strand, so delivery happens where the coroutine
    // runs.
    auto op = std::make_shared<Op<R>>(co_await asio::this_coro::executor);
    asio::post(Strand, [self = shared_from_this(), op, start = std::move(start)]() mutable {
      // The resolver may have been stopped while this handler was queued.
      if (!self->Channel) {
        op->Deliver(base::Fail("resolver stopped"), op);
        return;
      }
      start(op);
      self->updateTimer();
    });
    // Expiring the timer from Deliver aborts a wait in progress just as a cancellation does.
    // as_tuple turns that error into a value instead of an exception, and Result tells the two
    // cases apart.
    co_await op->Wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (op->Result) co_return std::move(*op->Result);
    co_return base::Fail("lookup cancelled");
  }
};

namespace {

using SrvResult = base::Result<std::vector<SrvRecord>>;
using HostResult = base::Result<std::vector<tcp::endpoint>>;

// Takes over the Query that LookupSRV allocated, so it is freed on whichever path returns.
void onSrvReply(void* arg, int status, int, unsigned char* abuf, int alen) {
  std::unique_ptr<AresResolver::Impl::Query<SrvResult>> q(
      static_cast<AresResolver::Impl::Query<SrvResult>*>(arg));
  if (q->Owner->Destructing) return;
  if (status != ARES_SUCCESS) {
    q->Pending->Deliver(base::Fail(fmt::format("lookup {}: {}", q->Name, ares_strerror(status))),
                        q->Pending);
    return;
  }
  ares_srv_reply* reply = nullptr;
  status = ares_parse_srv_reply(abuf, alen, &reply);
  if (status != ARES_SUCCESS) {
    q->Pending->Deliver(base::Fail(fmt::format("lookup {}: {}", q->Name, ares_strerror(status))),
                        q->Pending);
    return;
  }
  std::vector<SrvRecord> records;
  for (auto* r = reply; r; r = r->next)
    records.push_back({r->host ? r->host : "", r->port, r->priority, r->weight});
  ares_free_data(reply);
  q->Pending->Deliver(std::move(records), q->Pending);
}

// Owns both the Query and `res`, which has to be freed on each way out.
void onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  std::unique_ptr<AresResolver::Impl::Query<HostResult>> q(
      static_cast<AresResolver::Impl::Query<HostResult>*>(arg));
  if (q->Owner->Destructing) {
    if (res) ares_freeaddrinfo(res);
    return;
  }
  if (status != ARES_SUCCESS) {
    if (res) ares_freeaddrinfo(res);
    q->Pending->Deliver(base::Fail(fmt::format("lookup {}: {}", q->Name, ares_strerror(status))),
                        q->Pending);
    return;
  }
  std::vector<tcp::endpoint> endpoints;
  for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
    if (n->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      endpoints.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), ntohs(sa->sin_port));
    } else if (n->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), bytes.begin());
      endpoints.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id), ntohs(sa->sin6_port));
    }
  }
  if (res) ares_freeaddrinfo(res);
  // A successful lookup therefore has at least one endpoint.
  if (endpoints.empty()) {
    q->Pending->Deliver(base::Fail(fmt::format("lookup {}: no addresses", q->Name)), q->Pending);
    return;
  }
  q->Pending->Deliver(std::move(endpoints), q->Pending);
}

}  // namespace

base::Result<std::unique_ptr<AresResolver>> AresResolver::Create(asio::any_io_executor executor,
                                                                 AresOptions options) {
  // The library is set up once per process, and later calls reuse the stored status, including a
  // failure.
  static std::once_flag libraryInit;
  static int libraryStatus = ARES_SUCCESS;
  std::call_once(libraryInit, [] { libraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (libraryStatus != ARES_SUCCESS)
    return base::Fail(fmt::format("c-ares: {}", ares_strerror(libraryStatus)));

  auto impl = std::make_shared<Impl>(std::move(executor));
  ares_options opts{};
  opts.sock_state_cb = &Impl::sockState;
  // A plain pointer is enough: Impl stays at one heap address and destroys the channel before it
  // goes.
  opts.sock_state_cb_data = impl.get();
  opts.timeout = static_cast<int>(options.Timeout.count());
  opts.tries = options.Tries;
  int status = ares_init_options(&impl->Channel, &opts,
                                 ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    // Leaves nothing for ~Impl to destroy. If setting the servers fails below, the channel does
    // exist and ~Impl destroys it.
    impl->Channel = nullptr;
    return base::Fail(fmt::format("c-ares: {}", ares_strerror(status)));
  }
  if (!options.Servers.empty()) {
    status = ares_set_servers_ports_csv(impl->Channel, options.Servers.c_str());
    if (status != ARES_SUCCESS)
      return base::Fail(
          fmt::format("c-ares servers {}: {}", options.Servers, ares_strerror(status)));
  }
  return std::unique_ptr<AresResolver>(new AresResolver(std::move(impl)));
}

AresResolver::~AresResolver() {
  // The channel belongs to the strand: stop it there. Pending lookups fail.
  auto strand = impl_->Strand;
  // The strand is copied beforehand because this capture empties impl_. The handler's share keeps
  // Impl alive until stop() has run.
  asio::post(strand, [impl = std::move(impl_)] { impl->stop(); });
}

// Not a coroutine itself: the query starts when the returned awaitable is awaited, and the
// resolver must still exist then. From there on the handler posted by run() keeps Impl alive.
asio::awaitable<SrvResult> AresResolver::LookupSRV(std::string name) {
  Impl* impl = impl_.get();
  auto start = [impl, name = std::move(name)](std::shared_ptr<Op<SrvResult>> op) {
    // Ownership passes through c-ares to onSrvReply, which may run before ares_query even returns.
    auto* q = new Impl::Query<SrvResult>{impl, std::move(op), name};
    ares_query(impl->Channel, name.c_str(), ns_c_in, ns_t_srv, &onSrvReply, q);
  };
  return impl->run<SrvResult>(std::move(start));
}

namespace {

// Wraps a finished result, so that LookupHost can return it in the same form as a real lookup.
asio::awaitable<HostResult> ready(HostResult r) { co_return r; }

}  // namespace

asio::awaitable<HostResult> AresResolver::LookupHost(std::string host, std::string service) {
  // IP literals with a numeric port need no lookup at all.
  if (allDigits(service) && service.size() <= 5) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    // Five digits at most can't overflow, but "70000" still needs the range check and goes on to
    // c-ares.
    unsigned long port = std::stoul(service);
    if (!ec && port <= 0xFFFF)
      return ready(
          std::vector<tcp::endpoint>{tcp::endpoint(address, static_cast<std::uint16_t>(port))});
  }
  Impl* impl = impl_.get();
  auto start = [impl, host = std::move(host),
                service = std::move(service)](std::shared_ptr<Op<HostResult>> op) {
    auto* q = new Impl::Query<HostResult>{impl, std::move(op), host};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // c-ares resolves the service as well and puts its port into the addresses that onAddrInfo
    // reads.
    ares_getaddrinfo(impl->Channel, host.c_str(), service.c_str(), &hints, &onAddrInfo, q);
  };
  return impl->run<HostResult>(std::move(start));
}

}  // namespace mcping
