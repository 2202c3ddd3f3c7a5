// Loading the server's TLS certificate chain and private key from PEM files.
#pragma once

#include <string>

#include "base/error.h"

namespace provider::server {

struct KeyPair {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// Reads both files and checks that the certificate parses and that the key
// belongs to it, so a bad pair fails at start-up rather than at the first
// handshake. Errors name the file or the mismatch (the key's bytes are never
// part of an error text).
base::Result<KeyPair> LoadX509KeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace provider::server
