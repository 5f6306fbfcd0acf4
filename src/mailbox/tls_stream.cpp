#include "mailbox/tls_stream.hpp"

#include "util/ascii.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vexmoor::mailbox {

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

util::Error timed_out() { return util::Error("timed out"); }

int poll_timeout(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT_MAX));
}

// Waits until fd is ready for events; false when the limit passed first. errno on failure.
enum class Wait { Ready, TimedOut, Failed };
Wait wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&pfd, 1, poll_timeout(limit));
    if (rc > 0) return Wait::Ready;
    if (rc == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
}

bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

util::Result<TcpSocket> connect_address(const sockaddr* addr, socklen_t len,
                                        std::chrono::milliseconds limit) {
  TcpSocket socket(
      util::FileDescriptor(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (socket.fd() < 0) return util::os_error(errno);
  // Non-blocking only while connecting, so that a silent peer cannot hold us forever.
  if (!set_nonblocking(socket.fd(), true)) return util::os_error(errno);
  if (::connect(socket.fd(), addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return util::os_error(errno);
    switch (wait_for(socket.fd(), POLLOUT, limit)) {
    case Wait::Ready: break;
    case Wait::TimedOut: return timed_out();
    case Wait::Failed: return util::os_error(errno);
    }
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0)
      return util::os_error(errno);
    if (error != 0) return util::os_error(error);
  }
  if (!set_nonblocking(socket.fd(), false)) return util::os_error(errno);
  return socket;
}

// The reason of the oldest queued OpenSSL error, and the queue emptied.
std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : fmt::format("OpenSSL error {:#x}", code);
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

struct RootLoad {
  X509_STORE* store = nullptr;
  std::size_t found = 0;    // certificate blocks seen
  std::size_t valid = 0;    // of them, added to the store
  std::size_t ignored = 0;  // of them, not parsable
  std::vector<std::string> errors;
};

void load_pem_bytes(RootLoad& load, const std::filesystem::path& path, std::string_view bytes) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) {
    load.errors.push_back(fmt::format("{}: out of memory", util::display_path(path)));
    return;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
        load.errors.push_back(fmt::format("{}: {}", util::display_path(path),
                                          take_openssl_error("invalid PEM")));
      }
      ERR_clear_error();
      return;
    }
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      ++load.found;
      const unsigned char* cursor = data;
      X509* cert = d2i_X509(nullptr, &cursor, len);
      if (cert && cursor == data + len && X509_STORE_add_cert(load.store, cert) == 1) {
        ++load.valid;
      } else {
        ++load.ignored;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

void load_file(RootLoad& load, const std::filesystem::path& path, bool required) {
  std::error_code ec;
  if (!required && !std::filesystem::exists(path, ec)) return;
  auto bytes = util::read_file(path);
  if (!bytes) {
    load.errors.push_back(
        fmt::format("could not load PEM file {}: {}", util::display_path(path), bytes.error().message()));
    return;
  }
  load_pem_bytes(load, path, *bytes);
}

// OpenSSL looks certificates up in a directory by subject hash: "5ed36f99.0".
bool is_hash_name(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  const auto hex = [](char c) { return util::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); };
  return std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), util::is_ascii_digit);
}

void load_dir(RootLoad& load, const std::filesystem::path& dir, bool required) {
  std::error_code ec;
  if (!required && !std::filesystem::exists(dir, ec)) return;
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    load.errors.push_back(fmt::format("could not read certificate directory {}: {}",
                                      util::display_path(dir), util::os_error_text(ec.value())));
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_hash_name(it->path().filename().string()) && it->is_regular_file(ec))
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) load_file(load, file, true);
}

struct SocketState {
  int fd = -1;
  std::chrono::milliseconds limit{};
  bool timed_out = false;
  int error = 0;
};

// One send or recv for the BIO: transfer(fd) moves bytes without blocking; while the socket
// would block, waits for events up to the inactivity limit. A timeout or an OS error is kept
// in the state for the stream's error, as OpenSSL only sees -1.
template <typename Transfer>
int socket_bio_transfer(BIO* bio, short events, Transfer transfer) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = transfer(state->fd);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      state->error = errno;
      return -1;
    }
    switch (wait_for(state->fd, events, state->limit)) {
    case Wait::Ready: continue;
    case Wait::TimedOut: state->timed_out = true; return -1;
    case Wait::Failed: state->error = errno; return -1;
    }
  }
}

