#pragma once

// Throw-away certificates for TLS tests, made with OpenSSL at test time.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::testing {

// A certificate authority whose key stays in memory; it signs server certificates.
class TestCa {
public:
  // A new self-signed CA named common_name.
  explicit TestCa(const std::string& common_name = "vexmoor test CA");
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  // The CA certificate as PEM.
  std::string cert_pem() const;
  // Writes the CA certificate as PEM to path (for SSL_CERT_FILE).
  void write_cert(const std::filesystem::path& path) const;

  struct ServerCert {
    std::filesystem::path cert; // PEM
    std::filesystem::path key;  // PEM, unencrypted
  };
  // A server certificate for the given DNS names and IP addresses, written into dir as
  // <stem>.crt and <stem>.key.
  ServerCert issue_server(const std::filesystem::path& dir, const std::string& stem,
                          const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;

private:
  void* m_key = nullptr;  // EVP_PKEY
  void* m_cert = nullptr; // X509
};

// Sets an environment variable (or unsets it for nullopt) and restores it when dropped.
class ScopedEnv {
public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

private:
  std::string m_name;
  std::optional<std::string> m_old;
};

} // namespace vexmoor::testing
