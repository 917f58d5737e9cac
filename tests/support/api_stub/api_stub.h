#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/headers.h"
#include "net/http_server.h"

namespace tamo::testing {

// A stand-in for the agentic platform API on 127.0.0.1 (a free port): it
// records every request, whatever its path, and answers each with the reply
// the test set. Any thread may call any method.
class ApiStub {
 public:
  struct Recorded {
    std::string method;
    std::string target;  // path and query, as received
    net::Headers headers;
    std::string body;
  };
  struct Reply {
    int status = 200;
    net::Headers headers;
    std::string body;
  };
  using Responder = std::function<Reply(const Recorded&)>;

  // Starts listening; the error says why it could not.
  static Result<std::unique_ptr<ApiStub>> Start();
  ~ApiStub();
  ApiStub(const ApiStub&) = delete;
  ApiStub& operator=(const ApiStub&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;

  // The reply to every following request (default: 200 with an empty body).
  void SetReply(Reply reply);
  void SetReply(int status, std::string body, std::string content_type = "application/json");
  // Computes each reply from the request instead; replaces SetReply's.
  void SetResponder(Responder responder);

  // The requests received so far, oldest first.
  std::vector<Recorded> Requests() const;
  // The most recent request; a default Recorded when there was none.
  Recorded Last() const;
  void Clear();

 private:
  ApiStub() = default;
  void serve(const net::Request& req, net::Response& resp);

  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  Responder responder_;
  // Last, so that it is destroyed first: its destructor waits for running handlers.
  net::HttpServer server_;
};

}  // namespace tamo::testing
