// The server side of the opening handshake: the default origin rule and the
// answer that turns an HTTP connection into a WebSocket.

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <future>

#include "net/http_server.h"
#include "net/websocket_stream.h"

namespace tamo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool SameOrigin(const Request& r) {
  if (!r.headers.Has("Origin")) return true;
  // The parsed view points into this string, which must outlive it.
  const std::string origin = r.headers.Get("Origin");
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return false;
  return beast::iequals(u->encoded_host_and_port(), r.host);
}

namespace detail {

Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(std::shared_ptr<Runtime> rt,
                                                       tcp::socket socket,
                                                       http::request<http::empty_body> req,
                                                       const UpgradeOptions& opts,
                                                       std::string subprotocol) {
  auto impl = std::make_shared<WebSocketConn::Impl>(std::move(rt), std::move(socket), false,
                                                    opts.read_buffer_size, opts.write_buffer_size);
  impl->setAddrs();
  impl->subprotocol = subprotocol;
  auto reqp = std::make_shared<http::request<http::empty_body>>(std::move(req));
  auto p = std::make_shared<std::promise<Error>>();
  auto done = p->get_future();
  asio::post(impl->ws.get_executor(), [impl, reqp, subprotocol, p] {
    if (!subprotocol.empty()) {
      impl->ws.set_option(
          websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
            res.set(http::field::sec_websocket_protocol, subprotocol);
          }));
    }
    impl->ws.set_option(HandshakeTimeout(kCloseTimeout));
    impl->ws.async_accept(*reqp, [impl, reqp, p](error_code ec) {
      p->set_value(ec ? NewError("websocket: " + ec.message()) : Error());
    });
  });
  if (Error err = done.get()) return Fail(err);
  return std::make_shared<WebSocketConn>(std::move(impl));
}

}  // namespace detail
}  // namespace tamo::net
