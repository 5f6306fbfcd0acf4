/*
 * Wraps a connected TCP socket in an OpenSSL client session whose I/O runs through a custom BIO
 * instead of OpenSSL's socket BIO. The BIO callbacks send and receive without blocking and poll up
 * to the inactivity limit, recording a timeout or an OS error in a SocketState that the stream
 * owns and the BIO points at. failure() later turns that state, or the OpenSSL error queue, into
 * the stream's error text. connect_tls builds the stream, then handshake configures TLS 1.2 to 1.3
 * with peer verification against the given roots and the host name or address, and runs
 * SSL_connect. After a read or write failure the stream refuses every later call.
 */
#include "mailbox/tls_stream.hpp"

#include "mailbox/host_name.hpp"
#include "mailbox/openssl_error.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vexmoor::mailbox {

namespace {

// The BIO holds a pointer to the stream's instance of this state, so TlsStream is never copied or
// moved: copying is deleted, which leaves no implicit move, and it lives behind a unique_ptr.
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
  // No retry flag is ever set: this BIO waits by itself, so OpenSSL sees either bytes or a hard
  // -1, never a want-read or want-write.
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = transfer(state->fd);
    // A recv of 0 is the peer's end of stream and passes through as 0.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      state->error = errno;
      return -1;
    }
    switch (wait_for(state->fd, events, state->limit)) {
    case Wait::Ready: continue;
    // OpenSSL only sees -1, so the flag is what lets failure() report "timed out".
    case Wait::TimedOut: state->timed_out = true; return -1;
    case Wait::Failed: state->error = errno; return -1;
    }
  }
}

int socket_bio_write(BIO* bio, const char* data, int len) {
  return socket_bio_transfer(bio, POLLOUT, [&](int fd) {
    // MSG_DONTWAIT makes each call non-blocking even though the socket is in blocking mode;
    // MSG_NOSIGNAL turns a closed peer into EPIPE in errno instead of a SIGPIPE.
    return ::send(fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

int socket_bio_read(BIO* bio, char* data, int len) {
  return socket_bio_transfer(bio, POLLIN, [&](int fd) {
    return ::recv(fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT);
  });
}

// Writes go straight to send with nothing buffered, so a flush always succeeds; every other
// control request, including pending-byte queries, answers 0.
long socket_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// The data pointer is set after creation, in handshake, before any I/O.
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

  // SSL_free also frees the BIO it was given, the method goes after the BIO that used it, and null
  // pointers left by a failed handshake are accepted; the socket closes after this body, as a
  // member.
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
    // The queue is cleared before each call so that SSL_get_error reflects this call alone.
    ERR_clear_error();
    const int rc = SSL_read_ex(m_ssl, buffer.data(), buffer.size(), &got);
    if (rc == 1) return got;
    const int error = SSL_get_error(m_ssl, rc);
    // A close_notify from the server reads as 0 bytes, which the line reader takes as end of
    // stream.
    if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return failure(error);
  }

  util::Result<void> write_all(std::string_view data) override {
    if (m_failed) return util::Error("TLS session failed earlier");
    // The loop drops each written prefix and calls again until nothing is left.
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
  // Precedence: a timeout first, then an OS error from the BIO, then the OpenSSL queue;
  // SSL_ERROR_SYSCALL without an OS error gets the end-of-file fallback text.
  util::Error failure(int ssl_error) {
    m_failed = true;
    if (m_state.timed_out) {
      ERR_clear_error();
      return util::Error("timed out");
    }
    if (m_state.error != 0) {
      ERR_clear_error();
      return util::os_error(m_state.error);
    }
    if (ssl_error == SSL_ERROR_SYSCALL)
      return util::Error(take_openssl_error("unexpected end of file"));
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
  // An IP literal skips the DNS name check and is matched as an address; a name loses one trailing
  // dot, so "imap.example.org." is sent and verified as "imap.example.org".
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
  // With no callback, a chain that does not verify against the store fails the handshake.
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  // SSL_CTX_set_cert_store takes over one reference and frees it with the context, so one is added
  // while roots keeps its own.
  X509_STORE_up_ref(roots);
  SSL_CTX_set_cert_store(m_ctx, roots);

  m_ssl = SSL_new(m_ctx);
  // A fresh BIO type index per stream; the method must outlive the BIO, which the destructor's
  // order keeps.
  m_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexmoor socket");
  if (!m_ssl || !m_method) return util::Error(take_openssl_error("cannot create TLS session"));
  BIO_meth_set_write(m_method, socket_bio_write);
  BIO_meth_set_read(m_method, socket_bio_read);
  BIO_meth_set_ctrl(m_method, socket_bio_ctrl);
  BIO_meth_set_create(m_method, socket_bio_create);
  BIO* bio = BIO_new(m_method);
  if (!bio) return util::Error(take_openssl_error("cannot create TLS session"));
  BIO_set_data(bio, &m_state);
  // The same BIO serves for reading and writing, and the session owns it from here on.
  SSL_set_bio(m_ssl, bio, bio);

  if (ip) {
    // The certificate must name this address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str()) != 1)
      return util::Error(fmt::format("Invalid domain name: {}", host_text));
  } else {
    // Wildcards must make up a whole label, so a pattern such as "w*.example.org" is rejected.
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
  // A verification failure gets its own message only when the BIO recorded no timeout or OS error;
  // otherwise failure() reports as for any other I/O error.
  if (error == SSL_ERROR_SSL && verify != X509_V_OK && !m_state.timed_out && m_state.error == 0) {
    m_failed = true;
    const std::string reason = take_openssl_error("certificate verify failed");
    return util::Error(fmt::format("{}: {}", reason, X509_verify_cert_error_string(verify)));
  }
  return failure(error);
}

} // namespace

util::Result<std::unique_ptr<ByteStream>> connect_tls(const RootCertificates& roots,
                                                      std::string_view host, TcpSocket socket,
                                                      std::chrono::milliseconds inactivity_limit) {
  // The handshake runs only once the stream sits at its final heap address, since the BIO keeps a
  // pointer into it.
  auto stream = std::make_unique<TlsStream>(std::move(socket), inactivity_limit);
  auto done = stream->handshake(roots.store(), host);
  if (!done) return std::move(done).error();
  return std::unique_ptr<ByteStream>(std::move(stream));
}

} // namespace vexmoor::mailbox
