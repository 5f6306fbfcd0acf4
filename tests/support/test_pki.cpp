/*
 * Builds throw-away X.509 material with OpenSSL. A TestCa generates a P-256 key and a self-signed
 * CA certificate and keeps both in memory. Its issue_server signs a fresh leaf key with them and
 * writes the leaf certificate and key as PEM files. TrustedCa ties this to the environment: it
 * writes the CA certificate into its TempDir and makes an empty folder beside it. It then holds a
 * ScopedTrust, whose two ScopedEnv members point SSL_CERT_FILE and SSL_CERT_DIR at those paths
 * until destruction. Serial numbers come from one process-wide atomic counter, so certificates
 * made in one run never share a serial.
 */
#include "support/test_pki.hpp"

#include "support/support.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vexmoor::testing {

namespace {

// Every certificate, CA or server, gets its own new key; a null result becomes an exception rather
// than a null key handed on.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// Starts at 1000 and pre-increments, so the first serial handed out is 1001; the atomic keeps
// serials distinct when several threads issue certificates.
long next_serial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

// Issuer and subject go into the context because values such as subjectKeyIdentifier "hash" and
// authorityKeyIdentifier "keyid:always" are computed from those certificates. The extension is
// added as a copy, so the local one is freed right after.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 selects X.509 v3, which extensions require. Validity runs from one hour ago to
// two days ahead, so the certificate is already valid when a test uses it. The caller sets the
// issuer and signs.
X509* new_cert(EVP_PKEY* key, const std::string& common_name) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), next_serial());
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

// The PEM is written into a memory BIO, and its buffer is copied out before the BIO is freed,
// because the data pointer belongs to the BIO.
std::string pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Passing no cipher and no passphrase writes the private key as unencrypted PEM.
std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

} // namespace

TestCa::TestCa(const std::string& common_name) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, common_name);
  // Self-signed: the issuer name equals the subject, and the certificate is its own issuer for the
  // extension context.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature length, so 0 means failure; the members are set only after
  // signing succeeds.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("signing CA failed");
  m_key = key;
  m_cert = cert;
}

// The header keeps the key and certificate as void*, so they are cast back to their OpenSSL types
// to be freed.
TestCa::~TestCa() {
  X509_free(static_cast<X509*>(m_cert));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

std::string TestCa::cert_pem() const { return pem_of_cert(static_cast<X509*>(m_cert)); }

void TestCa::write_cert(const std::filesystem::path& path) const { write_bytes(path, cert_pem()); }

TestCa::ServerCert TestCa::issue_server(const std::filesystem::path& dir, const std::string& stem,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) const {
  auto* ca_cert = static_cast<X509*>(m_cert);
  EVP_PKEY* key = new_key();
  // The subject CN is the first DNS name, or "server" when no DNS name is given.
  X509* cert = new_cert(key, dns_names.empty() ? "server" : dns_names.front());
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  std::string san;
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_ext(cert, ca_cert, NID_subject_alt_name, san);
  // The leaf is signed with the CA's key held in m_key.
  if (X509_sign(cert, static_cast<EVP_PKEY*>(m_key), EVP_sha256()) == 0)
    throw std::runtime_error("signing server certificate failed");
  // Stem "server1" gives dir/server1.crt and dir/server1.key; the in-memory leaf and key are freed
  // once written, so only the files remain.
  ServerCert out{dir / (stem + ".crt"), dir / (stem + ".key")};
  write_bytes(out.cert, pem_of_cert(cert));
  write_bytes(out.key, pem_of_key(key));
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The old value is captured before the change so the destructor can restore it. A variable that
// was unset stays nullopt and is unset again on destruction.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
  if (const char* old = std::getenv(m_name.c_str())) m_old = old;
  if (value) ::setenv(m_name.c_str(), value->c_str(), 1);
  else ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
  else ::unsetenv(m_name.c_str());
}

// m_file is constructed before m_dir in declaration order and destroyed after it.
ScopedTrust::ScopedTrust(const std::filesystem::path& ca_file,
                         const std::filesystem::path& empty_dir)
    : m_file("SSL_CERT_FILE", ca_file.string()), m_dir("SSL_CERT_DIR", empty_dir.string()) {}

// dir and ca are built before this body runs, so the files exist before m_trust points the
// environment at them. Destruction runs in reverse: m_trust restores the variables before ca and
// dir go away.
TrustedCa::TrustedCa() {
  ca.write_cert(dir / "ca.pem");
  std::filesystem::create_directory(dir / "no-certs");
  m_trust.emplace(dir / "ca.pem", dir / "no-certs");
}

TestCa::ServerCert TrustedCa::server(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ip_addresses) {
  // Each call uses a new stem (server1, server2, …), so earlier certificate files are not
  // overwritten.
  return ca.issue_server(dir.path(), "server" + std::to_string(++m_issued), dns_names,
                         ip_addresses);
}

} // namespace vexmoor::testing
