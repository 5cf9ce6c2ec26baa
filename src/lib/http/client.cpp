/*
 * Runs blocking HTTP GETs on pooled libcurl easy handles. Stream checks the address and headers,
 * borrows a handle, points its callbacks at a Transfer on its own stack and lets curl_easy_perform
 * drive them; Get is Stream with a sink that collects into a string. A callback that gives up
 * makes libcurl fail, and Stream then works out the result from the CURLcode and from what the
 * callbacks left in the Transfer. What requests on several threads share sits in Client::Shared:
 * the options, the idle handles and libcurl's share object, the last two guarded by mutexes.
 */
#include "lib/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace http {

namespace {

// Typed long because curl_easy_setopt is variadic and reads its number options as long.
constexpr long BufferBytes = 256 * 1024;
// Handles beyond this many are closed on return, together with the connections they hold.
constexpr std::size_t MaxIdleHandles = 4;

// call_once keeps clients created at the same moment from running curl_global_init side by side.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

// Reason phrases for answers whose status line carries none (HTTP/2 has no reason phrase).
std::string_view standardReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// CR or LF would start another header line in the request, and a NUL would cut the C string handed
// to curl_slist_append.
bool safeHeaderText(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// One transfer's state, reached from libcurl's callbacks.
struct Transfer {
  CURL* Easy = nullptr;
  BodySink* Sink = nullptr;
  const base::Context* Stop = nullptr;
  std::string Reason;  // of the latest status line
  ClientResponse Head;
  bool HeadDelivered = false;
  bool Dropped = false;
  std::optional<base::Error> SinkError;
  const AddressFilter* Destinations = nullptr;
  std::optional<base::Error> Refused;  // the last connection the filter refused

  // Must run while the handle still belongs to this transfer: the URL is libcurl's own memory and
  // is copied into Head here.
  void fillHead() {
    long code = 0;
    curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &code);
    char* url = nullptr;
    curl_easy_getinfo(Easy, CURLINFO_EFFECTIVE_URL, &url);
    Head.StatusCode = static_cast<int>(code);
    // A 404 without a phrase becomes "404 Not Found"; a code outside the table, such as 299, stays
    // "299" with no trailing blank.
    std::string_view reason = Reason.empty() ? standardReason(Head.StatusCode) : Reason;
    Head.Status = std::to_string(code);
    if (!reason.empty()) {
      Head.Status += ' ';
      Head.Status += reason;
    }
    Head.URL = url != nullptr ? url : "";
  }

  // False when the sink does not want the body.
  bool deliverHead() {
    // Set before the sink is asked, so Accept runs at most once even if it declines.
    HeadDelivered = true;
    fillHead();
    return Sink->Accept(Head);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every answer (interim, redirect, final) starts with its status line: "HTTP/1.1 404 Not Found".
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Cleared for each answer, so the "Found" of a redirect is not attached to a final answer that
    // carries no phrase.
    t->Reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the blanks sit at 8 and 12, so the phrase starts at 13.
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) {
        std::string_view reason = line.substr(sp2 + 1);
        while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
        t->Reason.assign(reason);
      }
    }
  }
  return size * count;
}

