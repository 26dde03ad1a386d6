#pragma once
// The queue engine behind KvoDvkModule, Dorvek_i and DorvekBindings_i, in
// three parts by job: the dispatcher (DvkDispatcher.cpp), the answer path
// (DvkAnswers.cpp) and the replicator (DvkReplicator.cpp); DvkEngine.cpp
// accepts messages, starts and stops the threads and reports the lists.
// Each part has its own lock, always taken in this order: the replicator's
// (rMu_), the dispatcher's (mu_), the answer path's (inside AnswerPath);
// traces are kept under a leaf lock of their own and written after.
//
// Every accepted message goes to its destination (module servant and
// destination number), and there to the lane of its caller (its reply object;
// calls without one share a lane). A caller lane sends one call at a time, the
// most urgent first (lower priority value first, first in first out within a
// priority), so a caller's calls to one server keep their order; up to
// Settings::inflight calls of different callers are in flight to one
// destination, the most urgent caller's first. Reachability, back-off and the
// wait queue are the destination's. A bounded pool of dispatcher threads
// serves the destinations. Answers go out one lane per caller, in order: from
// the dispatcher that finished the call when that caller's answers are idle
// (at most half of the dispatchers at once), else from their own small pool,
// so a slow or dead caller never holds up the dispatchers; a caller whose
// answer failed is parked with back-off and may hold only part of that pool,
// so it delays only its own answers.
//
// Until the dispatcher starts (a standby instance, or an online one early in
// its start-up) messages are held in arrival order. While a standby instance
// is attached, each message is first copied to it (one ordered sender), and
// the copies of completed messages are acknowledged in small batches.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "DorvekBindingsIdl.hh"
#include "DorvekIdl.hh"
#include "DvkAnswers.h"
#include "DvkEntry.h"
#include "DvkMessage.h"
#include "KvoDvkModule.h"

namespace dvkq {


class Engine {
 public:
  static Engine& instance();

  // Dorvek_i::initialize: the wait period (seconds) and the environment's tunables.
  void configure(CORBA::ULong waitPeriodSeconds);
  Settings settings() const;
  void setSettings(const Settings& settings);  // tests

  // KvoDvkModule::needStandbyArgs: 1 when the call must carry standby
  // arguments. A call built without them is counted until insert takes it,
  // so that an attach never completes between the two.
  int standbyArgsWanted();
  // KvoDvkModule::insertMsg.
  void insert(DvkMessage* message, const KvoTimeValIdl& time, KvoPriorityLevels priority);
  // Starts the dispatcher on what is held (startDispatcher, going online).
  void start();
  // Ends the threads; what is left is traced and dropped.
  void stop();
  bool running() const;

  // Standby replication, online side.
  int peerBound() const;
  void attachPeer(const std::string& environment, const std::string& host);
  DorvekBindingsIdl_ptr remoteBindings();  // borrowed
  // Standby side.
  void copiesCompleted(const ULongLongList& copies);
  bool keepCopies(const ULongLongList& copies, uint64_t from);

  // A module servant is being destroyed: nothing may refer to it afterwards.
  void forgetModule(KvoDvkModule* servant);

  void setPrinting(bool on, const std::string& what);
  DvkListLengthList* dump(bool withContents);

