/*
 * Implements error values as immutable, shared nodes of three kinds: a leaf with text, a wrap with
 * text and one cause, and a join of several errors. The factory functions choose the node, and the
 * searches walk from a node down through its causes.
 */
#include "base/error.h"

#include <string.h>

#include <cctype>

namespace base {
namespace {

class LeafNode : public ErrorNode {
 public:
  explicit LeafNode(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinNode : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i) out += '\n';
      out += errors_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }

// Each call makes a new node, and a leaf matches by identity only, so a sentinel has to be created
// once and shared.
Error Error::New(std::string message) {
  return Error(std::make_shared<LeafNode>(std::move(message)));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<WrapNode>(std::move(text), cause));
}

// Unlike Wrap, a nil cause still yields an error here: a leaf carrying the text.
Error Error::WrapWithText(std::string text, const Error& cause) {
  if (!cause) return New(std::move(text));
  return Error(std::make_shared<WrapNode>(std::move(text), cause));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors) {
    if (e) kept.push_back(e);
  }
  // A single remaining error is still put in a join node, so the result is not == to it, though Is
  // finds it.
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinNode>(std::move(kept)));
}

std::string Error::Message() const { return node_ ? node_->Message() : std::string(); }

std::vector<Error> Error::Causes() const { return node_ ? node_->Causes() : std::vector<Error>{}; }

Error Error::Unwrap() const {
  auto causes = Causes();
  return causes.empty() ? Error() : causes.front();
}

bool Error::Is(const Error& target) const {
  // Nil is settled first because the match below dereferences both nodes.
  if (!target) return !node_;
  if (!node_) return false;
  if (node_ == target.node_ || node_->Matches(*target.node_)) return true;
  // Depth first through the causes, so a target below a wrap inside a join is found too.
  for (const Error& c : Causes()) {
    if (c.Is(target)) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, in buf or in static storage.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  // "Broken pipe" becomes "broken pipe". The cast matters because tolower is undefined for
  // negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace base
