#include "platform/io/loopback_peer_owner.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>


namespace cordwell::platform {
namespace {

struct Request {
  struct nlmsghdr header;
  struct inet_diag_req_v2 query;
};

bool addressOf(int fd, bool peer, struct sockaddr_in& address) {
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  int result = peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length);
  return result == 0 && length == sizeof address && address.sin_family == AF_INET;
}

// One exact lookup: the socket whose own end is `peer` and whose other end is `local`,
// that is the peer's socket of our connection.
bool query(SocketDiagnostics& diagnostics, const sockaddr_in& local, const sockaddr_in& peer,
           uid_t& owner) {
  uint32_t sequence = ++diagnostics.sequence;
  Request request {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.query.sdiag_family = AF_INET;
  request.query.sdiag_protocol = IPPROTO_TCP;
  request.query.idiag_states = ~0u;
  request.query.id.idiag_sport = peer.sin_port;
  request.query.id.idiag_dport = local.sin_port;
  request.query.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.query.id.idiag_dst[0] = local.sin_addr.s_addr;
  request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(diagnostics.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return false;

  // The kernel answers before the request's send returns, so the answer is waiting: one
  // message, the socket or an error (ENOENT). Anything older is an answer to a question
  // given up on, and is skipped.
  alignas(struct nlmsghdr) char reply[8192];
  struct nlmsghdr* header;
  for (;;) {
    ssize_t length = recv(diagnostics.fd, reply, sizeof reply, MSG_DONTWAIT);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return false;
    header = reinterpret_cast<struct nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<size_t>(length))) return false;
    if (header->nlmsg_seq == sequence) break;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
    return false;
  }
  const auto* found = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(header));
  // A socket in TIME_WAIT or a pending request is no longer (or not yet) anybody's: the
  // kernel reports uid 0 for it.
  if (found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_SYN_RECV ||
      found->idiag_family != AF_INET || found->id.idiag_sport != peer.sin_port ||
      found->id.idiag_dport != local.sin_port ||
      found->id.idiag_src[0] != peer.sin_addr.s_addr ||
      found->id.idiag_dst[0] != local.sin_addr.s_addr) {
    return false;
  }
  owner = found->idiag_uid;
  return true;
}

}  // namespace

SocketDiagnostics::SocketDiagnostics(SocketDiagnostics&& other) noexcept
    : fd(std::exchange(other.fd, -1)), sequence(other.sequence) {}

SocketDiagnostics& SocketDiagnostics::operator=(SocketDiagnostics&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = std::exchange(other.fd, -1);
    sequence = other.sequence;
  }
  return *this;
}

SocketDiagnostics::~SocketDiagnostics() {
  if (fd >= 0) close(fd);
}

bool openSocketDiagnostics(SocketDiagnostics& diagnostics) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  diagnostics = SocketDiagnostics();
  diagnostics.fd = fd;
  return true;
}

bool loopbackPeerOwner(SocketDiagnostics& diagnostics, int fd, uid_t& owner) {
  struct sockaddr_in local {}, peer {};
  return diagnostics.fd >= 0 && addressOf(fd, false, local) && addressOf(fd, true, peer) &&
         query(diagnostics, local, peer, owner);
}

}  // namespace cordwell::platform
