#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An error is a value: its text, an optional cause, and an identity. Two errors are the same
// named error when they share the node that was created for it, so a named error such as
// ErrNoRows is defined once (`inline const base::Error ErrNoRows{"no rows in result set"};`) and
// recognised through any number of wrappings with Is().
class Error {
 public:
  Error() : Error(std::string{}) {}
  explicit Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), {}})) {}
  explicit Error(const char* text) : Error(std::string(text)) {}

  // An error with its own full text that keeps `cause` reachable for Is().
  static Error WithCause(std::string text, const Error& cause) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(text), cause.node_});
    return e;
  }

  const std::string& Text() const { return node_->Text; }

  // The wrapped error, if any.
  std::optional<Error> Cause() const {
    if (!node_->Cause) return std::nullopt;
    Error e;
    e.node_ = node_->Cause;
    return e;
  }

  // True when this error or any of its causes is `target` itself.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->Cause.get())
      if (n == target.node_.get()) return true;
    return false;
  }

 private:
  struct Node {
    std::string Text;
    std::shared_ptr<const Node> Cause;
  };
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// "context: cause text", with the cause kept.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error::WithCause(std::move(text), cause);
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace base