int socket_bio_write(BIO* bio, const char* data, int len) {
  return socket_bio_transfer(bio, POLLOUT, [&](int fd) {
    return ::send(fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

int socket_bio_read(BIO* bio, char* data, int len) {
  return socket_bio_transfer(bio, POLLIN, [&](int fd) {
    return ::recv(fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT);
  });
}

long socket_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

class TlsStream final : public ByteStream {
public:
  TlsStream(TcpSocket socket, std::chrono::milliseconds limit) : m_socket(std::move(socket)) {
    m_state.fd = m_socket.fd();
    m_state.limit = limit;
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  ~TlsStream() override {
    // No close_notify: dropping the session sends nothing further.
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
    BIO_meth_free(m_method);
  }

  util::Result<void> handshake(X509_STORE* roots, std::string_view host);

  util::Result<std::size_t> read_some(std::span<char> buffer) override {
    if (m_failed) return util::Error("TLS session failed earlier");
    std::size_t got = 0;
    ERR_clear_error();
    const int rc = SSL_read_ex(m_ssl, buffer.data(), buffer.size(), &got);
    if (rc == 1) return got;
    const int error = SSL_get_error(m_ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return failure(error);
  }

  util::Result<void> write_all(std::string_view data) override {
    if (m_failed) return util::Error("TLS session failed earlier");
    while (!data.empty()) {
      std::size_t written = 0;
      ERR_clear_error();
      const int rc = SSL_write_ex(m_ssl, data.data(), data.size(), &written);
      if (rc != 1) return failure(SSL_get_error(m_ssl, rc));
      data.remove_prefix(written);
    }
    return {};
  }

private:
  util::Error failure(int ssl_error) {
    m_failed = true;
    if (m_state.timed_out) {
      ERR_clear_error();
      return timed_out();
    }
    if (m_state.error != 0) {
      ERR_clear_error();
      return util::os_error(m_state.error);
    }
    if (ssl_error == SSL_ERROR_SYSCALL) return util::Error(take_openssl_error("unexpected end of file"));
    return util::Error(take_openssl_error("TLS failure"));
  }

  TcpSocket m_socket;
  SocketState m_state;
  BIO_METHOD* m_method = nullptr;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  bool m_failed = false;
};

util::Result<void> TlsStream::handshake(X509_STORE* roots, std::string_view host_text) {
  const bool ip = is_ip_literal(host_text);
  if (!ip && !is_valid_dns_name(host_text))
    return util::Error(fmt::format("Invalid domain name: {}", host_text));
  std::string host(host_text);
  if (!ip && host.back() == '.') host.pop_back();

  ERR_clear_error();
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (!m_ctx) return util::Error(take_openssl_error("cannot create TLS context"));
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(m_ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE_up_ref(roots);
  SSL_CTX_set_cert_store(m_ctx, roots);

  m_ssl = SSL_new(m_ctx);
  m_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexmoor socket");
  if (!m_ssl || !m_method) return util::Error(take_openssl_error("cannot create TLS session"));
  BIO_meth_set_write(m_method, socket_bio_write);
  BIO_meth_set_read(m_method, socket_bio_read);
  BIO_meth_set_ctrl(m_method, socket_bio_ctrl);
  BIO_meth_set_create(m_method, socket_bio_create);
  BIO* bio = BIO_new(m_method);
  if (!bio) return util::Error(take_openssl_error("cannot create TLS session"));
  BIO_set_data(bio, &m_state);
  SSL_set_bio(m_ssl, bio, bio);

  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str()) != 1)
      return util::Error(fmt::format("Invalid domain name: {}", host_text));
  } else {
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SSL_set_tlsext_host_name spelled out: the macro hides a C cast.
    if (SSL_ctrl(m_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str())) != 1 ||
        SSL_set1_host(m_ssl, host.c_str()) != 1)
      return util::Error(fmt::format("Invalid domain name: {}", host_text));
  }

  ERR_clear_error();
  const int rc = SSL_connect(m_ssl);
  if (rc == 1) return {};
  const int error = SSL_get_error(m_ssl, rc);
  const long verify = SSL_get_verify_result(m_ssl);
  if (error == SSL_ERROR_SSL && verify != X509_V_OK && !m_state.timed_out && m_state.error == 0) {
    m_failed = true;
    const std::string reason = take_openssl_error("certificate verify failed");
    return util::Error(fmt::format("{}: {}", reason, X509_verify_cert_error_string(verify)));
  }
  return failure(error);
}

} // namespace

bool is_ip_literal(std::string_view host) {
  const std::string text(host);
  in6_addr addr6;
  in_addr addr4;
  return ::inet_pton(AF_INET, text.c_str(), &addr4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &addr6) == 1;
}

bool is_valid_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253 || is_ip_literal(host)) return false;
  std::string_view last;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!util::is_ascii_letter(c) && !util::is_ascii_digit(c) && c != '-' && c != '_')
        return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // An all-numeric last label would read as an address, not a name.
  return !std::all_of(last.begin(), last.end(), util::is_ascii_digit);
}

