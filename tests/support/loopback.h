// Sockets on 127.0.0.1 for the test servers and clients.
#ifndef QM_TESTS_SUPPORT_LOOPBACK_H_
#define QM_TESTS_SUPPORT_LOOPBACK_H_

#include <netinet/in.h>

namespace qm::test {

// The address 127.0.0.1:`port`.
sockaddr_in LoopbackAddress(int port);

// Binds `fd`, an IPv4 stream socket, to 127.0.0.1 on a port the system
// picks, and returns that port; 0 when either step fails (errno says why).
int BindLoopback(int fd);

// A connected (blocking, close-on-exec) socket to 127.0.0.1:`port`, or -1.
int ConnectLoopback(int port);

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_LOOPBACK_H_
