// Helpers shared by the server tests: token minting, throw-away TLS material.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "provider/internal/grpc/test_util.h"
#include "provider/provider.h"
#include "provider/server/jwt.h"

namespace provider::server::testing {

using convert::testing::RecordSource;

inline std::string Base64URL(std::string_view data) {
  return base::EncodeBase64(data, base::Base64Alphabet::kURL);
}

// A compact token with the given header algorithm name, signed with HMAC under
// secret when alg is one of HS256/384/512; other algorithms get a fake signature.
// Null claims (what "{}" becomes as an argument) are written as an empty object.
inline std::string MintToken(const std::string& alg, const nlohmann::json& claims,
                             const std::string& secret) {
  nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
  std::string input =
      Base64URL(header.dump()) + "." + Base64URL(claims.is_null() ? "{}" : claims.dump());
  const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                     : alg == "HS384" ? EVP_sha384()
                     : alg == "HS512" ? EVP_sha512()
                                      : nullptr;
  if (md == nullptr) return input + "." + (alg == "none" ? "" : Base64URL("not-a-signature"));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + Base64URL(std::string(reinterpret_cast<char*>(mac), len));
}

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A fresh EC key and a self-signed certificate for "localhost", as PEM.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};
TestCert MakeSelfSignedCert();

}  // namespace provider::server::testing
