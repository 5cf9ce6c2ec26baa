// The real executable, started as a process: start-up failures and exit statuses, serving, and
// the shutdown sequence. It always listens on :8080, so these tests run one at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/support.h"
#include "importer/support.h"
#include "lib/crypto/jwt.h"
#include "support/database.h"
#include "support/gate_server.h"

namespace {

using namespace std::chrono_literals;

// A child process with its standard output and error collected line by line.
class Process {
 public:
  // Starts the binary with exactly the variables in env and nothing inherited. The strings and
  // pointers are prepared before the fork, because the child of a process with threads should do
  // little more than system calls until it runs the new program.
  Process(const std::string& binary, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envText;
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into envText, so it must be complete before they are taken; another
    // push_back could move the strings. execve finds the end of the list by the null pointer.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    // In the child, the write ends of the pipes become standard output and error. execve returns
    // only on failure, and _exit then leaves with 127 without running the test program's exit
    // handlers or flushing its copied buffers.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One thread per pipe, so that a full pipe on one side can't block the child while the other
    // is being read. The parent has closed its write ends first; with them open, the readers would
    // never see the end of the output.
    readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
  }
  // A child that hasn't been reaped is killed and reaped, so a failed test leaves no server
  // holding port 8080. Its end closes the pipes, which lets the readers finish; destroying a
  // thread that is still joinable would terminate the test program.
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    for (auto& t : readers_) t.join();
  }

