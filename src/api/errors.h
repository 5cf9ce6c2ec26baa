#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.h"
#include "lib/http/response.h"

namespace api {

// One answer a handler can send for a refusal or a failure, with the plain-log line that goes
// before it, if any. In a message or log line, {} stands for the error's text (the empty text
// when the answer is sent for no error).
class Answer {
 public:
  // The plain-text error answer (http::WriteError).
  static Answer Text(int status, fmt::format_string<const std::string&> message);
  // A JSON body with "Content-Type: application/json".
  static Answer JSON(int status, std::string body);
  // The status alone.
  static Answer Status(int status);

  // The same answer with one plain-log line written first.
  Answer Logged(fmt::format_string<const std::string&> line) &&;

  int StatusCode() const { return status_; }
  // The body as sent for `errorText`: the message without its line feed, the JSON text, or empty.
  std::string Body(const std::string& errorText) const;
  // The log line for `errorText`, or empty when the answer logs nothing.
  std::string LogLine(const std::string& errorText) const;

 private:
  enum class Kind { Text, JSON, Status };
  Answer(Kind kind, int status, std::string body)
      : kind_(kind), status_(status), body_(std::move(body)) {}

  friend void Respond(http::ResponseWriter& w, const Answer& a, const std::string& errorText);

  Kind kind_;
  int status_;
  std::string body_;  // message format, or JSON text
  std::string log_;   // log format; empty: none
};

// 500 "Internal server error", the answer to failures a client can do nothing about.
inline Answer InternalError() { return Answer::Text(500, "Internal server error"); }

// The only two refusals the game protocol sends as JSON (a YggdrasilError), always with status
// 403: wrong credentials ("Invalid credentials. Invalid username or password."), and a token that
// is not, or no longer, valid ("Invalid token.").
const Answer& GameLoginRefusal();
const Answer& GameTokenRefusal();

// A handler's errors and their answers: the first case whose error the error is (base::Is, so
// through any wrapping) gives the answer, else the default.
class ErrorTable {
 public:
  struct Case {
    base::Error Match;
    Answer Reply;
  };

  ErrorTable(std::initializer_list<Case> cases, Answer otherwise)
      : cases_(cases), otherwise_(std::move(otherwise)) {}

  const Answer& For(const base::Error& err) const;

 private:
  std::vector<Case> cases_;
  Answer otherwise_;
};

// The one way the handlers turn a refusal or an error into an answer: the log line first, then
// the status and body.
void Respond(http::ResponseWriter& w, const Answer& a, const std::string& errorText = {});
void Respond(http::ResponseWriter& w, const ErrorTable& table, const base::Error& err);

}  // namespace api
