// Error values: the project's way of reporting failure without exceptions.
//
// An Error is either empty ("no error", false in a boolean context) or holds an
// immutable node with a message and an optional wrapped cause. Wrapping keeps the
// cause reachable, so callers can test a chain for a sentinel (Is) or for a node
// of a given type (As). Errors are cheap to copy and safe to share across threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base {

class Error;

// A node of an error chain. Subclass it to carry typed data (a wire code, an
// exit status) and find it again with Error::As.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this node, including the texts of what it wraps.
  virtual std::string Message() const = 0;
  // Direct causes; empty for a leaf, several for a joined error.
  virtual std::vector<Error> Causes() const;
  // Lets a node declare itself equal to a target node other than itself (for
  // example two wire errors with the same code). Identity always matches.
  virtual bool Matches(const ErrorNode& /*target*/) const { return false; }
};

// [[nodiscard]]: an error dropped on the floor is a failure nobody hears of. Where
// ignoring one is right, say so with a (void) cast and a comment giving the reason.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A new leaf error with the given text.
  static Error New(std::string message);
  // "prefix: cause"; the cause stays matchable. A nil cause gives a nil error.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error whose text is given in full but which still wraps cause (the
  // equivalent of a format with %w in the middle of the text).
  static Error WrapWithText(std::string text, const Error& cause);
  // All non-nil errors joined; texts separated by a line feed. Nil when all are nil.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text of the error; empty for no error.
  std::string Message() const;
  // The direct causes of this error (one for a wrap, several for a join).
  std::vector<Error> Causes() const;
  // The first direct cause, or nil.
  Error Unwrap() const;

  // True when target occurs anywhere in this chain (identity, or a node that
  // declares itself matching). Is(nil) is true only for a nil error.
  bool Is(const Error& target) const;

  // The first node of type T in the chain (depth first), or nullptr.
  template <typename T>
  const T* As() const {
    if (!node_) return nullptr;
    if (auto* t = dynamic_cast<const T*>(node_.get())) return t;
    for (const Error& c : Causes()) {
      if (auto* t = c.As<T>()) return t;
    }
    return nullptr;
  }

  const ErrorNode* node() const { return node_.get(); }
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value together with an error. When err is set, value is unspecified.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  bool ok() const { return !err; }
};

// The system's text for an errno value, in the lower-case form error texts and
// the transport's closed-stream tests use: "broken pipe", "no such file or
// directory". Thread-safe.
std::string ErrnoText(int errnum);

}  // namespace base
