#pragma once
// A throw-away certificate authority and a server certificate for the
// loopback address, made in memory at run time (EC P-256, SHA-256) and
// written to a private temporary folder so that clients can trust the CA
// through a file path as well as through PEM text.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace palvren::testing {

class TestCertificates {
 public:
  // A fresh CA and a server certificate (SAN IP:127.0.0.1, DNS:localhost),
  // valid from an hour ago for a week. Throws std::runtime_error on failure.
  static std::shared_ptr<const TestCertificates> generate();
  // The same, with `dns_names` added to the server certificate's names (a
  // backend that answers under its real host names).
  static std::shared_ptr<const TestCertificates> generate(const std::vector<std::string>& dns_names);
  // The process-wide set, generated on first use; LoopbackServer uses it
  // unless told otherwise, so one trusted CA covers every server of a run.
  static std::shared_ptr<const TestCertificates> shared();

  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& server_certificate_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

 private:
  TestCertificates() = default;

  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace palvren::testing
