/*
 * Checks how a service error becomes an HTTP answer and a log line. Each test hands an answer or a
 * table with an error to send(), which runs api::Respond on a fresh response and returns what a
 * client and the log would see. The tests go from the matching rules of a table, over the single
 * kinds of answer, to the import handler's real table.
 */
#include "api/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/modpack_handler.h"
#include "core/modpack_import_service.h"
#include "database/fixture.h"

namespace {

using accountstest::LogCapture;

// The tables match these by identity, which wrapping keeps; another error with the same text
// "first" is a different one.
const base::Error errFirst{"first"};
const base::Error errSecond{"second"};

struct Sent {
  int Status;
  std::string ContentType, Nosniff, Body;
  std::vector<std::string> Log;
};

// The arguments go to api::Respond as they are, so one helper covers an answer alone, an answer
// with an error text, and a table with an error.
template <class... A>
Sent send(const A&... args) {
  // Capturing has to start before Respond, and the messages are read while `log` still exists.
  LogCapture log;
  http::ResponseWriter w;
  api::Respond(w, args...);
  return {w.Status(), std::string(w.Header()["Content-Type"]),
          std::string(w.Header()["X-Content-Type-Options"]), std::string(w.Body()), log.Messages()};
}

TEST(ErrorTable, FirstMatchingCaseThroughAnyWrappingElseTheDefault) {
  // In these texts {} stands for the error's text, in the body and in the log line separately.
  // Only the default logs here, so the expected log of the matched cases is empty.
  const api::ErrorTable table{{
                                  {errFirst, api::Answer::Text(404, "first: {}")},
                                  {errSecond, api::Answer::Text(409, "second")},
                                  // Never reached for errFirst: the earlier case wins.
                                  {errFirst, api::Answer::Text(418, "shadowed")},
                              },
                              api::Answer::Text(500, "other: {}").Logged("failed: {}")};
  struct Case {
    std::string Name;
    base::Error Err;
    int Status;
    std::string Body;
    std::vector<std::string> Log;
  };
  // "boom {} {0}" must come out unchanged: braces in an error's text are not taken for
  // placeholders a second time. With WithCause the text is that of the cause while the identity
  // stays errSecond, so it still gets 409.
  const std::vector<Case> cases = {
      {"itself", errFirst, 404, "first: first\n", {}},
      {"wrapped twice",
       base::Wrap("outer", base::Wrap("inner", errFirst)),
       404,
       "first: outer: inner: first\n",
       {}},
      {"own text, kept identity",
       base::Error::WithCause("the cause", errSecond),
       409,
       "second\n",
       {}},
      {"unknown", base::Error("boom {} {0}"), 500, "other: boom {} {0}\n", {"failed: boom {} {0}"}},
      {"same text, other identity", base::Error("first"), 500, "other: first\n", {"failed: first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Sent s = send(table, c.Err);
    EXPECT_EQ(s.Status, c.Status);
    EXPECT_EQ(s.Body, c.Body);
    EXPECT_EQ(s.ContentType, "text/plain; charset=utf-8");
    EXPECT_EQ(s.Nosniff, "nosniff");
    EXPECT_EQ(s.Log, c.Log);
  }
}

TEST(Answer, EachKindAsSent) {
  // The braces of the JSON are left alone and the error's text is not used. Unlike the text
  // answers, this one carries no nosniff header.
  Sent json = send(api::Answer::JSON(403, R"({"error":"x"})"), std::string("ignored"));
  EXPECT_EQ(json.Status, 403);
  EXPECT_EQ(json.Body, "{\"error\":\"x\"}\n");
  EXPECT_EQ(json.ContentType, "application/json");
  EXPECT_EQ(json.Nosniff, "");

  Sent status = send(api::Answer::Status(204).Logged("gone: {}"), std::string("who"));
  EXPECT_EQ(status.Status, 204);
  EXPECT_EQ(status.Body, "");
  EXPECT_EQ(status.ContentType, "");
  EXPECT_EQ(status.Log, std::vector<std::string>{"gone: who"});

  // Without an error, {} is empty.
  Sent plain = send(api::Answer::Text(400, "Bad{}"));
  EXPECT_EQ(plain.Status, 400);
  EXPECT_EQ(plain.Body, "Bad\n");
  EXPECT_EQ(plain.Log, std::vector<std::string>{});

  Sent internal = send(api::InternalError());
  EXPECT_EQ(internal.Status, 500);
  EXPECT_EQ(internal.Body, "Internal server error\n");
}

// The import handler's table against the service's failures, made the way the service makes
// them: the identity of the step, the text of its cause.
TEST(ErrorTable, ModpackImportMapping) {
  // The result prints `cause` but is matched as `kind`, so the cases can tell the two apart.
  auto failed = [](const base::Error& kind, std::string cause) {
    return base::Error::WithCause(std::move(cause), kind);
  };
  struct Case {
    base::Error Err;
    int Status;
    std::string Body;
    std::vector<std::string> Log;
  };
  // The two sorts of failure differ in who sees the cause: for the plain kinds it is in the body
  // and nothing is logged, for the internal ones the body says "internal error" and the path or
  // key goes to the log.
  const std::vector<Case> cases = {
      {core::ErrInvalidImporterType, 400, "Invalid importer type\n", {}},
      {core::ErrCurseForgeKeyMissing,
       500,
       "CurseForge API key is not configured on the server\n",
       {}},
      {core::ErrURLImportUnsupported, 400, "Importer type does not support URL import\n", {}},
      {failed(core::ErrDownloadFailed, "slug not found"),
       500,
       "Failed to download from URL: slug not found\n",
       {}},
      {core::ErrInvalidImportMethod, 400, "Invalid import method\n", {}},
      {failed(core::ErrImportFailed, "zip: bad"), 500, "Import failed: zip: bad\n", {}},
      // The server's own failures: the cause goes to the log only.
      {failed(core::ErrDownloadFailedInternally, "open /tmp/modpack-1.zip: no space left"),
       500,
       "Failed to download from URL: internal error\n",
       {"modpack import: download failed: open /tmp/modpack-1.zip: no space left"}},
      {failed(core::ErrImportFailedInternally, "write /store/.incoming/x.tmp: file too large"),
       500,
       "Import failed: internal error\n",
       {"modpack import failed: write /store/.incoming/x.tmp: file too large"}},
      {failed(core::ErrSaveFailed, "duplicate key"),
       500,
       "Database save failed: internal error\n",
       {"modpack import: database save failed: duplicate key"}},
      // The default.
      {base::Error("unforeseen"),
       500,
       "Import failed: internal error\n",
       {"modpack import failed: unforeseen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Err.Text());
    Sent s = send(api::ModpackHandler::ImportErrors(), c.Err);
    EXPECT_EQ(s.Status, c.Status);
    EXPECT_EQ(s.Body, c.Body);
    EXPECT_EQ(s.Log, c.Log);
  }
  // The server's kinds are the general ones too.
  EXPECT_TRUE(base::Is(core::ErrImportFailedInternally, core::ErrImportFailed));
  // Because an internal kind also matches its general one and the first match wins, the table has
  // to list the internal kind earlier. Otherwise the general case would put its cause into the
  // body.
  EXPECT_TRUE(base::Is(core::ErrDownloadFailedInternally, core::ErrDownloadFailed));
}

}  // namespace
