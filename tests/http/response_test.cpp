/*
 * Drives http::ResponseWriter and the helpers that fill it without any connection, then reads back
 * the status, header and body it recorded. The writer settles on one final status, given by
 * WriteHeader or implied by the first Write, and that choice decides what later calls may still
 * change. WriteError and WriteJSON are checked through the same writer, while DetectContentType is
 * a plain function from bytes to a type, run over a table of samples.
 */
#include "lib/http/response.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResponseWriter, FirstStatusWinsAndInformationalIsNotRecorded) {
  http::ResponseWriter w;
  EXPECT_EQ(w.Status(), 0);
  w.Header().set("Link", "</a.css>; rel=preload");
  // An interim answer is rendered at once with the fields set so far and leaves Status at 0, so a
  // final status can still follow.
  w.WriteHeader(103);
  EXPECT_EQ(w.Status(), 0);
  EXPECT_NE(std::string(w.Interim()).find("HTTP/1.1 103 "), std::string::npos);
  EXPECT_NE(std::string(w.Interim()).find("Link: </a.css>; rel=preload\r\n"), std::string::npos);
  w.WriteHeader(201);
  w.WriteHeader(500);
  EXPECT_EQ(w.Status(), 201);
  w.Write("abc");
  EXPECT_EQ(w.BytesWritten(), 3u);
}

TEST(ResponseWriter, WriteWithoutStatusCounts200) {
  http::ResponseWriter w;
  w.Write("OK");
  // The first Write has already fixed the status at 200, so this call changes nothing.
  w.WriteHeader(404);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "OK");
}

TEST(ResponseWriter, SwitchingProtocolsIsRecorded) {
  http::ResponseWriter w;
  // Unlike 103, this 1xx code ends the HTTP exchange on the connection, so it counts as the final
  // status.
  w.WriteHeader(101);
  EXPECT_EQ(w.Status(), 101);
}

TEST(ResponseWriter, StatusesWithoutBodyDropWrites) {
  for (int status : {204, 304}) {
    http::ResponseWriter w;
    w.WriteHeader(status);
    w.Write("ignored");
    EXPECT_EQ(w.BytesWritten(), 0u) << status;
  }
}

TEST(ResponseWriter, InvalidCodesThrow) {
  http::ResponseWriter w;
  EXPECT_THROW(w.WriteHeader(99), std::invalid_argument);
  EXPECT_THROW(w.WriteHeader(1000), std::invalid_argument);
}

TEST(Answers, PlainTextErrorReplacesHeaders) {
  http::ResponseWriter w;
  w.Header().set("Content-Type", "application/json");
  // This length belonged to a body that is no longer sent; left in place it would contradict the
  // error text.
  w.Header().set("Content-Length", "99");
  w.Header().set("X-Other", "kept");
  http::WriteError(w, "Invalid request body", 400);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "Invalid request body\n");
  EXPECT_EQ(w.Header()["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().count("Content-Type"), 1u);
  EXPECT_EQ(w.Header()["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w.Header().count("Content-Length"), 0u);
  EXPECT_EQ(w.Header()["X-Other"], "kept");
}

TEST(Answers, JSONAnswerEndsWithLineFeed) {
  http::ResponseWriter w;
  // The last argument decides whether Content-Type is set: true here, false for the second writer,
  // whose header stays without one.
  http::WriteJSON(w, 201, R"({"a":1})", true);
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Body(), "{\"a\":1}\n");
  EXPECT_EQ(w.Header()["Content-Type"], "application/json");

  http::ResponseWriter plain;
  http::WriteJSON(plain, 200, "null", false);
  EXPECT_EQ(plain.Body(), "null\n");
  EXPECT_EQ(plain.Header().count("Content-Type"), 0u);
}

struct SniffCase {
  std::string Data;
  std::string Type;
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, DetectsType) {
  EXPECT_EQ(http::DetectContentType(GetParam().Data), GetParam().Type)
      << ::testing::PrintToString(GetParam().Data);
}

using namespace std::string_literals;

// Samples with zero bytes need the s suffix, since a plain literal would end at the first one: the
// OggS sample would arrive as four bytes, not five. The mp4 literal is split after \x18 because
// the f of ftyp would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sniff,
    ::testing::Values(
        SniffCase{"OK", "text/plain; charset=utf-8"},
        SniffCase{"{\"id\":1,\"name\":\"x\"}\n", "text/plain; charset=utf-8"},
        SniffCase{"[]\n", "text/plain; charset=utf-8"},
        SniffCase{"null\n", "text/plain; charset=utf-8"},
        SniffCase{"caf\xc3\xa9", "text/plain; charset=utf-8"},
        SniffCase{"  \n<html><body>", "text/html; charset=utf-8"},
        SniffCase{"<HtMl>", "text/html; charset=utf-8"},
        SniffCase{"<!DOCTYPE html>", "text/html; charset=utf-8"},
        SniffCase{"<!-- x -->", "text/html; charset=utf-8"},
        SniffCase{"<p>", "text/html; charset=utf-8"},
        SniffCase{"<pre>", "text/plain; charset=utf-8"},  // "<P" needs a space or ">" after it
        SniffCase{"<html", "text/plain; charset=utf-8"},
        SniffCase{"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"%PDF-1.7", "application/pdf"},
        SniffCase{"%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"\xFE\xFFx", "text/plain; charset=utf-16be"},
        SniffCase{"\xFF\xFEx", "text/plain; charset=utf-16le"},
        SniffCase{"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        SniffCase{"GIF89a...", "image/gif"},
        SniffCase{"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        SniffCase{"\xFF\xD8\xFF\xE0", "image/jpeg"}, SniffCase{"BM....", "image/bmp"},
        SniffCase{"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"}, SniffCase{"ID3\x03", "audio/mpeg"},
        SniffCase{"OggS\0"s, "application/ogg"},
        SniffCase{"\0\0\0\x18"
                  "ftypmp42\0\0\0\0mp42isom"s,
                  "video/mp4"},
        SniffCase{"\x1A\x45\xDF\xA3", "video/webm"}, SniffCase{"wOFF", "font/woff"},
        SniffCase{"\x1F\x8B\x08", "application/x-gzip"}, SniffCase{"PK\x03\x04", "application/zip"},
        SniffCase{"\0asm\x01\0\0\0"s, "application/wasm"},
        SniffCase{"\x01\x02\x03", "application/octet-stream"},
        SniffCase{"text\0with nul"s, "application/octet-stream"},
        SniffCase{"line\x1b[0m escape", "text/plain; charset=utf-8"},  // ESC is no binary byte
        SniffCase{"\x1c", "application/octet-stream"},
        SniffCase{"tabs\tand\r\nform\x0c feeds", "text/plain; charset=utf-8"}));

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string data(512, 'a');
  data += '\0';
  EXPECT_EQ(http::DetectContentType(data), "text/plain; charset=utf-8");
  // Index 511 is the last byte looked at, and the zero byte there makes the data binary; the one
  // at index 512 went unseen.
  data[511] = '\0';
  EXPECT_EQ(http::DetectContentType(data), "application/octet-stream");
}

}  // namespace
