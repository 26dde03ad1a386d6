#pragma once
// The dispatcher of the queue engine: destinations and their caller lanes,
// priorities, calls in flight, the wait queue and expiry, the messages held
// until it starts, and the engine's thread pools; its own lock (mu_), taken
// after the replicator's and before the answer path's. It hands each finished
// message to the answer path under mu_ (so that a caller's answers keep the
// order of its calls) and tells the replicator, once mu_ is released, which
// copies' messages are done.
//
// Its parts, one file each: DvkDispatcher.cpp (settings, accepting, start and
// stop, dump), DvkLanes.cpp (which call goes next, the dispatcher threads),
// DvkCall.cpp (one call and its outcome), DvkWaitQueue.cpp (waiting for a
// server, expiry), DvkHeld.cpp (messages held until the start); the pools'
// accounting is PartyPool's (DvkPool.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DorvekBindingsIdl.hh"
#include "DorvekIdl.hh"
#include "DvkAnswers.h"
#include "DvkEntry.h"
#include "DvkMessage.h"
#include "DvkPool.h"
#include "KvoDvkModule.h"

namespace dvkq {

class Dispatcher {
 public:
  // Threads to wake once mu_ is released: woken under it, they would only
  // block on it again.
  struct Wakes {
    bool dispatcher = false;
    std::vector<uint64_t> acks;  // copies whose messages are done: for the replicator, after mu_
    AnswerPath::Pending pending;  // answer values of copies that wait: for the replicator, after mu_
  };

  explicit Dispatcher(AnswerPath& answers) : answers_(answers), pool_("dispatcher") {}
  // The replicator's side: told (without mu_) which copies' messages are
  // done; the body of the copy sender thread.
  void connectReplicator(std::function<void(const std::vector<uint64_t>&)> completed,
                         std::function<void()> copyLoop);

  void configure(CORBA::ULong waitPeriodSeconds);
  Settings settings() const;
  void setSettings(const Settings& settings);
  bool running() const;
  // Read without mu_.
  bool runningNow() const { return running_.load(); }
  bool stoppedNow() const { return stopped_.load(); }
  bool stoppingNow() const { return stopping_.load(); }
  // A new message should be packed: it will wait.
  bool packNew() const {
    return readyTotal_.load(std::memory_order_relaxed) >= packAfter_.load(std::memory_order_relaxed) ||
           !running_.load();
  }

  // Each takes mu_. Accepted messages go to their destinations (or are held
  // until the start), in the order given.
  void accept(EntryPtr entry, Wakes& wakes);
  void accept(std::vector<EntryPtr> entries, Wakes& wakes);
  // A copy from the online instance, standby side; false (and dropped) when
  // the copy of that number is held already: it was sent again.
  bool hold(EntryPtr entry);
  void wake(const Wakes& wakes);  // with or without mu_

  // Starts on what is held; a held message keeps its copy number when
  // ownCopy says the copy is this instance's own. Its completion goes to acks.
  // withCopier: the copy sender starts too.
  void start(const std::function<bool(uint64_t)>& ownCopy, std::vector<uint64_t>& acks, bool withCopier);
  void startCopier();  // unless stopped, or it runs already
  // Asks the threads to end; false when they are gone already. grace: how
  // long a thread in a call may take.
  bool beginStop(std::chrono::milliseconds& grace);
  // Joins the threads. What was never sent is answered with its preset,
  // unless standbyHolds says that the attached standby holds its copy; then
  // the queued answers get the grace to go out.
  void finishStop(std::chrono::milliseconds grace, const std::function<bool(uint64_t)>& standbyHolds);

  // Held messages, standby side: their copies are done / not kept.
  void releaseHeld(const ULongLongList& copies);
  // false once running; missing gets the copies of keep that are not held.
  bool forgetHeldExcept(const ULongLongList& keep, uint64_t from, std::vector<uint64_t>& missing);

  // Waits until no call of the servant is in flight, then takes what it has.
  void forgetModule(KvoDvkModule* servant, std::vector<EntryPtr>& left);
  void setPrinting(bool on, const std::string& what);
  // The lists; copies: the replicator's, peer fills the last (under mu_).
  DvkListLengthList* dump(bool withContents, const std::vector<const Entry*>& copies,
                          const std::function<void(DvkListLength&)>& peer);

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
    bool slow = false;  // its last call took long: a thread that calls it counts as lost at once
    Clock::time_point lastReply;  // its server last answered a call
    Clock::time_point lastDone;   // its last call ended, whatever its outcome
    bool checkFirst = false;  // a call's connection broke: the next call checks the server first
    bool checking = false;    // a call checks the server before it goes: the lane's others wait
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
  struct WorkerState {  // guarded by mu_
    bool finished = false;
    bool detached = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<WorkerState> state;
  };
  // Reached: the server answered. Failed: any other failure (a refusal of the
  // call itself included), not tried again. MayHaveRun: the call timed out or
  // its connection broke once it was out. Unreachable: it did not reach the
  // server. Later: it did not, the server answers otherwise and asked for
  // later (TRANSIENT, or no connection free in time): the call waits with
  // back-off. Refused: it did not, and the server answers otherwise: its
  // connection closed for this call (too big, say).
  enum class Outcome { Reached, Failed, MayHaveRun, Unreachable, Later, Refused };
  // How one call goes out, and what its attempt found besides its outcome.
  struct Try {
    bool reconnect = false;  // the server was unreachable: resolve it anew first
    bool probe = false;      // on a call that does not reach it, ask the server whether it is there
    bool check = false;      // check the server before the call (idle connections, or one that broke)
    bool checked = false;    // the server answered the check: the lane's others went on
    bool later = false;      // the failure said "not now" (see saysLater)
    bool broken = false;     // the call's connection broke once it was out: the next call checks first
  };
  enum Party { kServer = 0, kCaller = 1 };

