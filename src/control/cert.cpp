/*
 * Creates a self-signed RSA pair on disk and loads such a pair into a TLS context. Generation
 * makes the key, then the certificate that carries and is signed by it, then the two files, and
 * ends quietly at the first object it cannot build. Loading shares no state with generation: it
 * reads only the files and returns an error code, so a failed generation first shows there.
 * OpenSSL objects are held in unique_ptrs with the library's own free functions, so every early
 * return releases them.
 */
#include "control/cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "platform/system.h"

namespace zgw {

CertificatePaths controlCertificatePaths(const std::string& dir) {
  return {dir + "/zorv_gateway_ssl.crt", dir + "/zorv_gateway_ssl.key"};
}

namespace {

// The generated key is RSA, so only the ECDHE-RSA entries can match it; the ECDSA ones serve a
// pair with an elliptic-curve key placed at the same paths.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// `Free` must return void, which is why BIOs use BIO_free_all: BIO_free returns int and would not
// fit the parameter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long kSerial = 1653;
constexpr int kValidYears = 10;
// The "email:" prefix is OpenSSL's extension syntax and selects the kind of name. The certificate
// lists no DNS name or IP address, so a client that checks the host against the alternative names
// finds no match.
constexpr const char* kSanEmail = "email:gateway@zorvelftp.invalid";

KeyPtr generateKey() {
  using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) return nullptr;
  // Must start as null: EVP_PKEY_generate then allocates the key, and the KeyPtr takes ownership
  // of it.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
  return KeyPtr(key);
}

// Calendar years, as a date library adds them: 29 February falls on to 1 March.
std::time_t yearsLater(std::time_t from, int years) {
  using namespace std::chrono;
  // The years are added to the calendar day alone and the time of day is put back at the end. Ten
  // years from 29 February 2024, 14:00 first gives 29 February 2034, which does not exist and
  // converts to 1 March 2034, then 14:00 is added again.
  const sys_seconds at{seconds(from)};
  const sys_days day = floor<days>(at);
  // A day past the month's end counts on into the next month.
  const sys_days later{year_month_day(day) + std::chrono::years(years)};
  return (later + (at - day)).time_since_epoch().count();
}

// X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends. A value that
// OpenSSL cannot parse gives a null `ext` and false.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

CertPtr buildCertificate(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  const std::time_t now = std::time(nullptr);
  // Each later step is joined to `ok` with &&, so after the first failure the remaining calls are
  // skipped and the function returns null.
  bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kSerial) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), yearsLater(now, kValidYears)) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1;
  // Points into the certificate, which keeps ownership: the entries below change the subject in
  // place, and the pointer must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : {std::pair{"C", "US"},
                                     {"ST", "NY"},
                                     {"L", "NM"},
                                     {"O", "ZorvelFTP Gateway"},
                                     {"OU", "ZorvelFTP Gateway"},
                                     {"CN", "ZorvelFTP Gateway"}}) {
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
  }
  // The issuer is copied from the subject as it stands now, so this has to follow the loop; equal
  // names are what mark the certificate as self-issued.
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1;

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Signing comes last because the signature covers the extensions and all fields above; a later
  // change would invalidate it. X509_sign returns the signature's length, hence "> 0".
  ok = ok &&
       addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
       addExtension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,serverAuth") &&
       addExtension(cert.get(), &ctx, NID_subject_alt_name, kSanEmail) &&
       X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

void writeCertificate(const std::string& path, X509* cert) {
  BioPtr out(BIO_new_file(path.c_str(), "wb"));
  if (out) PEM_write_bio_X509(out.get(), cert);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  // A key file left behind with wider permissions does not keep them.
  const int fd = openPrivateFile(path, false);
  if (fd < 0) return;
  // BIO_CLOSE hands the descriptor to the BIO, which closes it when freed. Only if the BIO could
  // not be made does `fd` still have to be closed by hand.
  BioPtr out(BIO_new_fd(fd, BIO_CLOSE));
  if (!out) {
    ::close(fd);
    return;
  }
  // The "traditional" form of an RSA key is PKCS #1 under "RSA PRIVATE KEY".
  PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace

void generateSSLcert(const std::string& certPath, const std::string& keyPath) {
  const KeyPtr key = generateKey();
  if (!key) return;
  const CertPtr cert = buildCertificate(key.get());
  if (!cert) return;
  // The files are written one after the other, not as a unit: if the key cannot be written, a new
  // certificate may sit beside an older key, which the key check in loadControlTls refuses.
  writeCertificate(certPath, cert.get());
  writeKey(keyPath, key.get());
}

std::error_code loadControlTls(asio::ssl::context& tls, const std::string& certPath,
                               const std::string& keyPath) {
  std::error_code ec;
  // TLS 1.2 is held to forward-secret key exchange and AEAD ciphers; the TLS 1.3 suites (all
  // of that kind) stay the library's own.
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(tls.native_handle(), kTls12Suites) != 1) {
    return {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()};
  }
  tls.set_verify_mode(asio::ssl::verify_none, ec);
  // Each step runs only while `ec` is clear, so the caller gets the first failure and not a
  // consequence of it.
  if (!ec) tls.use_certificate_file(certPath, asio::ssl::context::pem, ec);
  if (!ec) tls.use_private_key_file(keyPath, asio::ssl::context::pem, ec);
  if (!ec && SSL_CTX_check_private_key(tls.native_handle()) != 1) {
    ec = {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()};
  }
  return ec;
}

}  // namespace zgw
