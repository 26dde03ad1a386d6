#pragma once
// Marks the calls that carry a copy of a queued call to the standby instance.
//
// The online instance sends each copy as a call of the same front operation,
// so the standby's front cannot tell it from a caller's call by its arguments.
// A private service context carries the copy number instead: the sending
// thread sets it, and on the receiving side the thread that serves the call
// can read it back while the front operation runs.
#include <cstdint>

namespace dvkq {

// Installs the request interceptors once; the ORB must be initialised.
void installCopyContext();

// Copy number of the call that this thread is serving; 0 when it is not a copy.
uint64_t incomingCopy();

// While it lives, calls made by this thread carry the copy number.
class OutgoingCopy {
 public:
  explicit OutgoingCopy(uint64_t copyNumber);
  ~OutgoingCopy();
  OutgoingCopy(const OutgoingCopy&) = delete;
  OutgoingCopy& operator=(const OutgoingCopy&) = delete;

 private:
  uint64_t previous_;
};

}  // namespace dvkq
