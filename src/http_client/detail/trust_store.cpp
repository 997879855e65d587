/*
 * Builds the OpenSSL certificate stores that decide which servers a client trusts. The system
 * bundle is read and checked once, then kept as PEM text; each store is filled from that text, the
 * compiled-in bundle, the test CAs and the options' own CAs. One mutex guards this process-wide
 * state, and the functions ending in _locked expect their caller to hold it. The probe has to run
 * before a build, because a build takes the system certificates only from the probe's result.
 */
#include "http_client/detail/trust_store.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "logging/log.hpp"

namespace palvren::http::detail {
namespace {

constexpr std::string_view kTarget = "palvren_desktop::http_client";

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// An empty file gives an empty string; nullopt means it could not be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Adds every certificate of `pem` to `store`; returns how many were read.
std::size_t add_pem(X509_STORE* store, std::string_view pem) {
  if (pem.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the one from PEM_read_bio_X509 still has to be
    // released here.
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  // Left in the thread's error queue, it could be taken for the failure of a later OpenSSL call.
  ERR_clear_error();  // the end of the data reads as an error
  return count;
}

// The system bundle: $SSL_CERT_FILE, OpenSSL's default file, Debian's.
std::optional<std::string> system_bundle() {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) candidates.emplace_back(env);
  candidates.emplace_back(X509_get_default_cert_file());
  candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  // The first readable file wins, whatever it holds; probe_locked() judges the contents.
  for (const auto& path : candidates) {
    if (auto text = read_file(path)) return text;
  }
  return std::nullopt;
}

struct Roots {
  std::mutex mutex;
  bool probed = false;
  std::optional<std::string> system_pem;  // set when it holds a valid certificate
  std::vector<std::string> test_cas;
  TrustStore shared;  // without extras; rebuilt when a test CA is added
};

Roots& roots() {
  static Roots r;
  return r;
}

void probe_locked(Roots& r) {
  if (r.probed) return;
  // Set before the attempt, so a failed probe is not repeated either.
  r.probed = true;
  auto pem = system_bundle();
  if (!pem) {
    log::warn(kTarget, "[http_client] system CA store not found; using the built-in roots only");
    return;
  }
  // A throwaway store: only the count matters here, and the text is kept to fill the real stores.
  std::unique_ptr<X509_STORE, StoreDeleter> probe(X509_STORE_new());
  if (probe && add_pem(probe.get(), *pem) > 0) {
    r.system_pem = std::move(*pem);
  } else {
    log::warn(kTarget, "[http_client] system CA store holds no valid certificate; using the built-in roots only");
  }
}

tl::expected<TrustStore, std::string> build_locked(Roots& r, const TlsOptions& options) {
  TrustStore store(X509_STORE_new(), StoreDeleter{});
  if (!store) return tl::unexpected(std::string("cannot create a certificate store"));
  if (r.system_pem) add_pem(store.get(), *r.system_pem);
  add_pem(store.get(), embedded_roots_pem());
  for (const auto& pem : r.test_cas) add_pem(store.get(), pem);
  if (options.extra_ca_file) {
    auto pem = read_file(*options.extra_ca_file);
    if (!pem) return tl::unexpected("cannot read CA file " + options.extra_ca_file->string());
    if (add_pem(store.get(), *pem) == 0) {
      return tl::unexpected("no certificate in CA file " + options.extra_ca_file->string());
    }
  }
  if (!options.extra_ca_pem.empty() && add_pem(store.get(), options.extra_ca_pem) == 0) {
    return tl::unexpected(std::string("no certificate in the extra CA text"));
  }
  return store;
}

}  // namespace

tl::expected<TrustStore, std::string> trust_store_for(const TlsOptions& options) {
  auto& r = roots();
  std::lock_guard lock(r.mutex);
  probe_locked(r);
  // Only stores without extras are cached: one holding a caller's own CA must not reach other
  // clients. A failed build leaves the cache empty.
  const bool plain = !options.extra_ca_file && options.extra_ca_pem.empty();
  if (plain && r.shared) return r.shared;
  auto store = build_locked(r, options);
  if (store && plain) r.shared = *store;
  return store;
}

bool system_roots_usable() {
  auto& r = roots();
  std::lock_guard lock(r.mutex);
  probe_locked(r);
  return r.system_pem.has_value();
}

void add_test_ca(std::string pem) {
  auto& r = roots();
  std::lock_guard lock(r.mutex);
  r.test_cas.push_back(std::move(pem));
  // The next request for a plain store builds one with the new CA; stores already handed out live
  // on through their own references and do not gain it.
  r.shared.reset();
}

}  // namespace palvren::http::detail
