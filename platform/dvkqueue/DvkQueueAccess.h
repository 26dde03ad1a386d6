#pragma once
// Tunables of the queue library that tests change while it runs.
#include <chrono>

#include <omniORB4/CORBA.h>

class DvkQueueAccess {
 public:
  // How long a message may wait for an unreachable server before it is dropped.
  static void setWaitPeriod(std::chrono::milliseconds period);
  // Time-out of every call the queue makes (servers, callers, standby).
  static void setCallTimeout(CORBA::ULong milliseconds);
  // Longest back-off between two attempts on an unreachable server.
  static void setRetryMax(std::chrono::milliseconds longest);
  // Calls in flight per destination; returns the previous number.
  static unsigned setInflight(unsigned calls);
  // How long a call or an answer may take before its thread is replaced; returns the previous.
  static std::chrono::milliseconds setSlowAfter(std::chrono::milliseconds slowAfter);
  // Whether a request is kept off a connection that its peer closed; returns the previous.
  static bool setClosedConnectionWatch(bool on);
};
