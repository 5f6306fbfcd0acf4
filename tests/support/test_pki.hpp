#pragma once

// Throw-away certificates for TLS tests, made with OpenSSL at test time, and the trust in
// them that the TLS client takes from SSL_CERT_FILE and SSL_CERT_DIR.

#include "support/support.hpp"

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

// Makes ca_file the only trusted root until dropped: SSL_CERT_FILE names it and SSL_CERT_DIR
// empty_dir, a folder without certificates.
class ScopedTrust {
public:
  ScopedTrust(const std::filesystem::path& ca_file, const std::filesystem::path& empty_dir);

private:
  ScopedEnv m_file;
  ScopedEnv m_dir;
};

// A throw-away CA that is the only trusted root while it lives; its files are kept in dir.
struct TrustedCa {
  TempDir dir;
  TestCa ca;

  TrustedCa();
  // A new server certificate signed by ca for the DNS names and IP addresses.
  TestCa::ServerCert server(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses = {});

private:
  std::optional<ScopedTrust> m_trust;
  int m_issued = 0;
};

} // namespace vexmoor::testing
