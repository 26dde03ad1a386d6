#pragma once
// The parties of the fault scenarios, written with the dynamic skeleton: target
// servers of a few modules (each operation may take its time, and what arrived
// when may be printed for the run to read), reply objects that answer at once
// or after a delay and log when each answer came, and the mains of the child
// processes that host them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include "KvoStatusIdl.hh"

namespace dvkfaults {

using Clock = std::chrono::steady_clock;

// Monotonic nanoseconds, comparable between the processes of one machine.
int64_t MonotonicNs(Clock::time_point t);

// The target interface a module's server is served as.
std::string TargetInterface(const std::string& module);  // "LstServer" -> "LstServerIdl"

// What one caller's reply object received: each answer's arrival time and
// status, by the index of its tag.
class AnswerLog {
 public:
  struct Answer {
    Clock::time_point at;
    KvoStatusIdl status;
  };
  void received(CORBA::ULong index, const KvoStatusIdl& status);
  // Waits until count answers came; false at the deadline.
  bool waitFor(uint64_t count, Clock::time_point deadline) const;
  std::map<CORBA::ULong, Answer> answers() const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<CORBA::ULong, Answer> answers_;
  uint64_t count_ = 0;
};

// Activates a reply object in a POA of its own (a child of the root POA) that
// decodes "<op>Reply" of the scenarios' operations, waits delayMs, then logs
// the answer. Its type id is a client's own interface that dorvek does not
// know, as real callers' are. The log must outlive the ORB's use of it.
// Returns the reference (KvoProcessIdl).
CORBA::Object_ptr ActivateReplyObject(const std::string& name, AnswerLog& log, unsigned delayMs);

// Child process mains; each prints "ready" once it serves and ends on SIGTERM.
//
// A target server of one of the modules the scenarios stand in for with a
// dynamic servant (LstServer, Ols, Sec, Dss): registered under serverName as
// <env>/<serverName>/<target interface>. delays: operation -> milliseconds
// each call takes; with logEvents, one line per call on standard output once
// it returns: "event <operation> <arrival ns> <return ns>".
int RunDsiServer(const std::string& environment, const std::string& serverName, const std::string& module,
                 const std::map<std::string, unsigned>& delays, bool logEvents);

// Callers in one process: count reply objects that take delayMs per answer,
// their references printed as "ior <IOR>"; then each caller sends `calls`
// getDates calls, one every intervalMs, through <env>/<dorvekServer>/Dorvek_TscIdl
// (with no calls, the front is not looked for).
int RunCallerHost(const std::string& environment, const std::string& dorvekServer, int count, unsigned delayMs,
                  unsigned intervalMs, long calls);

}  // namespace dvkfaults