  // Call it only before Wait has returned a status: after that the process id is free and may
  // belong to another process.
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt when the process still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Once the status is known the loop is skipped, so a further call returns the same value.
    while (!status_) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A death by signal is reported as 128 plus its number, as shells do. SIGKILL (9) gives
        // 137, which can't be mistaken for a normal exit with 0 or 1.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // The child and the readers go on after a timeout; the destructor clears them up.
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    // Joining the readers ensures that all output has been stored before the status is returned,
    // so a test can call Out() next and see the last lines. Clearing the list keeps the destructor
    // from joining them twice.
    for (auto& t : readers_) t.join();
    readers_.clear();
    return status_;
  }

  // Waits until a line of standard output (or error) satisfies `pred`.
  bool WaitOut(const std::function<bool(const std::string&)>& pred, std::chrono::seconds t = 20s) {
    return waitFor(out_, pred, t);
  }
  // Searches for a piece of text and not a record, since it is used for the plain lines the test
  // hooks write.
  bool WaitErr(const std::string& text, std::chrono::seconds t = 20s) {
    return waitFor(
        err_, [&](const std::string& l) { return l.find(text) != std::string::npos; }, t);
  }
  std::vector<std::string> Out() {
    // Returns a copy, as the readers may still be adding lines. It is complete only after Wait has
    // returned a status.
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  void collect(int fd, std::vector<std::string>& lines) {
    // Holds the start of a line whose end hasn't arrived. Reading "ab\ncd" and then "ef\n" stores
    // "ab" first and "cdef" after the second read.
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // Taken only after read has returned, so a reader that waits for output doesn't keep the
      // test from looking at the lines.
      std::lock_guard lock(mutex_);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Keeps a last line that ended without a newline, such as one cut short when the process died.
    if (!pending.empty()) lines.push_back(pending);
    closed_++;
    changed_.notify_all();
  }
  bool waitFor(std::vector<std::string>& lines, const std::function<bool(const std::string&)>& pred,
               std::chrono::seconds t) {
    std::unique_lock lock(mutex_);
    // Starts at the first line ever stored, so a line that came before the call counts too. The
    // index outlasts each wake-up, which means that no line is tested twice.
    std::size_t seen = 0;
    return changed_.wait_for(lock, t, [&] {
      for (; seen < lines.size(); ++seen)
        if (pred(lines[seen])) return true;
      // When both pipes have ended no more lines can come, so the wait stops early. The comparison
      // after it tells the outcomes apart: with three lines and a match at index 1, seen stays 1
      // and the result is true; without a match seen is 3 and it is false.
      return closed_ == 2;
    }) && seen < lines.size();
  }

  pid_t pid_;
  std::optional<int> status_;
  // Guards out_, err_ and closed_, which the reader threads change. The process id and status
  // belong to the test's thread alone.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_, err_;
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

struct Record {
  std::string Level, Msg, Error;
};

// The server's output mixes JSON records with plain lines for requests. Anything that isn't a JSON
// object gives nullopt, with no exception, so callers can pass every line through.
std::optional<Record> record(const std::string& line) {
  if (!line.starts_with("{")) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& o = v.as_object();
  // A field that is absent or not a string becomes an empty string, so a Record doesn't tell the
  // two apart.
  auto text = [&](const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                    : std::string();
  };
  return Record{text("level"), text("msg"), text("error")};
}

// Plain lines are dropped, so positions in the result count records and can't be compared with
// positions in Process::Out().
std::vector<Record> records(const std::vector<std::string>& lines) {
  std::vector<Record> out;
  for (auto& l : lines)
    if (auto r = record(l)) out.push_back(*r);
  return out;
}

std::function<bool(const std::string&)> msgIs(std::string msg) {
  // Captures the text by value, because the returned function outlives this call.
  return [msg](const std::string& line) {
    auto r = record(line);
    return r && r->Msg == msg;
  };
}

// The index of the first record with this message, or -1.
int indexOf(const std::vector<Record>& rs, const std::string& msg) {
  for (std::size_t i = 0; i < rs.size(); ++i)
    if (rs[i].Msg == msg) return static_cast<int>(i);
  return -1;
}

class E2E : public ::testing::Test {
 protected:
  // Prepares the database, key and directories once per suite. StartupFailure inherits this
  // function and is a suite of its own, so in a full run it is called again for it. Without
  // TEST_PG_URL it leaves databaseUrl_ empty, which SetUp takes as the sign to skip.
  static void SetUpTestSuite() {
    if (!std::getenv("TEST_PG_URL")) return;
    databaseUrl_ = testsupport::FreshDatabase("http_e2e");
    dir_ = std::filesystem::temp_directory_path() / ("http_e2e_" + std::to_string(::getpid()));
    // Also creates dir_ itself, which openssl needs for its output file. The textures directory
    // named in fullEnv() is not made here.
    std::filesystem::create_directories(dir_ / "modpacks");
    std::string cmd = "openssl genrsa -out '" + (dir_ / "key.pem").string() + "' 2048 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl genrsa failed");
  }
  static void TearDownTestSuite() {
    // The path is empty when the set-up returned early, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (databaseUrl_.empty()) GTEST_SKIP() << "TEST_PG_URL is not set";
  }

  // Every variable start-up insists on, with working values.
  static std::map<std::string, std::string> fullEnv() {
    // A new map on each call, so a test can erase or replace entries without affecting others.
    // JWT_SECRET_KEY isn't among them; the import test adds its own.
    return {{"DATABASE_URL", databaseUrl_},
            {"RSA_PRIVATE_KEY_PATH", (dir_ / "key.pem").string()},
            {"APP_DOMAIN", "localhost:8080"},
            {"MODPACKS_STORAGE_PATH", (dir_ / "modpacks").string()},
            {"TEXTURES_STORAGE_PATH", (dir_ / "textures").string()}};
  }

  // A connection to the server once it listens.
  static std::unique_ptr<httptest::RawClient> connect() {
    // The server logs its "Starting" record before it binds the port, so a first attempt may be
    // refused. Tries 500 times, 10 ms apart, for about five seconds, and then returns null.
    for (int i = 0; i < 500; ++i) {
      try {
        return std::make_unique<httptest::RawClient>(8080);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    return nullptr;
  }

  static inline std::string databaseUrl_;
  static inline std::filesystem::path dir_;
};

struct FailureCase {
  std::string Name;
  std::vector<std::string> Unset;  // variables of fullEnv() left out
  std::string DatabaseUrl;         // replaces the working one when set
  std::string Level, Msg;          // the last record; Msg may be a prefix ending in ": "
};

// E2E is already a GoogleTest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class StartupFailure : public E2E, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, ReportsTheFirstFailedCheckAndExitsWithOne) {
  const FailureCase& c = GetParam();
  auto env = fullEnv();
  for (auto& k : c.Unset) env.erase(k);
  if (!c.DatabaseUrl.empty()) env["DATABASE_URL"] = c.DatabaseUrl;
  Process p(SERVER_BINARY, env);
  auto status = p.Wait();
  ASSERT_TRUE(status) << c.Name;
  EXPECT_EQ(*status, 1) << c.Name;
  auto rs = records(p.Out());
  // At least the opening record and the failure, so that front() and back() below aren't the same
  // record.
  ASSERT_GE(rs.size(), 2u) << c.Name;
  EXPECT_EQ(rs.front().Level, "INFO");
  EXPECT_EQ(rs.front().Msg, "Starting backend server initialization...");
  EXPECT_EQ(rs.back().Level, c.Level) << c.Name;
  if (c.Msg.ends_with(": "))
    EXPECT_TRUE(rs.back().Msg.starts_with(c.Msg)) << rs.back().Msg;
  else
    EXPECT_EQ(rs.back().Msg, c.Msg) << c.Name;
  // Only the first failing check speaks.
  int failures = 0;
  for (auto& r : rs)
    if (r.Msg.find("environment variable is not set") != std::string::npos ||
        r.Msg.starts_with("Unable to"))
      ++failures;
  EXPECT_EQ(failures, 1) << c.Name;
  EXPECT_EQ(indexOf(rs, "Starting backend server on :8080"), -1);
}

// Each case but the last also breaks a later check, by a variable left out, so reporting the wrong
// one shows that the order has changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(FailureCase{"no database url",
                                  {"DATABASE_URL", "RSA_PRIVATE_KEY_PATH", "APP_DOMAIN"},
                                  "",
                                  "INFO",
                                  "DATABASE_URL environment variable is not set"},
                      FailureCase{"database refuses",
                                  {"RSA_PRIVATE_KEY_PATH"},
                                  "postgresql://postgres@127.0.0.1:1/none?sslmode=disable",
                                  "INFO",
                                  "Unable to ping database: "},
                      FailureCase{"no key path nor domain",
                                  {"RSA_PRIVATE_KEY_PATH", "APP_DOMAIN"},
                                  "",
                                  "ERROR",
                                  "RSA_PRIVATE_KEY_PATH environment variable is not set"},
                      FailureCase{"no domain",
                                  {"APP_DOMAIN", "MODPACKS_STORAGE_PATH"},
                                  "",
                                  "ERROR",
                                  "APP_DOMAIN environment variable is not set"},
                      FailureCase{"no modpack store",
                                  {"MODPACKS_STORAGE_PATH"},
                                  "",
                                  "ERROR",
                                  "MODPACKS_STORAGE_PATH environment variable is not set"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "no domain"
      // becomes "no_domain".
      std::string n = info.param.Name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(E2E, PortTakenEndsTheProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets the test bind the port although closed connections from an earlier server may still
  // linger on it.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address stands for all interfaces, the same reach as the server's :8080.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 8080 is in use";
  // Binding alone may not be enough: on Linux, two sockets with SO_REUSEADDR can share a port as
  // long as neither listens.
  ASSERT_EQ(::listen(fd, 16), 0);
  Process p(SERVER_BINARY, fullEnv());
  auto status = p.Wait();
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto rs = records(p.Out());
  // Both records are expected, in this order, because the server announces the address before it
  // tries to bind it.
  int starting = indexOf(rs, "Starting backend server on :8080");
  int failed = indexOf(rs, "Failed to start server");
  ASSERT_GE(starting, 0);
  ASSERT_GT(failed, starting);
  EXPECT_EQ(rs[failed].Level, "ERROR");
  EXPECT_EQ(rs[failed].Error, "listen tcp :8080: bind: address already in use");
}

TEST_F(E2E, MalformedDownloadNetworksEndTheProcess) {
  auto env = fullEnv();
  // The valid first network shows that the error names the entry at fault, and a host name is
  // refused, not looked up.
  env["DOWNLOAD_ALLOW_NETWORKS"] = "10.0.0.0/8, mirror.internal";
  Process p(SERVER_BINARY, env);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto rs = records(p.Out());
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().Level, "ERROR");
  EXPECT_EQ(rs.back().Msg, "Invalid DOWNLOAD_ALLOW_NETWORKS");
  EXPECT_EQ(rs.back().Error, "invalid network \"mirror.internal\": not an IPv4 or IPv6 address");
  EXPECT_EQ(indexOf(rs, "Starting backend server on :8080"), -1);

  // The same environment with a valid list has to start, which ties the failure above to the
  // value. It covers an IPv6 network as well.
  env["DOWNLOAD_ALLOW_NETWORKS"] = "10.0.0.0/8, fd00::/8";
  Process good(SERVER_BINARY, env);
  EXPECT_TRUE(good.WaitOut(msgIs("Starting backend server on :8080")));
  good.Signal(SIGTERM);
  auto stopped = good.Wait();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);
}

