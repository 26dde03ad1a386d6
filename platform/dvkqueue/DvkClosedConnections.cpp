// Connections whose other end has closed them. A server process that ended
// leaves the connections to it closed from its side, yet the ORB still writes
// the next request on one of them and only then finds it broken: the request
// counts as one that may have run (COMM_FAILURE, completed MAYBE) although no
// process ever read it. Before a request goes out, a connection that reads as
// closed is shut down here, so that the ORB's own send fails: the request has
// not left (completed NO), and the ORB takes another connection for it, as it
// does for a reused connection that the server closed.
#include "DvkClosedConnections.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>
// In this order: each needs the one before.
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_C.h>
#include <omniORB4/tcpConnection.h>

namespace dvkq {
namespace {

std::atomic<bool> watching{true};

// End of file or an error waits on the socket: its peer closed it.
bool closedByPeer(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  return (p.revents & POLLIN) && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

CORBA::Boolean shutDownIfClosed(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  omni::giopConnection* connection = info.giop_c.strand().connection;
  if (!connection || !watching.load(std::memory_order_relaxed)) return 1;
  // The ORB's TCP connections are the ones this process makes.
  const char* peer = connection->peeraddress();
  if (!peer || std::strncmp(peer, "giop:tcp:", 9) != 0) return 1;
  if (closedByPeer(static_cast<omni::tcpConnection*>(connection)->handle())) connection->Shutdown();
  return 1;
}

}  // namespace

void watchClosedConnections() {
  static std::once_flag once;
  std::call_once(once, [] { omniORB::getInterceptors()->clientSendRequest.add(shutDownIfClosed); });
}

bool setClosedConnectionWatch(bool on) { return watching.exchange(on); }

}  // namespace dvkq
