#include "control/cert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "log_capture.h"

namespace zgw {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <class T, auto Free>
struct Freeing {
  void operator()(T* p) const { Free(p); }
};
using CertPtr = std::unique_ptr<X509, Freeing<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freeing<EVP_PKEY, EVP_PKEY_free>>;

// The first PEM object of the file, read with `read` (PEM_read_bio_X509 and the like).
template <class Ptr, class T = typename Ptr::element_type>
Ptr loadPem(const std::string& path, T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
  const std::string pem = readFile(path);
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Ptr object(read(in, nullptr, nullptr, nullptr));
  BIO_free(in);
  return object;
}
CertPtr loadCert(const std::string& path) {
  return loadPem<CertPtr>(path, PEM_read_bio_X509);
}
KeyPtr loadKey(const std::string& path) {
  return loadPem<KeyPtr>(path, PEM_read_bio_PrivateKey);
}

std::tm toTm(const ASN1_TIME* t) {
  std::tm out{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &out), 1);
  return out;
}

// Two pairs, generated once: RSA key generation is the slow part.
class Cert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    generateSSLcert(path("a.crt"), path("a.key"));
    generateSSLcert(path("b.crt"), path("b.key"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return dir_->path() + "/" + name; }

  static test::TempDir* dir_;
};
test::TempDir* Cert::dir_ = nullptr;

TEST_F(Cert, CertificateCarriesExactlyTheListedFields) {
  const std::string pem = readFile(path("a.crt"));
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos) << "one PEM block only";
  const auto cert = loadCert(path("a.crt"));
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1653);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  const std::pair<int, const char*> want[] = {{NID_countryName, "US"},
                                              {NID_stateOrProvinceName, "NY"},
                                              {NID_localityName, "NM"},
                                              {NID_organizationName, "ZorvelFTP Gateway"},
                                              {NID_organizationalUnitName, "ZorvelFTP Gateway"},
                                              {NID_commonName, "ZorvelFTP Gateway"}};
  ASSERT_EQ(X509_NAME_entry_count(subject), 6);
  for (int i = 0; i < 6; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), want[i].first) << i;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          ASN1_STRING_length(value)),
              want[i].second);
    EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "one attribute per RDN";
  }

  // Ten calendar years from the moment of generation.
  const std::tm from = toTm(X509_get0_notBefore(cert.get()));
  const std::tm to = toTm(X509_get0_notAfter(cert.get()));
  std::tm fromCopy = from;
  EXPECT_LE(std::abs(std::difftime(timegm(&fromCopy), std::time(nullptr))), 120.0);
  EXPECT_EQ(to.tm_year - from.tm_year, 10);
  const bool leapDay = from.tm_mon == 1 && from.tm_mday == 29;  // falls on to 1 March
  if (!leapDay) {
    EXPECT_EQ(std::tie(to.tm_mon, to.tm_mday, to.tm_hour, to.tm_min, to.tm_sec),
              std::tie(from.tm_mon, from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec));
  }

  // Key usage, extended key usage, subject alternative name: in this order, nothing else.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 3);
  X509_EXTENSION* ku = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ku)), NID_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(ku), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), unsigned{KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN});

  X509_EXTENSION* eku = X509_get_ext(cert.get(), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(eku)), NID_ext_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(eku), 0);
  auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(eku));
  ASSERT_EQ(sk_ASN1_OBJECT_num(purposes), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(purposes);

  X509_EXTENSION* san = X509_get_ext(cert.get(), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(san)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(san), 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(san));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_EMAIL);
  GENERAL_NAMES_free(names);

  // Self-signed with its own key.
  const auto key = loadKey(path("a.key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
}

TEST_F(Cert, KeyIsPkcs1Rsa2048OwnerOnly) {
  const std::string pem = readFile(path("a.key"));
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find("Proc-Type"), std::string::npos);
  const auto key = loadKey(path("a.key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  struct stat st {};
  ASSERT_EQ(::stat(path("a.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Cert, RegeneratingReplacesBothAndTightensAnOpenKeyFile) {
  const std::string crt = path("c.crt"), key = path("c.key");
  std::ofstream(key) << "not a key";
  ::chmod(key.c_str(), 0644);
  generateSSLcert(crt, key);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  asio::ssl::context tls(asio::ssl::context::tls_server);
  EXPECT_FALSE(loadControlTls(tls, crt, key));
  EXPECT_NE(readFile(key), readFile(path("a.key")));
}

TEST_F(Cert, UnwritableKeyPathLeavesTheCertificateAndTheLoadFails) {
  const std::string crt = path("d.crt"), key = path("d.key");
  std::filesystem::create_directory(key);
  generateSSLcert(crt, key);
  EXPECT_TRUE(loadCert(crt));
  asio::ssl::context tls(asio::ssl::context::tls_server);
  EXPECT_TRUE(loadControlTls(tls, crt, key));
}

TEST_F(Cert, LoadRequiresAMatchingPairAndSetsTls12AsTheFloor) {
  asio::ssl::context good(asio::ssl::context::tls_server);
  EXPECT_FALSE(loadControlTls(good, path("a.crt"), path("a.key")));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(good.native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(good.native_handle()), SSL_VERIFY_NONE);

  for (const auto& [crt, key] : {std::pair{path("a.crt"), path("b.key")},
                                 {path("missing.crt"), path("a.key")},
                                 {path("a.crt"), path("missing.key")},
                                 {path("a.key"), path("a.key")}}) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    const auto ec = loadControlTls(tls, crt, key);
    EXPECT_TRUE(ec) << crt << " " << key;
    EXPECT_FALSE(ec.message().empty());
  }
}

}  // namespace
}  // namespace zgw
