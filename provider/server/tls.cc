/*
 * Reads a certificate and a private key from PEM files and parses both with OpenSSL only to check
 * that they match. The parsed objects are dropped on return, and the caller gets the file texts
 * unchanged. The first failing step ends the load with its error.
 */
#include "provider/server/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/file.h"

namespace provider::server {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Encrypted keys are not supported; never fall back to prompting on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// The BIO reads data in place without copying it, so the string must outlive the BIO.
BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

base::Result<KeyPair> LoadX509KeyPair(const std::string& cert_path, const std::string& key_path) {
  base::Result<std::string> cert = base::ReadFile(cert_path);
  if (!cert.ok()) return cert.err;
  base::Result<std::string> key = base::ReadFile(key_path);
  if (!key.ok()) return key.err;

  // Only the first PEM certificate is parsed, so the leaf must come first in a chain; the
  // temporary BIO lives until this statement ends.
  X509Ptr x509(PEM_read_bio_X509(MemBio(cert.value).get(), nullptr, NoPassword, nullptr));
  if (!x509) {
    // OpenSSL's error queue is per thread; entries left in it could be mistaken for a later call's
    // failure.
    ERR_clear_error();
    return base::Error::New("tls: failed to find any PEM data in certificate input");
  }
  KeyPtr pkey(PEM_read_bio_PrivateKey(MemBio(key.value).get(), nullptr, NoPassword, nullptr));
  if (!pkey) {
    ERR_clear_error();
    return base::Error::New("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  return KeyPair{std::move(cert.value), std::move(key.value)};
}

}  // namespace provider::server
