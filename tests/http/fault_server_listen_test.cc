// The fault server's listening socket: a dozen clients connecting at once
// must all land in its accept queue (the library's own backlog of 5 drops
// the rest, which then retry their SYN only a second later).
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "tests/support/fault_server.h"
#include "tests/support/served_dir.h"

namespace qm::test {
namespace {

// The backlog of the TCP socket listening on 127.0.0.1:`port`, as the
// kernel reports it through sock_diag; nullopt when none is found.
// NLMSG_OK without its comparison of unsigned and signed, which clang
// warns about: the message's header and all of it lie in the `left` bytes.
bool FitsIn(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

std::optional<uint32_t> ListenBacklog(int port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  std::optional<uint32_t> found;
  if (::send(fd, &ask, sizeof(ask), 0) == static_cast<ssize_t>(sizeof(ask))) {
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); FitsIn(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) == port) found = m->idiag_wqueue;
      }
    }
  }
  ::close(fd);
  return found;
}

TEST(FaultServerListen, BacklogHoldsManySimultaneousConnects) {
  ServedDir root;
  FaultServer server(root.path());
  const std::optional<uint32_t> backlog = ListenBacklog(server.port());
  ASSERT_TRUE(backlog.has_value()) << "no listening socket on port " << server.port();
  EXPECT_GE(*backlog, 64u);
}

}  // namespace
}  // namespace qm::test
