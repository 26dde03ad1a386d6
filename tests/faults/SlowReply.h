#pragma once
// A caller's reply object that takes its time over each answer: it records
// the answer, then holds the call (and the connection it came on) that long.
#include <chrono>
#include <thread>

#include "DsiServants.h"
#include "FrontOpTable.h"

class SlowReply : public DsiReplyObject {
 public:
  SlowReply(CORBA::ORB_ptr orb, const char* front, std::chrono::milliseconds delay)
      : DsiReplyObject(orb, DvkFrontOpsOf(front)), delay_(delay) {}
  void invoke(CORBA::ServerRequest_ptr request) override {
    DsiReplyObject::invoke(request);
    std::this_thread::sleep_for(delay_);
  }

 private:
  const std::chrono::milliseconds delay_;
};
