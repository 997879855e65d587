#pragma once
// The trusted roots of a client as an OpenSSL certificate store (internal).

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "http_client/client.hpp"

struct x509_store_st;

namespace palvren::http::detail {

using TrustStore = std::shared_ptr<x509_store_st>;

// The compiled-in bundle (PEM), generated at build time.
std::string_view embedded_roots_pem();

// The system store (when usable), the compiled-in bundle, the test CA and
// the options' extra CAs. Stores without extras are shared.
tl::expected<TrustStore, std::string> trust_store_for(const TlsOptions& options);

bool system_roots_usable();
void add_test_ca(std::string pem);

}  // namespace palvren::http::detail
