// Request interceptors that carry the copy number of a standby copy.
#include "DvkCopyContext.h"

#include <mutex>

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>
// The server-side interceptor reaches the request's service contexts through
// the ORB's server request object.
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_S.h>

namespace dvkq {
namespace {

// Service context id of a copy ("DVKQ"); its data is the copy number, 8 bytes big-endian.
const CORBA::ULong kCopyContextId = 0x44564B51;

thread_local uint64_t tlOutgoing = 0;
thread_local uint64_t tlIncoming = 0;

CORBA::Boolean addCopyContext(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  if (tlOutgoing == 0) return 1;
  const CORBA::ULong n = info.service_contexts.length();
  info.service_contexts.length(n + 1);
  IOP::ServiceContext& context = info.service_contexts[n];
  context.context_id = kCopyContextId;
  context.context_data.length(8);
  for (int i = 0; i < 8; ++i)
    context.context_data[i] = static_cast<CORBA::Octet>(tlOutgoing >> (56 - 8 * i));
  return 1;
}

// Runs for every request the process receives, on the thread that then serves it.
CORBA::Boolean readCopyContext(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  uint64_t number = 0;
  IOP::ServiceContextList& contexts = info.giop_s.service_contexts();
  for (CORBA::ULong i = 0; i < contexts.length(); ++i) {
    if (contexts[i].context_id != kCopyContextId || contexts[i].context_data.length() != 8) continue;
    for (CORBA::ULong k = 0; k < 8; ++k) number = (number << 8) | contexts[i].context_data[k];
  }
  tlIncoming = number;
  return 1;
}

}  // namespace

void installCopyContext() {
  static std::once_flag once;
  std::call_once(once, [] {
    omni::omniInterceptors* interceptors = omniORB::getInterceptors();
    interceptors->clientSendRequest.add(addCopyContext);
    interceptors->serverReceiveRequest.add(readCopyContext);
  });
}

uint64_t incomingCopy() { return tlIncoming; }

OutgoingCopy::OutgoingCopy(uint64_t copyNumber) : previous_(tlOutgoing) { tlOutgoing = copyNumber; }
OutgoingCopy::~OutgoingCopy() { tlOutgoing = previous_; }

}  // namespace dvkq
