/*
 * Builds the answers handlers give for errors, and sends them. An Answer holds its message and log
 * line as unformatted text, so one static table serves many requests; the error's text is filled
 * in only when Respond sends it. Respond with a table picks the answer through ErrorTable::For and
 * hands it to the other Respond, which logs and then writes according to the kind.
 */
#include "api/errors.h"

#include "lib/json/encode.h"
#include "lib/log/log.h"
#include "models/game_auth.h"

namespace api {

Answer Answer::Text(int status, fmt::format_string<const std::string&> message) {
  fmt::string_view text = message;
  return Answer(Kind::Text, status, std::string(text.data(), text.size()));
}

Answer Answer::JSON(int status, std::string body) {
  return Answer(Kind::JSON, status, std::move(body));
}

Answer Answer::Status(int status) { return Answer(Kind::Status, status, {}); }

// Moves out of the answer it is called on, hence the && that limits it to temporaries, as in
// InternalError().Logged(...).
Answer Answer::Logged(fmt::format_string<const std::string&> line) && {
  fmt::string_view text = line;
  log_.assign(text.data(), text.size());
  return std::move(*this);
}

std::string Answer::Body(const std::string& errorText) const {
  switch (kind_) {
    case Kind::Text:
      // Checked against one text argument when the answer was made.
      return fmt::format(fmt::runtime(body_), errorText);
    case Kind::JSON:
      // Returned without formatting: the braces of JSON text would be read as format fields.
      return body_;
    case Kind::Status:
      break;
  }
  return {};
}

std::string Answer::LogLine(const std::string& errorText) const {
  if (log_.empty()) return {};
  return fmt::format(fmt::runtime(log_), errorText);
}

// The order of the cases matters: when an error matches two of them through wrapping, the earlier
// one answers, so narrower errors belong before wider ones. The reference points into the table
// and lives no longer than it.
const Answer& ErrorTable::For(const base::Error& err) const {
  for (const Case& c : cases_)
    if (base::Is(err, c.Match)) return c.Reply;
  return otherwise_;
}

const Answer& GameLoginRefusal() {
  static const Answer answer = Answer::JSON(
      403,
      json::Encode(models::YggdrasilError{"ForbiddenOperationException",
                                          "Invalid credentials. Invalid username or password."}));
  return answer;
}

const Answer& GameTokenRefusal() {
  static const Answer answer = Answer::JSON(
      403, json::Encode(models::YggdrasilError{"ForbiddenOperationException", "Invalid token."}));
  return answer;
}

void Respond(http::ResponseWriter& w, const Answer& a, const std::string& errorText) {
  if (!a.log_.empty()) logging::Print(a.LogLine(errorText));
  switch (a.kind_) {
    case Answer::Kind::Text:
      http::WriteError(w, a.Body(errorText), a.status_);
      return;
    case Answer::Kind::JSON:
      http::WriteJSON(w, a.status_, a.body_, true);
      return;
    case Answer::Kind::Status:
      w.WriteHeader(a.status_);
      return;
  }
}

void Respond(http::ResponseWriter& w, const ErrorTable& table, const base::Error& err) {
  Respond(w, table.For(err), err.Text());
}

}  // namespace api
