#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <memory>

// OpenSSL's X509_STORE, named here so that only the .cpp files include OpenSSL.
struct x509_store_st;

namespace vexmoor::mailbox {

// The trusted roots of one connection, loaded from the system's store.
class RootCertificates {
public:
  RootCertificates(RootCertificates&&) noexcept;
  RootCertificates& operator=(RootCertificates&&) noexcept;
  ~RootCertificates();
  // Test seam, for checking which certificates were taken: how many the store holds.
  std::size_t count() const;
  // The store itself, for a TLS context to take its own reference to.
  x509_store_st* store() const;

private:
  struct Impl;
  explicit RootCertificates(std::unique_ptr<Impl> impl);
  friend util::Result<RootCertificates> load_native_roots();

  std::unique_ptr<Impl> m_impl;
};

// Loads the roots from SSL_CERT_FILE and SSL_CERT_DIR when set, else from OpenSSL's default
// file and directory. Loader errors and unparsable certificates are logged at WARN under
// the TLS layer's target; fails when nothing usable remains.
util::Result<RootCertificates> load_native_roots();

} // namespace vexmoor::mailbox
