/*
 * Supplies the far side of the relay: a microsocks child process, a small threaded HTTP server,
 * and the client calls that reach the server through the proxy. The server's worker accepts
 * connections and gives each a thread, while a list of open descriptors under a mutex lets the
 * destructor wake those still waiting. On one descriptor, socksConnect() has to succeed before
 * httpGet() is used.
 */
#include "browser/proxy_upstreams.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/local_socket.h"
#include "support/read_exactly.h"

namespace cordwell::test {
namespace {

// Gives up the listener on return, because microsocks has to bind the port itself.
int freePort() {
  LoopbackListener probe;
  return probe.port;
}

void answer(HttpServer* server, int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  if (request.find("\r\n\r\n") != std::string::npos) {
    std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " +
                           std::to_string(server->body.size()) + "\r\n\r\n" + server->body;
    writeAll(fd, response.data(), response.size());
  }
  // Unlisting and closing share one lock; otherwise the destructor could shut down a descriptor
  // number already reused.
  std::lock_guard<std::mutex> lock(server->connectionsMutex);
  std::erase(server->openConnections, fd);
  close(fd);
}

void serve(HttpServer* server) {
  for (;;) {
    int fd = accept4(server->listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    std::lock_guard<std::mutex> lock(server->connectionsMutex);
    server->openConnections.push_back(fd);
    server->connections.emplace_back(answer, server, fd);
  }
}

}  // namespace

SocksProxy::SocksProxy() {
  int chosen = freePort();
  std::string portText = std::to_string(chosen);  // nothing is allocated after the fork
  pid = fork();
  if (pid == 0) {
    // Close-on-exec applies to this descriptor alone; the copies made by dup2 stay open in
    // microsocks.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", portText.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return;
  // Ready once it accepts a connection.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int probe = connectLoopback(chosen);
    if (probe >= 0) {
      close(probe);
      port = chosen;
      return;
    }
    // The child has ended and is now reaped. Clearing pid keeps the destructor from signalling a
    // number the system may reuse.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SocksProxy::~SocksProxy() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

HttpServer::HttpServer(std::string body) : body(std::move(body)) {
  // Started in the constructor's body, once the mutex and vectors declared after worker exist.
  worker = std::thread(serve, this);
}

HttpServer::~HttpServer() {
  // This ends the worker's accept4, and after the join no connection can be added while the others
  // are shut down.
  shutdown(listener.fd, SHUT_RDWR);
  worker.join();
  {
    // Idle connections (a browser's preconnects) end their readers.
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (int fd : openConnections) shutdown(fd, SHUT_RDWR);
  }
  // Joined after the lock is released, since each connection thread takes it to finish.
  for (std::thread& connection : connections) connection.join();
}

bool socksConnect(int fd, int port) {
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char choice[2];
  if (!writeAll(fd, greeting, sizeof greeting) || !readExactly(fd, choice, 2) ||
      choice[0] != 5 || choice[1] != 0) {
    return false;
  }
  // The port goes high byte first: 8080 is 0x1F90, sent as 31 and 144.
  unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1,
                               static_cast<unsigned char>(port >> 8),
                               static_cast<unsigned char>(port & 0xFF)};
  unsigned char reply[10];
  return writeAll(fd, request, sizeof request) && readExactly(fd, reply, sizeof reply) &&
         reply[0] == 5 && reply[1] == 0;
}

// The server's close marks the end of the response. readToEnd() appends, so response should start
// empty.
bool httpGet(int fd, std::string& response) {
  std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  return writeAll(fd, request.data(), request.size()) && readToEnd(fd, response);
}

}  // namespace cordwell::test
