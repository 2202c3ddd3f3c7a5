/*
 * Mints tokens with MintToken and checks what VerifyJWT makes of them: each algorithm accepted,
 * each kind of bad token refused with its exact message, and the edges of the time window. The
 * first two tests run against the real clock, so their time claims keep some distance from now or
 * already lie in the past. The last one passes its own clock and can therefore test single
 * seconds.
 */
#include "provider/server/jwt.h"

#include <gtest/gtest.h>

#include "provider/server/test_util.h"

namespace provider::server {
namespace {

using testing::MintToken;
using testing::UnixNow;

TEST(VerifyJWT, AcceptsEachHmacAlgorithmAndReturnsClaims) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    // A minute on either side of now keeps a slow run from leaving the window.
    nlohmann::json claims = {{"sub", "engine"}, {"exp", UnixNow() + 60}, {"nbf", UnixNow() - 60}};
    base::Result<nlohmann::json> r = VerifyJWT(MintToken(alg, claims, "s3cret"), "s3cret");
    ASSERT_TRUE(r.ok()) << alg << ": " << r.err.Message();
    EXPECT_EQ(r.value["sub"], "engine");
  }
}

TEST(VerifyJWT, RefusesBadTokens) {
  const std::string secret = "s3cret";
  std::string good = MintToken("HS256", {{"sub", "x"}}, secret);
  std::string tampered = good;
  // The dot is followed by the claims, so this flips the lowest bit of their second character. The
  // signature is checked over the encoded text, so the refusal comes before the claims are
  // decoded.
  tampered[tampered.find('.') + 2] ^= 1;  // a changed claims byte
  // What remains still decodes as base64 but yields fewer than the 32 bytes of an HS256 signature,
  // so the length test refuses it.
  std::string short_sig = good.substr(0, good.size() - 4);
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"other secret", MintToken("HS256", {{"sub", "x"}}, "other"),
       "token signature is invalid: signature is invalid"},
      {"tampered claims", tampered, "token signature is invalid: signature is invalid"},
      {"truncated signature", short_sig, "token signature is invalid: signature is invalid"},
      {"alg none", MintToken("none", {{"sub", "x"}}, secret),
       "token is unverifiable: signing method none is invalid"},
      {"RS256", MintToken("RS256", {{"sub", "x"}}, secret),
       "token is unverifiable: signing method RS256 is invalid"},
      {"expired", MintToken("HS256", {{"exp", UnixNow() - 1}}, secret),
       "token has invalid claims: token is expired"},
      {"not yet valid", MintToken("HS256", {{"nbf", UnixNow() + 3600}}, secret),
       "token has invalid claims: token is not valid yet"},
      {"exp not a number", MintToken("HS256", {{"exp", "tomorrow"}}, secret),
       "token is invalid: claim \"exp\" is not a number"},
      {"two segments", "abc.def", "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"empty", "", "token contains an invalid number of segments"},
      {"header not base64", "!!!." + good.substr(good.find('.') + 1),
       "token is invalid: malformed header encoding"},
  };
  // Whole messages are compared, so a token refused at the wrong step fails its case too.
  for (const Case& c : cases) {
    base::Result<nlohmann::json> r = VerifyJWT(c.token, secret);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err.Message(), c.want) << c.name;
  }
}

TEST(VerifyJWT, TimeClaimsAreComparedWithTheGivenClock) {
  auto at = [](int64_t s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(s));
  };
  std::string token = MintToken("HS256", {{"nbf", 1000}, {"exp", 2000}}, "k");
  // The window includes "nbf" and excludes "exp": 999 is too early, 1000 and 1999 are accepted,
  // and 2000 is already expired.
  EXPECT_FALSE(VerifyJWT(token, "k", at(999)).ok());
  EXPECT_TRUE(VerifyJWT(token, "k", at(1000)).ok());
  EXPECT_TRUE(VerifyJWT(token, "k", at(1999)).ok());
  EXPECT_FALSE(VerifyJWT(token, "k", at(2000)).ok());
}

}  // namespace
}  // namespace provider::server
