/*
 * Gathers one answer in memory: status, header fields and body, with informational answers
 * serialized apart in interim_. The first recorded status decides whether body bytes are kept, so
 * a status other than 200 has to be set before the body is written. WriteError and WriteJSON go
 * through the same calls, and Reset empties the writer for the next answer.
 */
#include "lib/http/response.h"

#include <boost/beast/http/status.hpp>
#include <stdexcept>

namespace http {

namespace bhttp = boost::beast::http;

bool BodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

void ResponseWriter::WriteHeader(int status) {
  if (status < 100 || status > 999)
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  if (status_ != 0) return;
  // A 103 copies the current fields into interim_ and leaves status_ at 0, so a later 200 is still
  // recorded. The fields stay in header_ and belong to the final answer too.
  if (status >= 100 && status <= 199 && status != 101) {
    interim_ += "HTTP/1.1 ";
    interim_ += std::to_string(status);
    interim_ += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    interim_.append(reason.data(), reason.size());
    interim_ += "\r\n";
    for (auto& f : header_) {
      interim_.append(f.name_string().data(), f.name_string().size());
      interim_ += ": ";
      interim_.append(f.value().data(), f.value().size());
      interim_ += "\r\n";
    }
    interim_ += "\r\n";
    return;
  }
  status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed(status_)) return;
  body_.append(bytes);
}

void ResponseWriter::WriteString(std::string&& bytes) {
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed(status_)) return;
  // The swap leaves the caller's string with the old, empty buffer.
  if (body_.empty())
    body_.swap(bytes);
  else
    body_.append(bytes);
}

void ResponseWriter::Reset() {
  header_.clear();
  status_ = 0;
  body_.clear();
  interim_.clear();
  // A huge answer should not pin its memory for the rest of the connection.
  if (body_.capacity() > (std::size_t{1} << 20)) std::string().swap(body_);
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.Header();
  h.erase(bhttp::field::content_length);
  h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void WriteJSON(ResponseWriter& w, int status, std::string jsonText, bool contentTypeJSON) {
  if (contentTypeJSON) w.Header().set(bhttp::field::content_type, "application/json");
  w.WriteHeader(status);
  // Appended before the hand-over, so that text and line feed arrive as one piece whose buffer can
  // be taken.
  jsonText += '\n';
  w.WriteString(std::move(jsonText));
}

}  // namespace http
