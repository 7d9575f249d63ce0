// The HTTPS listener's part over OpenSSL: the TLS parameters, loading the
// certificate and key, and the connection that does the handshake before the
// shared session loop. A build without libssl takes tls_none.cpp instead.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/platform.h"
#include "server/http/session.h"
#include "server/https.h"
#include "base/error.h"

namespace ls::server {

std::string OpenSslReason() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no reason given" : text;
}

class TlsContext {
 public:
  boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_server};
};

namespace {
namespace ssl = boost::asio::ssl;

// Mozilla's "intermediate" choice: TLS 1.2 with ECDHE and AEAD ciphers only
// (no DHE: it would need a parameter file and adds nothing for the clients
// of an administration console), TLS 1.3 with its three standard suites.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:prime256v1:secp384r1";


struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string ReadPem(const std::string& what, const std::string& path) {
  std::string bytes, failure;
  if (!platform::ReadFileBytes(path, bytes, failure))
    throw Error("The HTTPS " + what + " file \"" + path + "\" cannot be read: " + failure);
  return bytes;
}

std::unique_ptr<BIO, BioDeleter> MemoryBio(const std::string& bytes) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw Error("Out of memory while loading the HTTPS certificate");
  return bio;
}

// The passphrase callback: the service cannot ask anybody, so a protected
// key is refused (and said so) instead of blocking on a terminal.
int NoPassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

void SetParameters(SSL_CTX* ctx) {
  const auto check = [](int ok, const char* what) {
    if (ok != 1) throw Error(std::string("Cannot set the TLS ") + what + ": " + OpenSslReason());
  };
  check(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), "minimum version");
  check(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), "maximum version");
  check(SSL_CTX_set_cipher_list(ctx, kTls12Ciphers), "TLS 1.2 ciphers");
  check(SSL_CTX_set_ciphersuites(ctx, kTls13Suites), "TLS 1.3 suites");
  check(SSL_CTX_set1_groups_list(ctx, kGroups), "key exchange groups");
  // No compression (CRIME), no renegotiation, no session tickets (their key
  // would live as long as the process; the session cache resumes instead).
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // The client's order counts: every cipher offered is strong, and the
  // client knows best whether it has AES in hardware.
  SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  static const unsigned char kSessionContext[] = "lsserver";
  check(SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1),
        "session context");
}

}  // namespace

bool TlsAvailable() { return true; }

bool CertificateCovers(TlsContext& context, std::string_view host) {
  X509* leaf = SSL_CTX_get0_certificate(context.ssl.native_handle());
  if (!leaf || host.empty()) return false;
  const std::string name(host);
  // An address is matched against the IP entries only, a name against the
  // DNS entries (or the subject's common name when there are none).
  if (name.find(':') != std::string::npos ||
      name.find_first_not_of("0123456789.") == std::string::npos)
    return X509_check_ip_asc(leaf, name.c_str(), 0) == 1;
  return X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

std::shared_ptr<TlsContext> LoadTlsContext(const std::string& certificateFile,
                                           const std::string& keyFile) {
  auto context = std::make_shared<TlsContext>();
  SSL_CTX* ctx = context->ssl.native_handle();
  ERR_clear_error();
  SetParameters(ctx);

  const std::string certificates = ReadPem("certificate", certificateFile);
  auto bio = MemoryBio(certificates);
  std::unique_ptr<X509, X509Deleter> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf)
    throw Error("The HTTPS certificate file \"" + certificateFile +
                "\" holds no PEM certificate: " + OpenSslReason());
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    throw Error("The HTTPS certificate in \"" + certificateFile +
                "\" cannot be used: " + OpenSslReason());
  // What follows the server's own certificate is its chain, in order.
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      throw Error("The certificate chain in \"" + certificateFile +
                  "\" cannot be used: " + OpenSslReason());
    }
  }
  // The end of the file reads as "no start line"; anything else is damage.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    throw Error("The certificate chain in \"" + certificateFile +
                "\" cannot be read: " + OpenSslReason());
  ERR_clear_error();

  std::string keyText = ReadPem("key", keyFile);
  auto keyBio = MemoryBio(keyText);
  bool askedForPassphrase = false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, &askedForPassphrase));
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key) {
    if (askedForPassphrase)
      throw Error("The HTTPS key file \"" + keyFile +
                  "\" is protected by a passphrase, which the service cannot ask for; "
                  "store the key without one (and readable by the service's account only)");
    throw Error("The HTTPS key file \"" + keyFile + "\" holds no PEM private key: " +
                OpenSslReason());
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw Error("The HTTPS key in \"" + keyFile + "\" does not belong to the certificate in \"" +
                certificateFile + "\": " + OpenSslReason());
  return context;
}

namespace http_detail {
namespace {

class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  TlsSession(tcp::socket&& socket, Peer peer, ConnectionTable::Slot slot, const Shared& shared,
             TlsContext& context)
      : Session(std::move(peer), std::move(slot), shared),
        stream_(std::move(socket), context.ssl) {}
  // A plain port's connection whose first bytes, already read, are TLS.
  TlsSession(beast::tcp_stream&& stream, beast::flat_buffer&& buffer, Peer peer,
             ConnectionTable::Slot slot, const Shared& shared, TlsContext& context)
      : Session(std::move(peer), std::move(slot), shared),
        stream_(std::move(stream), context.ssl) {
    buffer_ = std::move(buffer);
  }

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&TlsSession::Handshake, shared_from_this()));
  }

  beast::ssl_stream<beast::tcp_stream>& Stream() { return stream_; }

  // Our close_notify, then the peer's (or a short while): the reply is
  // read before the connection goes.
  void Linger() {
    Tcp().expires_after(kLingerTime);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
  }

  void Close() {
    beast::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().close();
  }

 private:
  // A stalled or slow handshake is bounded like a request read.
  // What was read before the handshake was known as one goes in first.
  void Handshake() {
    if (!Begin()) return;
    Tcp().expires_after(shared_.limits.timeout);
    // bind_front_handler: Beast 1.81 constrains this overload's handler to
    // the unbuffered signature, which a lambda of the right one fails.
    stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                            beast::bind_front_handler(&TlsSession::OnHandshake, shared_from_this()));
  }

  void OnHandshake(beast::error_code ec, std::size_t used) {
    if (ec) return Close();
    buffer_.consume(used);
    ReadHeader();
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

void ServeTls(tcp::socket&& socket, Peer peer, ConnectionTable::Slot slot, const Shared& shared,
              TlsContext& context) {
  std::make_shared<TlsSession>(std::move(socket), std::move(peer), std::move(slot), shared,
                               context)
      ->Run();
}

void ServeTlsDetected(beast::tcp_stream&& stream, beast::flat_buffer&& buffer, Peer peer,
                      ConnectionTable::Slot slot, const Shared& shared, TlsContext& context) {
  std::make_shared<TlsSession>(std::move(stream), std::move(buffer), std::move(peer),
                               std::move(slot), shared, context)
      ->Run();
}

}  // namespace http_detail
}  // namespace ls::server
