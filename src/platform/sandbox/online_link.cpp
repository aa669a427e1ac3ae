#include "platform/sandbox/online_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace cordwell::platform {
namespace {

constexpr const char* kLink = "cordwell0";
constexpr const char* kPeer = "cordwell1";
constexpr const char* kAddress = "192.0.2.1";

// A netlink request built in place: no allocation, as in a forked child.
struct Request {
  nlmsghdr header;
  ifinfomsg link;
  char attributes[256];
};

rtattr* addAttribute(Request& request, unsigned short type, const void* data, size_t size) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                              NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  if (size > 0) memcpy(RTA_DATA(attribute), data, size);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  return attribute;
}

// Closes a nested attribute opened by addAttribute with no data.
void endNest(Request& request, rtattr* nest) {
  nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(&request) +
                                              request.header.nlmsg_len -
                                              reinterpret_cast<char*>(nest));
}

// A link request with `flags` besides "request" and "acknowledge", no attributes yet.
void startLinkRequest(Request& request, unsigned short flags, unsigned sequence) {
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_NEWLINK;
  request.header.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
  request.header.nlmsg_seq = sequence;
  request.link.ifi_family = AF_UNSPEC;
}

// Sends a request and reads its acknowledgement; 0 or the errno of the answer.
int ask(Request& request) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  int error = 0;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(request.header.nlmsg_len)) {
    error = errno;
  } else {
    alignas(nlmsghdr) char answer[512];
    ssize_t n;
    do {
      n = recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < 0) {
      error = errno;
    } else if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || header->nlmsg_type != NLMSG_ERROR) {
      error = EPROTO;
    } else {
      error = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    }
  }
  close(fd);
  return error;
}

// Asks the kernel for the pair; 0 or the errno of its answer.
int createPair() {
  Request request {};
  startLinkRequest(request, NLM_F_CREATE | NLM_F_EXCL, 1);
  addAttribute(request, IFLA_IFNAME, kLink, strlen(kLink) + 1);
  rtattr* info = addAttribute(request, IFLA_LINKINFO, nullptr, 0);
  addAttribute(request, IFLA_INFO_KIND, "veth", 4);
  rtattr* data = addAttribute(request, IFLA_INFO_DATA, nullptr, 0);
  rtattr* peer = addAttribute(request, VETH_INFO_PEER, nullptr, 0);
  ifinfomsg peerLink {};
  peerLink.ifi_family = AF_UNSPEC;
  // The peer's link message sits in front of its own attributes.
  memcpy(RTA_DATA(peer), &peerLink, sizeof peerLink);
  request.header.nlmsg_len += NLMSG_ALIGN(sizeof peerLink);
  addAttribute(request, IFLA_IFNAME, kPeer, strlen(kPeer) + 1);
  endNest(request, peer);
  endNest(request, data);
  endNest(request, info);
  return ask(request);
}

// No IPv6 address of the link's own. Otherwise the kernel gives each end a link-local
// address that turns from tentative to valid a second or two after the link comes up,
// while the browser runs: a change of address, which fails the requests it has in flight
// with ERR_NETWORK_CHANGED. A kernel without IPv6 makes no such address anyway.
int withoutIpv6Address(const char* name) {
  Request request {};
  startLinkRequest(request, 0, 2);
  request.link.ifi_index = static_cast<int>(if_nametoindex(name));
  if (request.link.ifi_index == 0) return errno;
  rtattr* spec = addAttribute(request, IFLA_AF_SPEC, nullptr, 0);
  rtattr* inet6 = addAttribute(request, AF_INET6, nullptr, 0);
  const uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
  addAttribute(request, IFLA_INET6_ADDR_GEN_MODE, &mode, sizeof mode);
  endNest(request, inet6);
  endNest(request, spec);
  int error = ask(request);
  return error == EAFNOSUPPORT || error == EOPNOTSUPP ? 0 : error;
}

int setUp(int fd, const char* name) {
  ifreq request {};
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) return errno;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ioctl(fd, SIOCSIFFLAGS, &request) == 0 ? 0 : errno;
}

// kAddress/32 on the link: a host address, with no subnet route beside it.
int setAddress(int fd) {
  ifreq request {};
  strncpy(request.ifr_name, kLink, IFNAMSIZ - 1);
  auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, kAddress, &address->sin_addr);
  if (ioctl(fd, SIOCSIFADDR, &request) != 0) return errno;
  auto* mask = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = INADDR_BROADCAST;
  return ioctl(fd, SIOCSIFNETMASK, &request) == 0 ? 0 : errno;
}

}  // namespace

int addOnlineLink() {
  int error = createPair();
  if (error == 0) error = withoutIpv6Address(kLink);
  if (error == 0) error = withoutIpv6Address(kPeer);
  if (error != 0) return error;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if ((error = setAddress(fd)) == 0 && (error = setUp(fd, kPeer)) == 0) error = setUp(fd, kLink);
  close(fd);
  return error;
}

}  // namespace cordwell::platform
