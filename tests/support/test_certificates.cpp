/*
 * Builds a throw-away certificate authority and a server certificate signed by it, using OpenSSL
 * in memory. The authority comes first because the server certificate takes its issuer name, key
 * identifier and signature from it. Both certificates and the server key are then encoded as PEM,
 * but only the authority's certificate is written to disk, in a temporary folder that lives as
 * long as the object. The authority's key is freed when generation ends, so nothing more can be
 * signed with it.
 */
#include "support/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "support/temp_home.hpp"

namespace palvren::testing {
namespace {

// One overload per OpenSSL type lets a single deleter serve each unique_ptr here, so an exception
// from fail() frees whatever was built so far.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  // ERR_get_error removes the entry it returns, so the loop also empties the thread's queue and a
  // later failure does not report these errors again. Two entries read as ": first; second".
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    detail += detail.empty() ? ": " : "; ";
    detail += text;
  }
  throw std::runtime_error("test certificates: " + what + detail);
}

// Only 1 counts as success, so both 0 and negative results throw.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext) fail(std::string("bad extension ") + value);
  // X509_add_ext stores a copy, so ext still frees its own object. Position -1 appends.
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

void set_name(X509_NAME* name, const char* common_name) {
  auto add = [name](const char* field, const char* value) {
    // The first -1 lets OpenSSL measure the string; the second, with the final 0, appends the
    // field as a new component of the name.
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                     -1, 0),
          "X509_NAME_add_entry_by_txt");
  };
  add("O", "Palvren Test");
  add("CN", common_name);
}

// A certificate for `key`, signed by `issuer_key` (`issuer` null: self-signed).
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                         const std::string& names = "IP:127.0.0.1,DNS:localhost") {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");

  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes), "RAND_bytes");
  // The bytes are read as a big-endian number, so this clears its highest bit: 0xff becomes 0x7f.
  // The serial then fits 16 bytes in DER without a leading zero byte.
  serial_bytes[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, Free> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) fail("serial");

  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate,
  // and ends 7 * 24 * 3600 = 604800 seconds from now.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) == nullptr) {
    fail("validity");
  }
  check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
  set_name(X509_get_subject_name(cert.get()), common_name);
  // A self-signed certificate is its own signer, so its subject must be set before the issuer name
  // is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "X509_set_issuer_name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates behind computed values: "hash" digests the subject's
  // public key, which must already be set, and "keyid:always" reads the signer's key identifier,
  // which is why the CA branch adds one.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (is_ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, names.c_str());
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature's length on success, so check() would reject it. Signing comes
  // last because the signature covers all the fields above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) fail("X509_sign");
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) fail("PEM encoding");
  char* data = nullptr;
  // data points into the BIO's own buffer and is not null-terminated, so the string is built from
  // the size before bio is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void write_private_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("test certificates: cannot write " + path.string());
}

}  // namespace

std::shared_ptr<const TestCertificates> TestCertificates::generate() { return generate({}); }

std::shared_ptr<const TestCertificates> TestCertificates::generate(const std::vector<std::string>& dns_names) {
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : dns_names) {
    if (name.empty() || name.find_first_of(",:\n") != std::string::npos) fail("certificate host name");
    names += ",DNS:" + name;
  }
  KeyPtr ca_key = make_key();
  CertPtr ca = make_certificate(ca_key.get(), "Palvren Test CA", nullptr, ca_key.get(), true);
  KeyPtr server_key = make_key();
  CertPtr server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, names);

  std::shared_ptr<TestCertificates> out(new TestCertificates());
  out->ca_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
  out->server_cert_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  // With a null cipher the key is written unencrypted, so loading it needs no passphrase.
  out->server_key_pem_ = to_pem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });

  // The folder is recorded before the file is written, so if writing throws, the destructor of out
  // still removes it.
  out->folder_ = make_unique_temp_dir("palvren-ca");
  out->ca_file_ = out->folder_ / "ca.pem";
  write_private_file(out->ca_file_, out->ca_pem_);
  return out;
}

std::shared_ptr<const TestCertificates> TestCertificates::shared() {
  static std::mutex mutex;
  static std::shared_ptr<const TestCertificates> instance;
  // The lock makes concurrent first callers share one set. If generate() throws, instance stays
  // empty and the next call tries again; once set, it keeps the folder alive until the process's
  // static objects are destroyed.
  std::lock_guard lock(mutex);
  if (!instance) instance = generate();
  return instance;
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  // folder_ is still empty when generation failed before the folder was made.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

}  // namespace palvren::testing