 private:
  struct Lane;
  using RunKey = std::tuple<KvoPriorityLevels, uint64_t, Lane*>;
  // One destination (module servant and destination number): up to
  // settings_.inflight calls in flight, one per caller lane; reachability,
  // back-off and the wait queue are the destination's.
  struct Lane {
    KvoDvkModule* servant = nullptr;
    CORBA::ULong destination = 0;
    std::multimap<CORBA::ULong, CallerLane> callers;
    // Caller lanes with nothing outstanding, by their most urgent call.
    std::set<std::tuple<KvoPriorityLevels, uint64_t, CallerLane*>> eligible;
    size_t readyCount = 0;
    // The ready messages in acceptance order: the oldest expires first, so
    // expiry costs what expires.
    std::map<uint64_t, std::pair<KvoPriorityLevels, CallerLane*>> byOrder;
    Clock::time_point lastAccepted;  // acceptance times never go back within a lane
    std::deque<EntryPtr> waiting;  // failed to reach the server, in acceptance order
    unsigned inFlight = 0;
    std::vector<Entry*> sending;  // the messages in flight
    bool retrying = false;        // the one attempt on an unreachable server is out
    bool unreachable = false;
    Clock::time_point unreachableSince;
    Clock::time_point retryAt;
    std::chrono::milliseconds backoff{0};
    bool runQueued = false;
    RunKey runKey{};
    bool timerQueued = false;
    Clock::time_point timerAt;
    bool empty() const { return readyCount == 0 && waiting.empty(); }
    size_t size() const { return readyCount + waiting.size(); }
  };
  struct CopyItem {
    EntryPtr entry;
    bool sending = false;
    bool done = false;
  };
  using CopyItemPtr = std::shared_ptr<CopyItem>;
  // What sending one copy needs, taken before the call: the message itself
  // may be accepted meanwhile (the standby given up while the copy hangs).
  struct CopyJob {
    KvoProcessIdl_var front;
    std::string operation;
    CORBA::NVList_var args;
    CORBA::NamedValue_var result;
    CORBA::TypeCode_var type;
    std::string description;
  };
  struct WorkerState {  // guarded by mu_
    bool finished = false;
    bool detached = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<WorkerState> state;
  };
  enum class Outcome { Done, Unreachable };
  // Threads to wake once mu_ is released: woken under it, they would only
  // block on it again.
  struct Wakes {
    bool dispatcher = false;
    std::vector<uint64_t> acks;  // copies whose messages are done: for the replicator, after mu_
  };
  enum class CopyResult { Sent, NotSent, PeerDown };
  // Trace entries made while mu_ is held, written once it is released: a
  // slow trace file must not hold up the queue.
  using Traces = std::vector<std::pair<unsigned short, std::string>>;
  class TraceFlush;

  Engine() = default;

  // Everything named ...Locked runs with mu_ held.
  void applySettingsLocked();
  void acceptLocked(EntryPtr entry, Wakes& wakes);
  void holdLocked(EntryPtr entry);
  // direct: where the answer goes when this thread may send it itself.
  void finishLocked(EntryPtr entry, Wakes& wakes, AnswerPath::Direct* direct = nullptr);
  void rescheduleLocked(Lane& lane, Wakes& wakes);
  void wake(const Wakes& wakes);  // with or without mu_
  bool trimIfDueLocked(std::unique_lock<std::mutex>& lock);
  void unscheduleLocked(Lane& lane);
  void collectExpiredLocked(Lane& lane, Clock::time_point now, std::vector<EntryPtr>& dropped);
  Clock::time_point expiresAtLocked(const Lane& lane, const Entry& entry) const;
  EntryPtr takeReadyLocked(Lane& lane, CallerLane& caller, ReadyMap::iterator it);
  void updateEligibleLocked(Lane& lane, CallerLane& caller);
  // A call of the caller is done or dropped (outstanding: the one it had out).
  void releaseCallerLocked(Lane& lane, CallerLane& caller, bool outstanding);
  void takeAllLocked(Lane& lane, std::vector<EntryPtr>& left);
  void putWaitingLocked(Lane& lane, EntryPtr entry);
  Clock::time_point nextWakeLocked(const Lane& lane) const;
  void detachLocked(const char* why);
  void spawnLocked(std::vector<Worker>& pool, void (Engine::*body)());
  void dropLocked(EntryPtr entry, const char* why);
  void traceLocked(unsigned short level, std::string text);
  void flushTraces();  // without mu_ and rMu_
  Traces takeTraces();
  // The replicator learns which copies' messages are done (rMu_ held, or not).
  void completedLocked(const std::vector<uint64_t>& copies);
  void completed(const std::vector<uint64_t>& copies);
  void giveUpCopiesLocked(const std::string& why);
  void releaseUnreplicated();
  void releaseUnreplicatedLocked();

