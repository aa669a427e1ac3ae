#pragma once
// Upstreams for the proxy relay: a real SOCKS5 proxy (Debian's microsocks) and a tiny
// HTTP server behind it, and the SOCKS5 client side that a browser would speak.
#include <sys/types.h>

#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "browser/proxy_fixture.h"

namespace cordwell::test {

// microsocks on a free loopback port; killed and reaped when destroyed.
struct SocksProxy {
  SocksProxy();
  ~SocksProxy();
  bool running() const { return port > 0; }
  pid_t pid = -1;
  int port = 0;
};

// Answers every GET with `body` and closes the connection; stops when destroyed. Each
// connection is served on its own: a browser opens connections ahead of its requests
// (preconnects) and may send its request on any of them, leaving the others idle.
struct HttpServer {
  explicit HttpServer(std::string body);
  ~HttpServer();
  LoopbackListener listener;
  std::string body;
  std::thread worker;
  std::mutex connectionsMutex;
  std::vector<int> openConnections;
  std::vector<std::thread> connections;
};

// Asks the SOCKS5 proxy behind `fd` for 127.0.0.1:`port` without authentication.
bool socksConnect(int fd, int port);
// The whole HTTP response (headers and body) for GET / over `fd`.
bool httpGet(int fd, std::string& response);

}  // namespace cordwell::test
