// A build without OpenSSL's libssl (LS_HTTPS=OFF): no TLS listener. HTTPS
// settings are then refused at start-up with a message that says so.
#include "server/http/session.h"
#include "base/error.h"

namespace ls::server {

class TlsContext {};

bool TlsAvailable() { return false; }

std::shared_ptr<TlsContext> LoadTlsContext(const std::string&, const std::string&) {
  throw Error("This build of the server has no HTTPS (it was built without OpenSSL's libssl); "
              "remove the [https] port setting");
}

bool CertificateCovers(TlsContext&, std::string_view) { return false; }

namespace http_detail {

// Never called: no TLS listener starts without a context.
void ServeTls(tcp::socket&& socket, Peer, ConnectionTable::Slot, const Shared&, TlsContext&) {
  beast::error_code ignored;
  socket.close(ignored);
}

void ServeTlsDetected(beast::tcp_stream&& stream, beast::flat_buffer&&, Peer,
                      ConnectionTable::Slot, const Shared&, TlsContext&) {
  stream.close();
}

}  // namespace http_detail
}  // namespace ls::server
