#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/http/request.h"
#include "lib/json/encode.h"

namespace http {

// Collects a handler's answer; the server sends it when the handler returns, with
// Content-Length set and, where the handler set no Content-Type and the body is not empty, a
// content type sniffed from the body.
class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The answer's header fields. Content-Length and Transfer-Encoding are the server's own.
  Fields& Header() { return header_; }
  const Fields& Header() const { return header_; }

  // Sets the status. The first one wins; informational statuses other than 101 go out ahead of
  // the answer and are not recorded. Codes outside 100..999 are a programming error (throws).
  void WriteHeader(int status);
  // Appends to the body; without an earlier status the status is 200. Bodies of statuses that
  // allow none (1xx, 204, 304) are dropped.
  void Write(std::string_view bytes);
  // The same, taking over the text's buffer when it is the first piece (large answers).
  void WriteString(std::string&& bytes);

  // The recorded status, 0 while none was sent.
  int Status() const { return status_; }
  // Body bytes accepted so far.
  std::size_t BytesWritten() const { return body_.size(); }
  std::string_view Body() const { return body_; }
  // Serialized informational answers (such as 103) that go out before the answer.
  std::string_view Interim() const { return interim_; }

  // Forgets the previous answer but keeps the buffers.
  void Reset();

 private:
  Fields header_;
  int status_ = 0;
  std::string body_;
  std::string interim_;
};

// True when answers with this status carry no body.
bool BodyAllowed(int status);

// The plain-text error answer: Content-Type "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff" replace earlier values, an earlier Content-Length is
// removed, and the body is the message and one line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// The JSON answer: `jsonText` and one line feed, with "Content-Type: application/json" when
// asked for.
void WriteJSON(ResponseWriter& w, int status, std::string jsonText, bool contentTypeJSON);
// The same for a record (or list) encoded by lib/json.
template <class T>
void WriteJSONValue(ResponseWriter& w, int status, const T& value, bool contentTypeJSON) {
  WriteJSON(w, status, json::Encode(value), contentTypeJSON);
}

// The content type of a body as browsers sniff it from its first 512 bytes; text without binary
// bytes (JSON included) is "text/plain; charset=utf-8", unknown binary data
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace http
