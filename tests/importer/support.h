/*
 * Gives tests what lies outside their own code: child processes, files and a redirected log.
 * MakeZip hands a JSON spec to a Python script and waits for it to end. FakeServer keeps its
 * script running and talks to it through files, with routes going in by one and requests coming
 * back by another, while a pipe carries the port once at the start. LogCapture points the log's
 * descriptor at a file and reads the records back from it.
 */
#pragma once

// Fixtures for the importer tests: scratch directories, ZIP archives made by make_zip.py, a local
// HTTP server (fake_server.py) and a capture of the plain log.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/crypto/sha1.h"
#include "lib/log/log.h"
#include "support/temp_dir.h"

namespace testsupport {

namespace fs = std::filesystem;

inline std::string Sha1Hex(std::string_view data) { return crypto::Sha1Hex(data); }

// Runs argv, returns its exit status.
inline int Run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child never leaves this branch: it becomes the program or ends with 127. _exit skips the
    // exit handlers and buffered output copied from the test process. execvp needs the null
    // pointer at the end.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which MakeZip treats as a failure
  // like other nonzero values.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Script(std::string_view name) {
  return std::string(PROJECT_SOURCE_DIR) + "/tests/importer/" + std::string(name);
}

// Writes the archive that `spec` (see make_zip.py) describes.
inline void MakeZip(const fs::path& out, const boost::json::array& spec) {
  fs::path specFile = out.string() + ".spec.json";
  WriteFile(specFile, boost::json::serialize(spec));
  int rc = Run({"python3", Script("make_zip.py"), specFile.string(), out.string()});
  // Removed before the status is checked, so a failed run leaves no spec behind.
  fs::remove(specFile);
  if (rc != 0) throw std::runtime_error("make_zip.py failed");
}

inline boost::json::object Entry(std::string name, std::string data,
                                 std::string method = "deflate") {
  return {{"name", std::move(name)}, {"data", std::move(data)}, {"method", std::move(method)}};
}

struct Request {
  std::string Path;
  boost::json::object Headers;
};

// fake_server.py on an ephemeral port of a loopback address; routes can be replaced at any time.
class FakeServer {
 public:
  explicit FakeServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    routes_ = dir_.Path() / "routes.json";
    log_ = dir_.Path() / "requests.log";
    // Written before the fork, so the file is there when the script starts.
    SetRoutes({});
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("python3", "python3", Script("fake_server.py").c_str(), routes_.c_str(),
               log_.c_str(), host_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The script's first output line is its port, and the loop waits for it. Because the parent's
    // write end is closed, a child that dies ends the loop by end of file instead of blocking it;
    // the line is then empty, atoi gives 0 and the constructor throws.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("fake_server.py did not start");
  }
  // Waiting after the signal means the script is gone, and not left as a zombie, before dir_ is
  // destroyed.
  ~FakeServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string URL(std::string_view target = "") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(target);
  }
  void SetRoutes(const boost::json::object& routes) {
    WriteFile(routes_, boost::json::serialize(routes));
  }
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto v = boost::json::parse(line).as_object();
      out.push_back({std::string(v["path"].as_string()), v["headers"].as_object()});
    }
    return out;
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (auto& r : Requests()) out.push_back(r.Path);
    return out;
  }
  void ClearRequests() const { WriteFile(log_, ""); }

  int Port() const { return port_; }

 private:
  std::string host_;
  TempDir dir_;
  fs::path routes_;
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Everything the log writes while it lives, as the "msg" of each record.
class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.Path() / "log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    previous_ = logging::SetOutputFd(fd_);
  }
  // The log gets its old descriptor back before this one is closed, so it is not left writing to a
  // closed file. Captures that overlap must end in reverse order.
  ~LogCapture() {
    logging::SetOutputFd(previous_);
    ::close(fd_);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);)
      out.emplace_back(boost::json::parse(line).as_object()["msg"].as_string());
    return out;
  }

 private:
  TempDir dir_;
  fs::path path_;
  int fd_ = -1;
  int previous_ = 1;
};

}  // namespace testsupport