util::Result<TcpSocket> connect_tcp(std::string_view host, std::uint16_t port,
                                    std::chrono::milliseconds inactivity_limit) {
  const std::string text(host);
  sockaddr_in addr4{};
  sockaddr_in6 addr6{};
  if (::inet_pton(AF_INET, text.c_str(), &addr4.sin_addr) == 1) {
    addr4.sin_family = AF_INET;
    addr4.sin_port = htons(port);
    return connect_address(reinterpret_cast<const sockaddr*>(&addr4), sizeof addr4, inactivity_limit);
  }
  if (::inet_pton(AF_INET6, text.c_str(), &addr6.sin6_addr) == 1) {
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(port);
    return connect_address(reinterpret_cast<const sockaddr*>(&addr6), sizeof addr6, inactivity_limit);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(text.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string reason = rc == EAI_SYSTEM ? util::os_error_text(errno) : ::gai_strerror(rc);
    return util::Error(fmt::format("failed to lookup address information: {}", reason));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::optional<util::Error> last;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    auto socket = connect_address(ai->ai_addr, ai->ai_addrlen, inactivity_limit);
    if (socket) return socket;
    last = std::move(socket).error();
  }
  if (last) return std::move(*last);
  return util::Error("could not resolve to any addresses");
}

RootCertificates::RootCertificates(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
RootCertificates::RootCertificates(RootCertificates&&) noexcept = default;
RootCertificates& RootCertificates::operator=(RootCertificates&&) noexcept = default;
RootCertificates::~RootCertificates() = default;
std::size_t RootCertificates::count() const { return m_impl->count; }

util::Result<RootCertificates> load_native_roots() {
  auto impl = std::make_unique<RootCertificates::Impl>();
  impl->store = X509_STORE_new();
  if (!impl->store) return util::Error(take_openssl_error("cannot create certificate store"));
  RootLoad load;
  load.store = impl->store;

  // Each location as OpenSSL itself finds it: the environment first, else the built-in default.
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  if (file_env && *file_env)
    load_file(load, file_env, true);
  else
    load_file(load, X509_get_default_cert_file(), false);

  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  if (dir_env && *dir_env) {
    std::string_view dirs(dir_env);
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      if (!dir.empty()) load_dir(load, std::string(dir), true);
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  } else {
    load_dir(load, X509_get_default_cert_dir(), false);
  }

  for (const std::string& error : load.errors) {
    util::log_event(util::LogLevel::Warn, k_tls_log_target,
                    fmt::format("Got error while loading some native certificates: {}", error));
  }
  if (load.found == 0) return util::Error("Could not load any valid native certificates");
  if (load.ignored > 0) {
    util::log_event(util::LogLevel::Warn, k_tls_log_target,
                    fmt::format("{} platform CA root certificates were ignored due to errors",
                                load.ignored));
  }
  if (load.valid == 0) return util::Error("Could not load any valid certificates");
  impl->count = load.valid;
  return RootCertificates(std::move(impl));
}

util::Result<std::unique_ptr<ByteStream>> connect_tls(const RootCertificates& roots,
                                                      std::string_view host, TcpSocket socket,
                                                      std::chrono::milliseconds inactivity_limit) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), inactivity_limit);
  auto done = stream->handshake(roots.m_impl->store, host);
  if (!done) return std::move(done).error();
  return std::unique_ptr<ByteStream>(std::move(stream));
}

} // namespace vexmoor::mailbox
