// Request interceptors that carry the marker of a standby copy.
#include "DvkCopyContext.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>
// The server-side interceptor reaches the request's service contexts through
// the ORB's server request object.
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_S.h>

namespace dvkq {
namespace {

// Service context id of a copy ("DVKQ"). Its data, big-endian: the secret
// (16 octets), the copy number (8), the sending time (8), the bound (4).
const CORBA::ULong kCopyContextId = 0x44564B51;
// 16 + 8 + 8 + 4 octets, the fields placed at offsets 0, 16, 24 and 32; a context of this id with
// any other length is not read.
const CORBA::ULong kMarkerSize = 36;

// Per thread, so only calls made by a thread that holds an OutgoingCopy carry the marker; the flag
// tells a set marker from a default one.
thread_local bool tlOutgoingSet = false;
thread_local CopyMarker tlOutgoing;
thread_local IncomingMarker tlIncoming;

// Writes the low octets of value, most significant first: put(out, 0x0102, 2) gives out[0] = 1,
// out[1] = 2.
void put(CORBA::Octet* out, uint64_t value, int octets) {
  for (int i = 0; i < octets; ++i) out[i] = static_cast<CORBA::Octet>(value >> (8 * (octets - 1 - i)));
}

// Reads octets back big-endian, the inverse of put; at most 8 octets fit.
uint64_t get(const CORBA::Octet* in, int octets) {
  uint64_t value = 0;
  for (int i = 0; i < octets; ++i) value = (value << 8) | in[i];
  return value;
}

// Appends the marker as one more service context and keeps those already there; returning 1 lets
// the request go on.
CORBA::Boolean addCopyContext(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  if (!tlOutgoingSet) return 1;
  const CORBA::ULong n = info.service_contexts.length();
  info.service_contexts.length(n + 1);
  IOP::ServiceContext& context = info.service_contexts[n];
  context.context_id = kCopyContextId;
  context.context_data.length(kMarkerSize);
  CORBA::Octet* data = context.context_data.get_buffer();
  for (size_t i = 0; i < tlOutgoing.secret.size(); ++i) data[i] = tlOutgoing.secret[i];
  put(data + 16, tlOutgoing.copy, 8);
  put(data + 24, tlOutgoing.sentUs, 8);
  put(data + 32, tlOutgoing.boundMs, 4);
  return 1;
}

// Runs for every request the process receives, on the thread that then serves it.
CORBA::Boolean readCopyContext(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  // A fresh default marker for each request, so nothing left by an earlier call served on this
  // thread carries over.
  IncomingMarker marker;
  IOP::ServiceContextList& contexts = info.giop_s.service_contexts();
  for (CORBA::ULong i = 0; i < contexts.length(); ++i) {
    if (contexts[i].context_id != kCopyContextId) continue;
    marker.present = true;
    // A context with the id but the wrong length still counts as present, while wellFormed stays
    // false.
    if (contexts[i].context_data.length() != kMarkerSize) continue;
    const CORBA::Octet* data = contexts[i].context_data.get_buffer();
    for (size_t k = 0; k < marker.marker.secret.size(); ++k) marker.marker.secret[k] = data[k];
    marker.marker.copy = get(data + 16, 8);
    marker.marker.sentUs = get(data + 24, 8);
    marker.marker.boundMs = static_cast<uint32_t>(get(data + 32, 4));
    // A zero copy number does not count as well formed; with several well-sized contexts of the
    // id, the last one read decides.
    marker.wellFormed = marker.marker.copy != 0;
  }
  tlIncoming = marker;
  return 1;
}

}  // namespace

// Both interceptors are registered once under call_once, however often this is called.
void installCopyContext() {
  static std::once_flag once;
  std::call_once(once, [] {
    omni::omniInterceptors* interceptors = omniORB::getInterceptors();
    interceptors->clientSendRequest.add(addCopyContext);
    interceptors->serverReceiveRequest.add(readCopyContext);
  });
}

const IncomingMarker& incomingMarker() { return tlIncoming; }

bool incomingMarked() { return tlIncoming.present; }

// Saves the thread's marker and flag so that nested OutgoingCopy objects restore the outer marker
// when they end.
OutgoingCopy::OutgoingCopy(const CopyMarker& marker) : previous_(tlOutgoing), hadPrevious_(tlOutgoingSet) {
  tlOutgoing = marker;
  tlOutgoingSet = true;
}

OutgoingCopy::~OutgoingCopy() {
  tlOutgoing = previous_;
  tlOutgoingSet = hadPrevious_;
}

uint64_t steadyMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Falls back to std::random_device when /dev/urandom cannot be opened or yields fewer than 16
// octets.
CopySecret newCopySecret() {
  CopySecret secret{};
  bool filled = false;
  if (std::FILE* random = std::fopen("/dev/urandom", "rb")) {
    filled = std::fread(secret.data(), 1, secret.size(), random) == secret.size();
    std::fclose(random);
  }
  if (!filled) {
    std::random_device device;
    for (uint8_t& octet : secret) octet = static_cast<uint8_t>(device());
  }
  return secret;
}

// ORs the XOR of every octet pair instead of stopping at the first difference, so the time taken
// does not depend on where the secrets differ.
bool sameSecret(const CopySecret& a, const CopySecret& b) {
  uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// Returns a new heap sequence that the caller owns.
CORBA::OctetSeq* octetsOf(const CopySecret& secret) {
  CORBA::OctetSeq* octets = new CORBA::OctetSeq(static_cast<CORBA::ULong>(secret.size()));
  octets->length(static_cast<CORBA::ULong>(secret.size()));
  for (CORBA::ULong i = 0; i < octets->length(); ++i) (*octets)[i] = secret[i];
  return octets;
}

// On a length mismatch the secret is left unchanged.
bool secretOf(const CORBA::OctetSeq& octets, CopySecret& secret) {
  if (octets.length() != secret.size()) return false;
  for (CORBA::ULong i = 0; i < octets.length(); ++i) secret[i] = octets[i];
  return true;
}

}  // namespace dvkq
