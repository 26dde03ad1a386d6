#pragma once
// Marks the calls that carry a copy of a queued call to the standby instance.
//
// The online instance sends each copy as a call of the same front operation,
// so the standby's front cannot tell it from a caller's call by its arguments.
// A private service context (the marker) says what it is instead: the sending
// thread sets it, and on the receiving side the thread that serves the call
// can read it back while the front operation runs. Anyone can add a service
// context, so the marker carries the secret that the standby handed out when
// it was attached: a standby takes a copy only with the secret of its
// current attach.
#include <omniORB4/CORBA.h>

#include <array>
#include <cstdint>

namespace dvkq {

using CopySecret = std::array<uint8_t, 16>;

struct CopyMarker {
  CopySecret secret{};
  uint64_t copy = 0;     // the copy number
  uint64_t sentUs = 0;   // when the online instance sent it, on its own clock (steadyMicros)
  uint32_t boundMs = 0;  // how long the online instance waits for a copy before it gives its standby up
};

// The marker of the call this thread serves.
struct IncomingMarker {
  bool present = false;     // the call carries the service context
  bool wellFormed = false;  // and it reads as a marker
  CopyMarker marker;
};

// Installs the request interceptors once; the ORB must be initialised.
void installCopyContext();

const IncomingMarker& incomingMarker();
// The call this thread serves carries a marker, whether it authenticates or not.
bool incomingMarked();

// While it lives, calls made by this thread carry the marker.
class OutgoingCopy {
 public:
  explicit OutgoingCopy(const CopyMarker& marker);
  ~OutgoingCopy();
  OutgoingCopy(const OutgoingCopy&) = delete;
  OutgoingCopy& operator=(const OutgoingCopy&) = delete;

 private:
  CopyMarker previous_;
  bool hadPrevious_;
};

// A monotonic clock in microseconds: the sending time of a marker.
uint64_t steadyMicros();
// 128 bits from the system's random source.
CopySecret newCopySecret();
// Compares in constant time.
bool sameSecret(const CopySecret& a, const CopySecret& b);
// The secret as calls carry it: the reply of an attach, the first argument of
// the calls that follow it (new sequence; false when the octets are not a
// secret's length).
CORBA::OctetSeq* octetsOf(const CopySecret& secret);
bool secretOf(const CORBA::OctetSeq& octets, CopySecret& secret);

}  // namespace dvkq