TEST_F(E2E, ServesAndShutsDownOnSignal) {
  Process p(SERVER_BINARY, fullEnv());
  ASSERT_TRUE(p.WaitOut(msgIs("Starting backend server on :8080")));
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(httptest::Get("/health")));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "OK");
  // Sent on the connection that served /health, so this also needs the server to keep it open
  // between requests.
  ASSERT_TRUE(c->Send("HEAD /health HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"));
  // An answer to HEAD carries headers alone, even if they state a length, so it is read
  // differently from the one above.
  r = c->Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 405);
  EXPECT_EQ(r->Header("Allow"), "GET");
  // Waits for the line, since it may be written after the answer was received. The client's port
  // and the duration vary, so only the text around them is matched.
  EXPECT_TRUE(p.WaitOut([](const std::string& l) {
    return l.find("\"HEAD http://localhost:8080/health HTTP/1.1\" from 127.0.0.1:") !=
               std::string::npos &&
           l.find(" - 405 0B in ") != std::string::npos;
  }));
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto rs = records(p.Out());
  int initialised = indexOf(rs, "Starting backend server initialization...");
  int connected = indexOf(rs, "Successfully connected to PostgreSQL");
  int down = indexOf(rs, "Shutting down server...");
  int exiting = indexOf(rs, "Server exiting");
  EXPECT_EQ(initialised, 0);
  EXPECT_GT(connected, initialised);
  EXPECT_GT(down, connected);
  EXPECT_GT(exiting, down);
  EXPECT_EQ(indexOf(rs, "Server forced to shutdown"), -1);
  EXPECT_EQ(indexOf(rs, "Failed to start server"), -1);
}