  void dispatcherLoop();
  void serveLane(std::unique_lock<std::mutex>& lock, Lane& lane, Clock::time_point now, Wakes& wakes,
                 AnswerPath::Direct& direct);
  Outcome attempt(Lane& lane, Entry& entry, bool reconnect);
  void copyLoop();
  CopyResult sendCopy(const CopyJob& job, uint64_t copy);
  void sendAcknowledgements(std::vector<uint64_t> copies);
  void joinPool(std::vector<Worker>& pool, Clock::time_point deadline, const char* what);

  mutable std::mutex mu_;
  std::condition_variable workCv_;     // dispatchers
  std::condition_variable copyCv_;     // the copy sender
  std::condition_variable copyDoneCv_; // insertMsg waiting for its copy
  std::condition_variable idleCv_;     // a lane or the copy sender left a servant
  std::condition_variable exitCv_;     // a thread ended

  Settings settings_;
  bool configured_ = false;
  std::atomic<bool> running_{false};  // written under mu_; read without it by insert
  std::atomic<bool> stopped_{false};   // stop() was called: nothing more is accepted
  std::atomic<bool> stopping_{false};  // threads are asked to end
  unsigned leftBehind_ = 0;  // threads that stop() could not join

  std::map<std::pair<KvoDvkModule*, CORBA::ULong>, std::unique_ptr<Lane>> lanes_;
  std::set<RunKey> runnable_;
  std::multimap<Clock::time_point, Lane*> timers_;
  uint64_t nextOrder_ = 1;

  std::list<EntryPtr> held_;
  std::unordered_map<uint64_t, std::list<EntryPtr>::iterator> heldByCopy_;


  uint64_t acceptedSinceTrim_ = 0;
  std::atomic<size_t> readyTotal_{0};  // ready messages of every lane, read without mu_
  std::atomic<size_t> packAfter_{64};  // settings_.packAfter, read without mu_  // messages accepted since the memory was last given back

  // The replicator's own lock: taken before mu_ (its copies are accepted in
  // order under it), never inside it; the dispatcher reports completed
  // copies after releasing mu_ (Wakes::acks). Guards what follows down to
  // unreplicatedCv_, and copiers_.
  mutable std::mutex rMu_;
  std::condition_variable copyIdleCv_;  // the copy sender left a servant
  // Online side of the replication.
  bool peerBound_ = false;
  std::atomic<bool> peerBoundNow_{false};  // peerBound_, read without mu_ by every front call
  bool collectingAcks_ = false;
  bool attaching_ = false;
  std::string peerName_;
  std::deque<CopyItemPtr> copies_;
  CopyItemPtr copyItemInFlight_;
  KvoDvkModule* copyServant_ = nullptr;  // servant of the copy being sent
  Entry* copyInFlight_ = nullptr;
  uint64_t copyInFlightNumber_ = 0;  // the standby may hold it already: it is pending
  uint64_t nextCopy_ = 0;
  std::set<uint64_t> outstanding_;  // copies sent whose messages are not done yet
  std::vector<uint64_t> acks_;
  DorvekBindingsIdl_var remote_;
  std::vector<DorvekBindingsIdl_var> retiredRemotes_;  // borrowed by fronts: kept alive

  // Front calls built without standby arguments and not inserted yet; an
  // attach waits for them (bounded by copyWait).
  std::atomic<int> unreplicated_{0};
  std::atomic<bool> attachWaiting_{false};
  std::condition_variable unreplicatedCv_;

  std::mutex traceMu_;  // a leaf lock: traces are kept under mu_ or rMu_
  Traces traces_;      // guarded by traceMu_

  bool printing_ = false;
  std::string printWhat_;

  std::vector<Worker> dispatchers_;
  // Its own lock, taken inside mu_ (never the other way round): the
  // dispatcher hands it each finished message under mu_, so that a caller's
  // answers keep the order of its calls.
  AnswerPath answers_;
  bool answering_ = false;  // its senders run
  std::vector<Worker> copiers_;
};

}  // namespace dvkq
