#pragma once
// What the parts of the queue engine hand each other: its settings and the
// messages inside it, and the trace log they share.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DvkMessage.h"
#include "KvoDvkModule.h"

namespace dvkq {

using Clock = std::chrono::steady_clock;

// Tunables, read from the environment when the queue is initialised.
struct Settings {
  CORBA::ULong callTimeoutMs = 10000;         // KVO_DVK_CALL_TIMEOUT_MS: every call the queue makes
  unsigned dispatchers = 8;                   // KVO_DVK_DISPATCHERS: lanes served at once
  unsigned answerSenders = 4;                 // KVO_DVK_ANSWER_SENDERS: callers answered at once
  unsigned inflight = 8;                      // KVO_DVK_INFLIGHT: calls in flight per destination
  size_t packAfter = 64;  // KVO_DVK_PACK_AFTER: ready messages from which new ones are packed (0: all)
  std::chrono::milliseconds retryFirst{100};  // first back-off of an unreachable server
  std::chrono::milliseconds retryMax{5000};   // KVO_DVK_RETRY_MAX_MS: longest back-off
  std::chrono::milliseconds waitPeriod{3600 * 1000};  // how long a message may wait for its server
  std::chrono::milliseconds copyWait{500};  // KVO_DVK_COPY_WAIT_MS: longest wait of a front call for its copy
  // KVO_DVK_SLOW_MS: a call or an answer that takes longer makes its server or
  // caller slow: the thread waiting on it no longer counts, another takes its place.
  std::chrono::milliseconds slowAfter{100};
  static Settings fromEnvironment();
};

struct CallerLane;

// One accepted message inside the queue.
struct Entry {
  std::unique_ptr<DvkMessage> msg;
  KvoPriorityLevels priority = 0;
  KvoTimeValIdl time{};
  // Put off by its server ("later"): not tried again before this long after
  // waitSince (0: may be tried at once). Kept small: every waiting message has one.
  uint32_t retryAfterMs = 0;
  uint64_t order = 0;           // acceptance into its lane: first in first out within a priority
  CallerLane* caller = nullptr; // its caller's lane at its destination, while it is there
  Clock::time_point accepted;   // when insertMsg took it
  Clock::time_point waitSince;  // start of its wait for the server (valid when waited)
  bool waited = false;
  bool answerTried = false;  // its answer went out once and did not reach the caller
  bool answerShared = false;  // the values of its answer went to the standby
  unsigned refusals = 0;      // failed attempts while its server answered other calls
  // Online side: number of the copy sent to the standby (acknowledged once
  // the message is done). Standby side: the number the copy arrived with.
  uint64_t copy = 0;
  // Standby side: the online instance computed its answer (now in the
  // answer request): after a failover the answer goes out, the call does not run.
  bool answerOnly = false;
  // Times its server put it off in a row: its back-off doubles with each.
  uint8_t putOffs = 0;

  // When it may be tried again.
  Clock::time_point retryAt() const { return waitSince + std::chrono::milliseconds(retryAfterMs); }
};
using EntryPtr = std::unique_ptr<Entry>;
using ReadyMap = std::map<std::pair<KvoPriorityLevels, uint64_t>, EntryPtr>;

// The calls of one caller (its reply object, by equivalence; the calls
// without one share a lane) to one destination: one in flight at a time,
// so they reach the server and answer in the caller's order.
struct CallerLane {
  CORBA::ULong key = 0;
  CORBA::Object_var caller;  // nil: the calls without a reply object
  ReadyMap ready;
  bool outstanding = false;  // one of its calls is in flight or waits for the server
  bool eligible = false;     // in its destination's choice of the next call
};

// Trace entries made while a lock of the engine is held, written once it is
// released: a slow trace file must not hold up the queue. Each thread keeps
// its own and writes them itself: a front call never writes the traces of a
// backlog that another thread dropped.
class TraceLog {
 public:
  using Traces = std::vector<std::pair<unsigned short, std::string>>;
  static void keep(unsigned short level, std::string text) { mine().emplace_back(level, std::move(text)); }
  static Traces take() {
    Traces traces;
    traces.swap(mine());
    return traces;
  }

 private:
  static Traces& mine() {
    thread_local Traces traces;
    return traces;
  }
};

}  // namespace dvkq
