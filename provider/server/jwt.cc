/*
 * Checks a compact token in a fixed order: three segments, a known HMAC algorithm in the header,
 * the signature, and only then the claims and their times. The claims segment is not decoded
 * before the signature matches, so unsigned claims never reach the JSON parser. The first step
 * that fails returns its own error and ends the check, which means the order of the steps also
 * decides which message a token with several faults gets.
 */
#include "provider/server/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace provider::server {
namespace {

// The segment count, signing method, signature and time failures carry other prefixes, so they
// build their errors directly.
base::Error Invalid(const std::string& why) { return base::Error::New("token is invalid: " + why); }

// The match is exact and case-sensitive. Null stands for every other name, "none" and "hs256"
// included, and VerifyJWT must test for it before calling HMAC.
const EVP_MD* Digest(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// A NumericDate claim in seconds; error when present but not a number.
base::Result<std::optional<double>> TimeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // An absent claim and a null one both give an empty optional, which VerifyJWT treats as no
  // limit.
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Invalid(std::string("claim \"") + name + "\" is not a number");
  double v = it->get<double>();
  // NaN compares false with everything, so a NaN "nbf" would pass the check in VerifyJWT.
  // Infinities are refused with it.
  if (!std::isfinite(v)) return Invalid(std::string("claim \"") + name + "\" is not a number");
  return std::optional<double>(v);
}

}  // namespace

base::Result<nlohmann::json> VerifyJWT(std::string_view token, std::string_view secret,
                                       std::chrono::system_clock::time_point now) {
  size_t dot1 = token.find('.');
  // With no dot at all dot2 becomes npos too, so one test below covers both zero dots and one. A
  // third dot is refused as well.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Error::New("token contains an invalid number of segments");
  }
  std::string_view header_b64 = token.substr(0, dot1);
  // For "aa.bbb.c" the dots are at 2 and 6, so the claims start at 3 and are 6 - 2 - 1 = 3
  // characters long.
  std::string_view claims_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_b64 = token.substr(dot2 + 1);

  std::optional<std::string> header_text =
      base::DecodeBase64(header_b64, base::Base64Alphabet::kURL);
  if (!header_text) return Invalid("malformed header encoding");
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() then rejects.
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return Invalid("malformed header");
  auto alg_it = header.find("alg");
  // A missing or non-string "alg" becomes the empty string, which Digest refuses and the message
  // shows as "(none)".
  std::string alg = alg_it != header.end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  const EVP_MD* md = Digest(alg);
  if (md == nullptr) {
    return base::Error::New("token is unverifiable: signing method " +
                            (alg.empty() ? std::string("(none)") : alg) + " is invalid");
  }

  std::optional<std::string> sig = base::DecodeBase64(sig_b64, base::Base64Alphabet::kURL);
  if (!sig) return Invalid("malformed signature encoding");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The signature covers the encoded header and claims with the dot between them, not the decoded
  // JSON.
  std::string_view signing_input = token.substr(0, dot2);
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &mac_len) == nullptr) {
    return Invalid("signature could not be computed");
  }
  // Length is public (fixed by the algorithm); the bytes are compared in constant time.
  if (sig->size() != mac_len || CRYPTO_memcmp(sig->data(), mac, mac_len) != 0) {
    return base::Error::New("token signature is invalid: signature is invalid");
  }

  std::optional<std::string> claims_text =
      base::DecodeBase64(claims_b64, base::Base64Alphabet::kURL);
  if (!claims_text) return Invalid("malformed claims encoding");
  nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!claims.is_object()) return Invalid("malformed claims");

  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  base::Result<std::optional<double>> exp = TimeClaim(claims, "exp");
  if (!exp.ok()) return exp.err;
  // Both claims are read before either is compared, so a malformed "nbf" is reported even for an
  // expired token.
  base::Result<std::optional<double>> nbf = TimeClaim(claims, "nbf");
  if (!nbf.ok()) return nbf.err;
  if (exp.value && !(now_s < *exp.value)) {
    return base::Error::New("token has invalid claims: token is expired");
  }
  if (nbf.value && now_s < *nbf.value) {
    return base::Error::New("token has invalid claims: token is not valid yet");
  }
  return claims;
}

}  // namespace provider::server
