// Dialling a WebSocket server: connect (through a proxy when the environment
// names one), then the client's opening handshake.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <future>

#include "base/strings.h"
#include "net/websocket_stream.h"

// GCC 12 pairs Asio's coroutine-frame allocator wrongly with its own delete
// and warns; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::kTok;

namespace {

std::string str(boost::core::string_view v) { return std::string(v.data(), v.size()); }

// Headers the handshake itself sets; gorilla refuses them from the caller.
bool reservedDialHeader(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"Upgrade", "Connection", "Sec-Websocket-Key",
                                                   "Sec-Websocket-Version",
                                                   "Sec-Websocket-Extensions"};
  for (auto r : kReserved) {
    if (name.size() == r.size() &&
        std::equal(name.begin(), name.end(), r.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

struct DialState {
  std::optional<tcp::resolver> resolver;
  enum class Stop { kNone, kTimeout, kCanceled } stop = Stop::kNone;
  bool finished = false;  // a late stop must not cut a connection already handed out
};

bool sameCategory(const error_code& ec, auto e) {
  return &ec.category() == &make_error_code(e).category();
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Asks the proxy on `sock` for a tunnel to `addr`, as gorilla's proxy dialer does.
asio::awaitable<Error> proxyConnect(tcp::socket& sock, const std::string& addr,
                                    const std::string& authorization) {
  std::string req = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (!authorization.empty()) req += "Proxy-Authorization: " + authorization + "\r\n";
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTok);
  if (wec) co_return NewError(detail::NetErrorText(wec));
  // The proxy says nothing more until we speak, so no byte after its head is lost.
  beast::flat_buffer buf(16 << 10);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kTok);
  if (rec)
    co_return NewError(rec == http::error::end_of_stream ? "unexpected EOF"
                                                         : detail::NetErrorText(rec));
  if (parser.get().result_int() != 200) {
    std::string reason(parser.get().reason());
    co_return NewError(reason.empty() ? std::to_string(parser.get().result_int()) : reason);
  }
  co_return Error();
}

asio::awaitable<Error> dialCoro(std::shared_ptr<WebSocketConn::Impl> s,
                                std::shared_ptr<DialState> st, Context ctx, std::string host,
                                std::string port, std::string host_header, std::string target,
                                std::optional<detail::DialProxy> proxy) {
  auto& sock = beast::get_lowest_layer(s->ws);
  const std::string target_addr = joinHostPort(host, port);
  if (proxy) {
    host = proxy->host;
    port = proxy->port;
  }
  std::string addr = joinHostPort(host, port);
  auto stopped = [&]() -> Error {
    if (st->stop == DialState::Stop::kTimeout)
      return NewError("dial tcp " + addr + ": i/o timeout");
    Error e = ctx.Err();
    return e ? e : ErrCanceled();
  };
  st->resolver.emplace(co_await asio::this_coro::executor);
  auto [rec, results] = co_await st->resolver->async_resolve(host, port, kTok);
  if (st->stop != DialState::Stop::kNone) co_return stopped();
  if (rec) co_return NewError("dial tcp: lookup " + host + ": no such host");

  Error first;
  bool connected = false;
  for (const auto& r : results) {
    error_code ignored;
    sock.close(ignored);
    auto [cec] = co_await sock.async_connect(r.endpoint(), kTok);
    if (st->stop != DialState::Stop::kNone) co_return stopped();
    if (!cec) {
      connected = true;
      break;
    }
    if (!first) {
      first = Wrap("dial tcp " + detail::EndpointText(r.endpoint()) + ": connect: ",
                   FromErrno(cec.value()));
    }
  }
  if (!connected) co_return first ? first : NewError("dial tcp " + addr + ": no address");
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (proxy) {
    Error e = co_await proxyConnect(sock, target_addr, proxy->authorization);
    if (st->stop != DialState::Stop::kNone) co_return stopped();
    if (e) co_return e;
  }
  s->setAddrs();

  websocket::response_type res;
  auto [hec] = co_await s->ws.async_handshake(res, host_header, target, kTok);
  if (st->stop != DialState::Stop::kNone) co_return stopped();
  if (hec) {
    if (sameCategory(hec, websocket::error::closed)) co_return NewError("websocket: bad handshake");
    if (hec == http::error::end_of_stream || hec == http::error::partial_message ||
        hec == asio::error::eof) {
      co_return NewError("unexpected EOF");
    }
    if (sameCategory(hec, http::error::end_of_stream))
      co_return NewError("malformed HTTP response");
    co_return s->opError("read", detail::NetErrorText(hec));
  }
  s->subprotocol = std::string(res[http::field::sec_websocket_protocol]);
  s->ws.set_option(detail::HandshakeTimeout(detail::kCloseTimeout));
  co_return Error();
}

asio::awaitable<Error> dialAndFinish(std::shared_ptr<WebSocketConn::Impl> s,
                                     std::shared_ptr<DialState> st, Context ctx, std::string host,
                                     std::string port, std::string host_header, std::string target,
                                     std::optional<detail::DialProxy> proxy) {
  Error e = co_await dialCoro(s, st, std::move(ctx), std::move(host), std::move(port),
                              std::move(host_header), std::move(target), std::move(proxy));
  st->finished = true;
  co_return e;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocketConn>>> AsyncDialWebSocket(Context ctx,
                                                                           std::string url,
                                                                           Headers headers,
                                                                           DialOptions opts) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Fail(NewError("malformed ws or wss URL"));
  std::string scheme = ToLower(str(parsed->scheme()));
  if (scheme == "wss") co_return Fail(NewError("websocket: wss is not supported"));
  if (scheme != "ws" || !parsed->has_authority() || parsed->host_address().empty()) {
    co_return Fail(NewError("malformed ws or wss URL"));
  }
  std::string host = parsed->host_address();
  std::string port = parsed->has_port() ? str(parsed->port()) : "80";
  std::string host_header = str(parsed->encoded_host_and_port());
  std::string target = str(parsed->encoded_target());
  if (target.empty() || target[0] != '/') target = "/" + target;

  for (const auto& [k, v] : headers.All()) {
    if (reservedDialHeader(k))
      co_return Fail(NewError("websocket: duplicate header not allowed: " + k));
  }
  if (Error e = ctx.Err()) co_return Fail(e);
  auto proxy = detail::ProxyFromEnvironment(host, port);
  if (!proxy) co_return Fail(proxy.error());

  auto rt = detail::ClientRuntime();
  auto impl =
      std::make_shared<WebSocketConn::Impl>(rt, tcp::socket(asio::make_strand(rt->Io())), true,
                                            opts.read_buffer_size, opts.write_buffer_size);
  {
    std::string hh = host_header;
    Headers extra;
    for (const auto& [k, v] : headers.All()) {
      if (k == "Host") {
        hh = v;
      } else {
        extra.Add(k, v);
      }
    }
    host_header = hh;
    impl->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : extra.All()) req.insert(k, v);
    }));
    impl->ws.set_option(detail::HandshakeTimeout(websocket::stream_base::none()));
  }

  auto st = std::make_shared<DialState>();
  auto deadline = std::chrono::steady_clock::now() + opts.handshake_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto timer = std::make_shared<asio::steady_timer>(impl->ws.get_executor(), deadline);
  auto stop = [impl, st](DialState::Stop why) {
    asio::dispatch(impl->ws.get_executor(), [impl, st, why] {
      if (st->stop != DialState::Stop::kNone || st->finished) return;
      st->stop = why;
      if (st->resolver) st->resolver->cancel();
      error_code ec;
      beast::get_lowest_layer(impl->ws).close(ec);
    });
  };
  timer->async_wait([stop](error_code ec) {
    if (!ec) stop(DialState::Stop::kTimeout);
  });
  auto hook = ctx.OnDone([stop] { stop(DialState::Stop::kCanceled); });

  Error err;
  try {
    err = co_await asio::co_spawn(
        impl->ws.get_executor(),
        dialAndFinish(impl, st, ctx, host, port, host_header, target, *proxy), asio::use_awaitable);
  } catch (...) {
    err = NewError("websocket: dial failed");
  }
  hook.reset();
  asio::post(impl->ws.get_executor(), [timer] { timer->cancel(); });
  if (err) {
    asio::post(impl->ws.get_executor(), [impl] { impl->closeSocket(); });
    co_return Fail(err);
  }
  co_return std::make_shared<WebSocketConn>(std::move(impl));
}

Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const Context& ctx, std::string_view url,
                                                     const Headers& headers,
                                                     const DialOptions& opts) {
  auto rt = detail::ClientRuntime();
  if (rt->OnIoThread()) return Fail(NewError("websocket: blocking call on an I/O thread"));
  using R = Result<std::shared_ptr<WebSocketConn>>;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  asio::co_spawn(rt->Io(), AsyncDialWebSocket(ctx, std::string(url), headers, opts),
                 [p](std::exception_ptr e, R r) {
                   p->set_value(e ? R(Fail(NewError("websocket: dial failed"))) : std::move(r));
                 });
  return fut.get();
}

}  // namespace tamo::net