// libcurl does not pass on the bodies of redirects it follows, so the first call belongs to the
// final answer and is the moment to deliver its head.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->HeadDelivered && !t->deliverHead()) {
    t->Dropped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto r = t->Sink->Write(std::string_view(data, n)); !r) {
    // Only a code can travel back through libcurl, so the error itself waits here for Stream to
    // return it unchanged.
    t->SinkError = std::move(r.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl calls this at least once a second while a transfer runs; non-zero aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Stop->Cancelled() ? 1 : 0;
}

// Every connection libcurl opens comes through here with the resolved address it is about to
// connect to, so the check covers redirects and names that resolve differently each time.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->Destinations != nullptr && purpose == CURLSOCKTYPE_IPCXN) {
    auto allowed = t->Destinations->Check(&address->addr, address->addrlen);
    if (!allowed) {
      t->Refused = std::move(allowed.error());
      // To libcurl this is a socket that could not be opened: it tries the next address of the
      // name, if there is one, and otherwise ends with CURLE_COULDNT_CONNECT.
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class StringSink : public BodySink {
 public:
  StringSink(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  base::Result<void> Write(std::string_view chunk) override {
    // out_ starts empty and never exceeds limit_, so the subtraction cannot wrap. With a limit of
    // 10 and 8 bytes held, 2 more fit and 3 fail.
    if (chunk.size() > limit_ - out_.size())
      return base::Fail("answer body longer than " + std::to_string(limit_) + " bytes");
    out_.append(chunk);
    return {};
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

}  // namespace

struct Client::Shared {
  ClientOptions Options;
  CURLSH* Share = nullptr;
  // One mutex per kind of shared data. They live on the heap with Shared, so the pointer libcurl
  // keeps survives a move of the Client.
  std::mutex Locks[CURL_LOCK_DATA_LAST];
  // Idle handles keep their connections, so consecutive requests to one host reuse them.
  std::mutex IdleMutex;
  std::vector<CURL*> Idle;

  // Handles go first, since curl_share_cleanup refuses while one is still attached. The mutexes
  // are members and outlive this body, in which libcurl may still lock them.
  ~Shared() {
    for (CURL* e : Idle) curl_easy_cleanup(e);
    if (Share != nullptr) curl_share_cleanup(Share);
  }

  // Takes the handle returned last. curl_easy_reset clears the previous request's options but
  // keeps its live connections.
  CURL* take() {
    {
      std::lock_guard lock(IdleMutex);
      if (!Idle.empty()) {
        CURL* e = Idle.back();
        Idle.pop_back();
        curl_easy_reset(e);
        return e;
      }
    }
    CURL* e = curl_easy_init();
    if (e == nullptr) std::abort();
    return e;
  }

  void give(CURL* e) {
    {
      std::lock_guard lock(IdleMutex);
      if (Idle.size() < MaxIdleHandles) {
        Idle.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }
};

namespace {

// The access kind is ignored: readers lock exclusively too, so one unlock serves both.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

}  // namespace

Client::Client(ClientOptions options) : shared_(std::make_unique<Shared>()) {
  globalInit();
  shared_->Options = std::move(options);
  // Connections are not shared through the share object (unsafe across threads); DNS answers and
  // TLS sessions are.
  CURLSH* share = curl_share_init();
  if (share == nullptr) std::abort();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, shared_->Locks);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  shared_->Share = share;
}

Client::~Client() = default;
// A moved-from client has no shared_ and can only be destroyed or assigned to.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::Options() const { return shared_->Options; }

// The body is attached only on success, so a failed transfer returns no partial body.
base::Result<ClientResponse> Client::Get(std::string_view url, const ClientHeaders& headers,
                                         const base::Context& stop) const {
  std::string body;
  StringSink sink(body, shared_->Options.MaxBodyBytes);
  auto r = Stream(url, headers, sink, stop);
  if (!r) return r;
  r->Body = std::move(body);
  return r;
}

// The checks come before there is a handle to give back. From take() on there is a single way
// through to give(); a new early return in between would leak the handle and the header list.
base::Result<ClientResponse> Client::Stream(std::string_view url, const ClientHeaders& headers,
                                            BodySink& sink, const base::Context& stop) const {
  std::string target(url);
  auto failure = [&](std::string_view why) {
    return base::Fail("Get \"" + target + "\": " + std::string(why));
  };
  auto stopped = [&] {
    return base::Fail(base::Error::WithCause("Get \"" + target + "\": " + ErrTransferStopped.Text(),
                                             ErrTransferStopped));
  };
  if (stop.Cancelled()) return stopped();
  // c_str() would end at the NUL, and a shorter address than the one given would be fetched.
  if (target.find('\0') != std::string::npos) return failure("address contains a NUL byte");
  // libcurl would guess http for an address without a scheme; such an address is refused instead.
  if (auto colon = target.find("://"); colon == std::string::npos || colon == 0)
    return failure("unsupported protocol scheme \"\"");

  curl_slist* list = nullptr;
  for (const auto& h : headers) {
    if (h.Name.empty() || !safeHeaderText(h.Name) || h.Name.find(':') != std::string::npos ||
        !safeHeaderText(h.Value)) {
      curl_slist_free_all(list);
      return failure("invalid header " + h.Name);
    }
    // To libcurl "X-Empty;" means a header with an empty value, while "X-Empty:" would remove the
    // header instead of sending it.
    std::string line = h.Name + (h.Value.empty() ? ";" : ": " + h.Value);
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) std::abort();
    list = next;
  }

  const ClientOptions& opt = shared_->Options;
  CURL* easy = shared_->take();
  Transfer t;
  t.Easy = easy;
  t.Sink = &sink;
  t.Stop = &stop;
  t.Destinations = opt.Destinations.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.Timeout.count()));
  // Timeouts must not rely on signals in a process with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, BufferBytes);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->Share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (!opt.UserAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, opt.UserAgent.c_str());
  // libcurl copies string options but not this list, which has to live until the transfer is over.
  if (list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (stop.CanCancel()) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);

  // The callbacks run on this thread, inside this call, so t needs no lock.
  CURLcode code = curl_easy_perform(easy);
  // The sink's answer no longer matters, as there is no body left to drop. This has to come before
  // give(), after which another thread may own the handle.
  if (code == CURLE_OK && !t.HeadDelivered) t.deliverHead();  // an empty body

  // Options pointing at this frame must not outlive it in the idle handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
  shared_->give(easy);
  curl_slist_free_all(list);

  // A declined body and a sink's error both end in CURLE_WRITE_ERROR; Dropped marks the first,
  // which counts as success.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.Dropped)) return std::move(t.Head);
  if (t.SinkError) return base::Fail(std::move(*t.SinkError));
  if (code == CURLE_ABORTED_BY_CALLBACK) return stopped();
  // Other addresses of the name may have been tried after the refused one; the refusal is what
  // kept the request from any connection.
  if (t.Refused && code == CURLE_COULDNT_CONNECT)
    return base::Fail(base::Error::WithCause("Get \"" + target + "\": " + t.Refused->Text(),
                                             ErrAddressNotAllowed));
  return failure(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(code));
}

}  // namespace http
