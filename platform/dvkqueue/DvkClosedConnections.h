#pragma once
// Requests are never written on a connection that its peer has closed (see
// DvkClosedConnections.cpp). Once per process, after the ORB is initialised
// and before the queue calls out.

namespace dvkq {

void watchClosedConnections();
// On by default; returns the previous state. For tests of what is left
// without it (a peer whose close has not arrived).
bool setClosedConnectionWatch(bool on);

}  // namespace dvkq
