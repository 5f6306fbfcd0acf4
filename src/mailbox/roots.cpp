/*
 * Builds an OpenSSL certificate store from PEM files at the locations OpenSSL uses, or at the ones
 * its environment variables name. Every file and directory feeds one RootLoad tally that counts
 * certificate blocks and collects error texts. load_native_roots logs those texts at WARN and
 * fails when no block was found or none was added. Only then does it wrap the store in
 * RootCertificates, which frees it on destruction.
 */
#include "mailbox/roots.hpp"

#include "mailbox/openssl_error.hpp"
#include "util/ascii.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::mailbox {

// Owns the store, which the destructor frees. Copying is deleted so that no two Impls ever free
// the same store. count is the number of certificates that were added.
struct RootCertificates::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { X509_STORE_free(store); }
  X509_STORE* store = nullptr;
  std::size_t count = 0;
};

namespace {

// Not under "vexmoor", so that the program's log directives leave it alone.
constexpr std::string_view k_tls_log_target = "tls::roots";

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Shared by every file and directory of one load; store is borrowed from the Impl.
struct RootLoad {
  X509_STORE* store = nullptr;
  std::size_t found = 0;   // certificate blocks seen
  std::size_t valid = 0;   // of them, added to the store
  std::size_t ignored = 0; // of them, not parsable
  std::vector<std::string> errors;
};

void load_pem_bytes(RootLoad& load, const std::filesystem::path& path, std::string_view bytes) {
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) {
    load.errors.push_back(fmt::format("{}: out of memory", util::display_path(path)));
    return;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Clearing first means the error looked at after a failed read comes from that read alone.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // Running out of blocks shows up as PEM's no-start-line reason, which is the normal end of a
      // file, an empty one included; any other failure is recorded against the path.
      if (ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
        load.errors.push_back(
            fmt::format("{}: {}", util::display_path(path), take_openssl_error("invalid PEM")));
      }
      ERR_clear_error();
      return;
    }
    // Blocks of other types, such as keys, are passed over without being counted.
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      ++load.found;
      const unsigned char* cursor = data;
      X509* cert = d2i_X509(nullptr, &cursor, len);
      // A block is valid only when its DER is consumed to the exact end and the store accepts it;
      // trailing bytes or a refused add count it as ignored.
      if (cert && cursor == data + len && X509_STORE_add_cert(load.store, cert) == 1) {
        ++load.valid;
      } else {
        ++load.ignored;
      }
      // The store takes its own reference, so the local one is dropped in every case; X509_free
      // accepts null.
      X509_free(cert);
    }
    // All three buffers come from PEM_read_bio and are freed on every pass.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// What a location that does not exist means: a loader error, or nothing to load.
enum class IfAbsent { Report, Skip };

void load_file(RootLoad& load, const std::filesystem::path& path, IfAbsent if_absent) {
  std::error_code ec;
  // With Skip, a failing existence check also counts as absent, so nothing is loaded and nothing
  // is reported.
  if (if_absent == IfAbsent::Skip && !std::filesystem::exists(path, ec)) return;
  auto bytes = util::read_file(path);
  if (!bytes) {
    load.errors.push_back(fmt::format("could not load PEM file {}: {}", util::display_path(path),
                                      bytes.error().message()));
    return;
  }
  load_pem_bytes(load, path, *bytes);
}

// OpenSSL looks certificates up in a directory by subject hash: "5ed36f99.0".
bool is_hash_name(const std::string& name) {
  // Requires eight lowercase hex digits, a dot and at least one decimal digit: "5ed36f99.0"
  // passes, while "5ED36F99.0" and "5ed36f99." do not.
  if (name.size() < 10 || name[8] != '.') return false;
  const auto hex = [](char c) { return util::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); };
  return std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), util::is_ascii_digit);
}

void load_dir(RootLoad& load, const std::filesystem::path& dir, IfAbsent if_absent) {
  std::error_code ec;
  if (if_absent == IfAbsent::Skip && !std::filesystem::exists(dir, ec)) return;
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    load.errors.push_back(fmt::format("could not read certificate directory {}: {}",
                                      util::display_path(dir), util::os_error_text(ec.value())));
    return;
  }
  // An error while advancing ends the scan, but the files found so far are still loaded.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // is_regular_file follows symlinks, so the links usual in hash directories are taken.
    if (is_hash_name(it->path().filename().string()) && it->is_regular_file(ec))
      files.push_back(it->path());
  }
  // Sorting makes the load order independent of the order in which the directory lists its
  // entries.
  std::sort(files.begin(), files.end());
  // Every file here was just listed, so a failed read is reported.
  for (const auto& file : files) load_file(load, file, IfAbsent::Report);
}

} // namespace

RootCertificates::RootCertificates(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
RootCertificates::RootCertificates(RootCertificates&&) noexcept = default;
RootCertificates& RootCertificates::operator=(RootCertificates&&) noexcept = default;
RootCertificates::~RootCertificates() = default;
std::size_t RootCertificates::count() const { return m_impl->count; }
x509_store_st* RootCertificates::store() const { return m_impl->store; }

util::Result<RootCertificates> load_native_roots() {
  auto impl = std::make_unique<RootCertificates::Impl>();
  impl->store = X509_STORE_new();
  if (!impl->store) return util::Error(take_openssl_error("cannot create certificate store"));
  RootLoad load;
  load.store = impl->store;

  // Each location as OpenSSL itself finds it: the environment first, else the built-in default.
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  // A file named in the environment must load, but the default file may be missing.
  if (file_env && *file_env) load_file(load, file_env, IfAbsent::Report);
  else load_file(load, X509_get_default_cert_file(), IfAbsent::Skip);

  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  if (dir_env && *dir_env) {
    // The variable may hold a colon-separated list; empty entries are skipped, so "a::b" loads a
    // and then b.
    std::string_view dirs(dir_env);
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      if (!dir.empty()) load_dir(load, std::string(dir), IfAbsent::Report);
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  } else {
    load_dir(load, X509_get_default_cert_dir(), IfAbsent::Skip);
  }

  for (const std::string& error : load.errors) {
    util::log_event(util::LogLevel::Warn, k_tls_log_target,
                    fmt::format("Got error while loading some native certificates: {}", error));
  }
  // found counts blocks rather than certificates added, so a store whose blocks all failed to
  // parse gets the second error instead.
  if (load.found == 0) return util::Error("Could not load any valid native certificates");
  if (load.ignored > 0) {
    util::log_event(
        util::LogLevel::Warn, k_tls_log_target,
        fmt::format("{} platform CA root certificates were ignored due to errors", load.ignored));
  }
  if (load.valid == 0) return util::Error("Could not load any valid certificates");
  // Only certificates actually added are counted, which is what count() reports.
  impl->count = load.valid;
  return RootCertificates(std::move(impl));
}

} // namespace vexmoor::mailbox