TEST_F(E2E, SigtermLetsARunningRequestFinish) {
  Process p(HOOKED_BINARY, fullEnv());
  ASSERT_TRUE(p.WaitOut(msgIs("Starting backend server on :8080")));
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(httptest::Get("/test/sleep?ms=2000")));
  // The signal may go out only once the handler is running; sent earlier, it could stop the server
  // before the request had begun. The two seconds of sleep leave time for it and stay below the
  // shutdown deadline.
  ASSERT_TRUE(p.WaitErr("test hook: sleeping"));
  p.Signal(SIGTERM);
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "slept");
  // The answer tells the client not to use the connection again, as the server is going away.
  EXPECT_EQ(r->Header("Connection"), "close");
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Positions are taken from the raw lines, because the request's log line isn't a JSON record and
  // would be missing from rs.
  auto lines = p.Out();
  auto rs = records(lines);
  EXPECT_EQ(indexOf(rs, "Server forced to shutdown"), -1);
  // The request's log line comes between the two shutdown records.
  int down = -1, logged = -1, exiting = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto rec = record(lines[i]);
    if (rec && rec->Msg == "Shutting down server...") down = static_cast<int>(i);
    if (rec && rec->Msg == "Server exiting") exiting = static_cast<int>(i);
    if (lines[i].find("/test/sleep?ms=2000 HTTP/1.1\"") != std::string::npos)
      logged = static_cast<int>(i);
  }
  // A request line that was never written leaves logged at -1, which is below any position found
  // for the shutdown record, so the check fails.
  EXPECT_GT(logged, down);
  EXPECT_GT(exiting, logged);
}