  // Everything named ...Locked runs with mu_ held.

  // DvkDispatcher.cpp: settings, accepting, start and stop.
  void applySettingsLocked();
  void acceptLocked(EntryPtr entry, Wakes& wakes);
  // direct: where the answer goes when this thread may send it itself.
  void finishLocked(EntryPtr entry, Wakes& wakes, AnswerPath::Direct* direct = nullptr);
  bool trimIfDueLocked(std::unique_lock<std::mutex>& lock);
  void spawnLocked(std::vector<Worker>& pool, std::function<void()> body);
  bool spawnDispatcherLocked();
  void joinPool(std::vector<Worker>& pool, Clock::time_point deadline, const char* what);
  static void traceLocked(unsigned short level, std::string text) { TraceLog::keep(level, std::move(text)); }

  // DvkLanes.cpp: which call goes next, and the threads that serve the lanes.
  void rescheduleLocked(Lane& lane, Wakes& wakes);
  // Timers wait and no dispatcher waits for them: one that goes into a call
  // wakes another, or they would wait until some call returns.
  bool timersUnwatchedLocked() const { return !timers_.empty() && !timerWaiting_; }
  void unscheduleLocked(Lane& lane);
  EntryPtr takeReadyLocked(Lane& lane, CallerLane& caller, ReadyMap::iterator it);
  void updateEligibleLocked(Lane& lane, CallerLane& caller);
  // A call of the caller is done or dropped (outstanding: the one it had out).
  void releaseCallerLocked(Lane& lane, CallerLane& caller, bool outstanding);
  void takeAllLocked(Lane& lane, std::vector<EntryPtr>& left);
  void dispatcherLoop(PartyPool::Worker& self);
  void watch();

  // DvkWaitQueue.cpp: waiting for a server, and expiry.
  // At most `limit`; true when more have expired.
  bool collectExpiredLocked(Lane& lane, Clock::time_point now, std::vector<EntryPtr>& dropped, size_t limit);
  void takeExpiredWaitingLocked(Lane& lane, Clock::time_point now, std::vector<EntryPtr>& dropped);
  // Answers what expired with its preset; why: how its server kept it waiting.
  void finishDroppedLocked(Lane& lane, std::vector<EntryPtr>& dropped, const char* why, Wakes& wakes);
  Clock::time_point expiresAtLocked(const Lane& lane, const Entry& entry) const;
  void startWaitLocked(const Lane& lane, Entry& entry, Clock::time_point now);
  void putWaitingLocked(Lane& lane, EntryPtr entry);
  // The first waiting message that may be tried now (not put off until later).
  std::deque<EntryPtr>::iterator dueWaitingLocked(Lane& lane, Clock::time_point now);
  Clock::time_point nextWakeLocked(const Lane& lane) const;

  // DvkCall.cpp: one call and its outcome.
  void serveLane(std::unique_lock<std::mutex>& lock, Lane& lane, Clock::time_point now, Wakes& wakes,
                 AnswerPath::Direct& direct, PartyPool::Worker& self);
  Outcome attempt(Lane& lane, Entry& entry, Try& how);
  // Before the call: Reached when the server answers a check (the lane's
  // other calls may go then), else why the call is not sent.
  Outcome checkServer(Lane& lane, Entry& entry, KvoProcessIdl_ptr target, Try& how);

  // DvkHeld.cpp: the messages held until the start.
  void holdLocked(EntryPtr entry);

  AnswerPath& answers_;
  std::function<void()> copyLoop_;

  mutable std::mutex mu_;
  std::condition_variable workCv_;  // dispatchers
  bool timerWaiting_ = false;  // a dispatcher waits for the next timer (on workCv_)
  Clock::time_point timerWaitUntil_;
  std::condition_variable idleCv_;  // a lane left a servant
  std::condition_variable exitCv_;  // a thread ended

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

  uint64_t acceptedSinceTrim_ = 0;  // messages accepted since the memory was last given back
  std::atomic<size_t> readyTotal_{0};  // ready messages of every lane, read without mu_
  std::atomic<size_t> packAfter_{64};  // settings_.packAfter, read without mu_

  bool printing_ = false;
  std::string printWhat_;

  PartyPool pool_;        // the dispatchers
  std::thread watcher_;   // marks their slow calls
  bool answering_ = false;  // the answer path's senders run
  std::vector<Worker> copiers_;  // the replicator's copy sender

 public:
  // Standby side: the online instance computed the answer of a held copy.
  enum class HeldAnswer { Stored, Unknown, Mismatch };
  // Stores the values into the copy's answer request (each of the type of
  // the argument it replaces) and marks it answer-only: after a failover
  // its answer goes out and its call does not run again. Unknown: no such
  // copy is held; Mismatch: the values do not fit, the copy stays a call.
  HeldAnswer holdAnswer(uint64_t copy, const CORBA::AnySeq& values);
  // The replicator's side: told (without a lock of the engine) the values of
  // an answer that waits, so that the standby keeps them.
  void connectAnswerPending(std::function<void(uint64_t, CORBA::AnySeq*)> pending);
};

}  // namespace dvkq
