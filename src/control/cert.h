#pragma once

#include <asio/ssl/context.hpp>
#include <string>
#include <system_error>

namespace zgw {

/// Where the control port's certificate pair is kept in `dir`.
struct CertificatePaths {
  std::string certificate;
  std::string key;
};
CertificatePaths controlCertificatePaths(const std::string& dir);

/// Writes a fresh self-signed pair for the control port: an RSA-2048 key (e 65537) and an
/// X.509 v3 certificate with serial 1653, ten years of validity and SHA-256, as PEM. The key file
/// gets the PKCS #1 "RSA PRIVATE KEY" label and mode 0600. Blocks for the key generation (run it
/// off the io threads); reports nothing: a failure leaves files that the load then refuses.
void generateSSLcert(const std::string& certPath, const std::string& keyPath);

/// The control port's TLS settings: TLS 1.2 at least, its suites held to ECDHE key exchange
/// with AEAD ciphers (TLS 1.3 as the library offers it), the PEM pair at the two paths (the key
/// must belong to the certificate), no client certificate. Errors carry the TLS library's text.
[[nodiscard]] std::error_code loadControlTls(asio::ssl::context& tls, const std::string& certPath,
                                             const std::string& keyPath);

}  // namespace zgw