TEST_F(E2E, ShutdownDeadlinePassesAndFurtherSignalsAreSwallowed) {
  Process p(HOOKED_BINARY, fullEnv());
  ASSERT_TRUE(p.WaitOut(msgIs("Starting backend server on :8080")));
  auto c = connect();
  ASSERT_TRUE(c);
  // A body that never arrives in full keeps the request in progress.
  ASSERT_TRUE(
      c->Send("POST /test/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  ASSERT_TRUE(p.WaitErr("test hook: reading body"));
  p.Signal(SIGTERM);
  // The further signals must come after the first has been acted on. Signals of the same kind that
  // are still pending merge into one, and then nothing would be tested.
  ASSERT_TRUE(p.WaitOut(msgIs("Shutting down server...")));
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto rs = records(p.Out());
  // The record is written only if the full deadline passed. Had a later signal ended the wait or
  // the process, it would be missing.
  int forced = indexOf(rs, "Server forced to shutdown");
  int exiting = indexOf(rs, "Server exiting");
  ASSERT_GE(forced, 0) << "a later signal cut the wait short";
  EXPECT_EQ(rs[forced].Level, "ERROR");
  EXPECT_EQ(rs[forced].Error, "context deadline exceeded");
  EXPECT_GT(exiting, forced);
  // The request was never answered.
  auto answer = c->Read();
  EXPECT_FALSE(answer) << answer->Status << " " << answer->Body;
}

// SIGTERM while an import waits on a download that never comes: at the deadline the request is
// cut off unanswered, its download aborts, the store lock's pool is not waited for, and the
// process ends within a second of the deadline.
TEST_F(E2E, SigtermDuringAnImportEndsSoonAfterTheDeadline) {
  // Holds back its answer, so the import's download starts but doesn't finish.
  testsupport::GateServer mirror("mod content");
  std::filesystem::path archive = dir_ / "stalled-pack.zip";
  // The hash and the size fit the mirror's content ("mod content" is 11 bytes), so the entry
  // itself gives the import no reason to fail before it downloads.
  boost::json::object file{
      {"path", "mods/a.jar"},
      {"hashes", boost::json::object{{"sha1", testsupport::Sha1Hex("mod content")}}},
      {"downloads", boost::json::array{mirror.URL("/a.jar").c_str()}},
      {"fileSize", 11}};
  // The archive contains nothing but the index, which leaves the mod to be fetched from the
  // mirror.
  testsupport::MakeZip(
      archive,
      boost::json::array{testsupport::Entry(
          "modrinth.index.json",
          boost::json::serialize(boost::json::object{
              {"formatVersion", 1}, {"game", "minecraft"}, {"files", boost::json::array{file}}}))});
  // Must not occur inside the archive or the field values, or the server would end a part there.
  std::string boundary = "e2e-import-boundary";
  std::string body;
  // Each field becomes a part: the boundary line, a header with the name, an empty line and the
  // value.
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"importerType", "modrinth"},
                                                        {"importMethod", "file"},
                                                        {"name", "stalled"},
                                                        {"displayName", "Stalled"},
                                                        {"mcVersion", "1.20.1"}})
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  // The archive goes in as raw bytes, and the boundary followed by two more dashes closes the
  // whole form.
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n"
          "Content-Type: application/zip\r\n\r\n" +
          testsupport::ReadFile(archive) + "\r\n--" + boundary + "--\r\n";
  // The claim is in seconds, one hour from now, which is well beyond the length of the test.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                 .count();
  auto token = crypto::SignHS256(
      boost::json::object{{"user_id", 1}, {"role", "admin"}, {"exp", exp}}, "e2e secret");
  ASSERT_TRUE(token);

  auto env = fullEnv();
  // Must be the secret the token above was signed with, otherwise the import is refused and no
  // download begins.
  env["JWT_SECRET_KEY"] = "e2e secret";
  // Downloads may reach the test's mirror on the loopback network.
  env["DOWNLOAD_ALLOW_NETWORKS"] = "127.0.0.0/8";
  Process p(SERVER_BINARY, env);
  ASSERT_TRUE(p.WaitOut(msgIs("Starting backend server on :8080")));
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /api/admin/modpacks/import HTTP/1.1\r\nHost: localhost:8080\r\n"
              "Authorization: Bearer " +
              *token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // Waits until the download request has reached the mirror, so that the signal arrives in the
  // middle of the import.
  ASSERT_TRUE(mirror.Arrived(1)) << "the import never began its download";
  p.Signal(SIGTERM);
  // The 5-second deadline, and about a second for what it cut off to let go.
  auto status = p.Wait(6s);
  ASSERT_TRUE(status) << "still running 6 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  auto rs = records(p.Out());
  int forced = indexOf(rs, "Server forced to shutdown");
  // Shows that the deadline was what ended the import; an import that failed early would have let
  // the server stop without this record.
  ASSERT_GE(forced, 0);
  EXPECT_GT(indexOf(rs, "Server exiting"), forced);
  auto answer = c->Read();
  EXPECT_FALSE(answer) << answer->Status << " " << answer->Body;
}

}  // namespace
