#pragma once

// The fixtures the importer tests build on: archives made in a work directory for a store, and
// one fake_server.py for a whole suite.

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// Archives made by make_zip.py in a work directory, and the store the importer writes to.
class ArchiveTest : public ::testing::Test {
 protected:
  // The archive `spec` describes, under a name of its own.
  fs::path Zip(const boost::json::array& spec) {
    fs::path p = work_.Path() / ("pack" + std::to_string(n_++) + ".zip");
    MakeZip(p, spec);
    return p;
  }
  // Store entries other than the sub-directory for files being written.
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (auto& n : List(store_.Path()))
      if (n != ".incoming") out.push_back(n);
    return out;
  }

  TempDir work_;
  TempDir store_;

 private:
  int n_ = 0;
};

// `Base` with one FakeServer for the suite, its request log emptied before each test.
template <class Base = ::testing::Test>
class WithFakeServer : public Base {
 protected:
  static void SetUpTestSuite() { server_ = new FakeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->ClearRequests(); }

  static inline FakeServer* server_ = nullptr;
};

}  // namespace testsupport
