/*
 * Checks how error chains are built and searched: by identity for plain leaves, by Matches for
 * typed nodes, and through wraps and joins alike.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

class CodeNode : public ErrorNode {
 public:
  explicit CodeNode(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  // Equality by code lets two separately created nodes match. The cast yields null for a node of
  // another type, which then simply does not match.
  bool Matches(const ErrorNode& target) const override {
    auto* t = dynamic_cast<const CodeNode*>(&target);
    return t && t->code == code;
  }
  int code;
};

TEST(ErrorTest, WrapKeepsCauseMatchable) {
  Error sentinel = Error::New("boom");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: inner: boom");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("boom")));  // same text, other identity
  EXPECT_FALSE(Error::Wrap("x", Error()));       // wrapping nil stays nil
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(sentinel.Is(Error()));
}

TEST(ErrorTest, AsAndMatchesFindTypedNodes) {
  Error e = Error::WrapWithText("call failed (code 7)", Error(std::make_shared<CodeNode>(7)));
  ASSERT_NE(e.As<CodeNode>(), nullptr);
  EXPECT_EQ(e.As<CodeNode>()->code, 7);
  // The target is a new node with the same code, so this passes through Matches and not through
  // identity.
  EXPECT_TRUE(e.Is(Error(std::make_shared<CodeNode>(7))));
  EXPECT_FALSE(e.Is(Error(std::make_shared<CodeNode>(8))));
}

TEST(ErrorTest, JoinSkipsNilAndSearchesAll) {
  Error a = Error::New("a"), b = Error::New("b");
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  // The nil in the middle leaves no blank line in the text.
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(j.Is(b));
}

}  // namespace
}  // namespace base
