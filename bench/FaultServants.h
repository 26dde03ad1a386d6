#pragma once
// The parties of the fault scenarios, written with the dynamic skeleton: target
// servers of a few modules, one or several in a process (each operation may
// take its time, hang or be refused for a while, and what arrived when may be
// printed for the run to read), reply objects that answer at once or after a
// delay and log when each answer came, one or many in a process, and the
// mains of the child processes that host them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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
    Clock::time_point at;  // of the last one
    KvoStatusIdl status;
    unsigned times = 0;    // answers that came for this index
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

// What a caller saw of the answers to its calls.
struct Latencies {
  uint64_t sent = 0, answered = 0;
  uint64_t done = 0, preset = 0;  // answered with status (0, 0), with the preset (1, 915)
  double p50 = 0, p99 = 0, max = 0;  // call to answer, ms; infinity: not answered in time
};
// sentAt[i]: when the call with tag index i + 1 was sent.
Latencies Measure(const std::vector<Clock::time_point>& sentAt, const std::map<CORBA::ULong, AnswerLog::Answer>& answers);
// Several callers' figures as one: the counts added, each latency the worst.
Latencies Combine(const std::vector<Latencies>& each);
// One line of text and back, for a caller process to hand its figures over.
std::string LatencyLine(const Latencies& l);
bool ParseLatencyLine(const std::string& line, Latencies& l);

// Activates a reply object in a POA of its own (a child of the root POA) that
// decodes "<op>Reply" of the scenarios' operations, waits delayMs, then logs
// the answer. Its type id is a client's own interface that dorvek does not
// know, as real callers' are. The log must outlive the ORB's use of it.
// Returns the reference (KvoProcessIdl).
CORBA::Object_ptr ActivateReplyObject(const std::string& name, AnswerLog& log, unsigned delayMs);

// Child process mains; each prints "ready" once it serves and ends on SIGTERM.
//
// What a server process's stand-ins do besides answering at once.
struct ServerBehaviour {
  std::map<std::string, unsigned> delays;  // operation -> milliseconds each call takes
  std::set<std::string> hung;               // operations whose calls return only when the process stops
  // With logEvents, lines on standard output: "arrive <operation> <arrival ns>
  // <call>" once a call's values are read, "event <operation> <arrival ns>
  // <return ns> <call>" once it ran. <call> is its in-values joined by "/"
  // ("c1/35" for deleteStateList("c1", 35)): the callers make it each call's own.
  bool logEvents = false;
  // Every call that arrives within the first refuseMs of each refuseEveryMs
  // (counted from the start) fails with TRANSIENT, completed NO, unrun: the
  // server's "later".
  unsigned refuseMs = 0, refuseEveryMs = 0;
  // A call whose number (its first integer in-value) is a multiple of
  // raiseEvery runs, then fails with the system exception raised (MARSHAL,
  // IMP_LIMIT, NO_MEMORY or BAD_PARAM) as server code raises it: default
  // constructed, completed NO, though the call acted.
  std::string raised;
  unsigned raiseEvery = 0;
};
// True for the exceptions that `raised` may name.
bool RaisableAfterRun(const std::string& name);

// One server process serving the target interface of each module given
// (module -> server name, bound as <env>/<server name>/<target interface>),
// as a process of a real deployment may serve several: the quiet task
// scheduler of BenchServants for Tsc, dynamic stand-ins for LstServer, Ols,
// Sec and Dss, which the behaviour applies to.
int RunServer(const std::string& environment, const std::vector<std::pair<std::string, std::string>>& modules,
              const ServerBehaviour& behaviour);

// Callers in one process: groups of reply objects, each group's taking its
// delay per answer, their references printed as "ior <IOR>" in order. With
// calls, each caller then sends that many getDates calls, one every
// intervalMs, through <env>/<dorvekServer>/Dorvek_TscIdl; graceS after the
// last, it prints "figures <caller> <LatencyLine>" for each and "done".
struct CallerGroup {
  int count;
  unsigned delayMs;
};
// "<count>x<delay ms>[,...]" and back; false when malformed.
std::string CallerGroupsText(const std::vector<CallerGroup>& groups);
bool ParseCallerGroups(const std::string& text, std::vector<CallerGroup>& groups);
int RunCallerHost(const std::string& environment, const std::string& dorvekServer,
                  const std::vector<CallerGroup>& groups, unsigned intervalMs, long calls, double graceS);

}  // namespace dvkfaults
