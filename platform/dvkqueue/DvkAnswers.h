#pragma once
// The answer path of the queue engine: one lane per caller keeps that
// caller's answers in order; its own senders, its own lock. The dispatcher
// hands it each finished message (post) and may send an answer itself when
// the caller's answers are idle (sendDirect).
//
// A caller that is slow (an answer took longer than Settings::slowAfter) or
// failing (an answer did not reach it) is suspect: its answers are packed and
// go out only through a small share of the senders, which never counts
// against the senders of the other callers (see PartyPool).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DvkEntry.h"
#include "DvkPool.h"

namespace dvkq {

class AnswerPath {
 public:
  struct Lane;
  // An answer that the dispatcher which finished its call sends itself.
  struct Direct {
    EntryPtr entry;
    Lane* lane = nullptr;
  };
  using Copies = std::vector<uint64_t>;
  // Answer values of copied messages for the standby (owned).
  using Pending = std::vector<std::pair<uint64_t, std::unique_ptr<CORBA::AnySeq>>>;

  AnswerPath();
  void configure(const Settings& settings);
  // Called when nothing is left to answer, without the path's lock: the
  // engine may give memory back then.
  void setIdleHook(std::function<void()> hook);
  // Told, without the path's lock, which copies' messages are done: their
  // answers left or were dropped. The hooks are set before the engine starts.
  void setCompleted(std::function<void(const Copies&)> completed);
  // Told, without the path's lock, the values of a copied message's answer
  // that could not go out at once (takes them).
  void setAnswerPending(std::function<void(uint64_t, CORBA::AnySeq*)> pending);

  // The message is done; its answer goes on its caller's lane. With direct,
  // the answer is handed back there instead when this thread may send it
  // itself (its caller's answers idle, fewer than half of the dispatchers
  // answering). Makes no call: the copies of messages without an answer go
  // to acks, the values of an answer that waits to pending, both for the
  // replicator once the caller's locks are released.
  void post(EntryPtr entry, Direct* direct, Copies& acks, Pending& pending);
  // Reports to the replicator what post left; no engine lock may be held.
  void report(Copies& acks, Pending& pending);
  void sendDirect(Direct& direct);  // sends the answer post handed back
  // The caller of a direct answer has taken longer than slowAfter. The
  // dispatcher's watcher may tell it after the answer was settled and its
  // lane gone: a lane with no direct answer on its way is left alone (the
  // answer's own time made it suspect then, if it was slow).
  void markSlow(const void* lane);

  void start();
  // Lets the queued answers go out until the deadline, then ends the senders.
  void stop(Clock::time_point deadline);
  void takeLeft(std::vector<EntryPtr>& left);  // what stop left unsent
  bool idle() const;  // no answer queued or on its way
  unsigned leftBehind() const;  // senders still in a call after stop
  std::vector<std::string> describeQueued(bool withContents, size_t& count) const;

  enum class Outcome { Delivered, Failed, CallerHung, CallerUnreachable };

 private:
  // Work for after the lock: answers dropped, copies done, pending values.
  struct After {
    std::deque<EntryPtr> dropped;  // traced, and their copies done
    Copies acks;
    Pending pending;
  };

  void loop(PartyPool::Worker& self);
  void watch();
  Outcome send(Entry& entry);
  void sentLocked(Lane* lane, EntryPtr entry, uint64_t copy, Outcome outcome, bool slow, bool bySender,
                  After& after);
  void keepLocked(Lane* lane, EntryPtr entry, bool front, Pending& pending);
  void eraseLocked(Lane* lane);
  void queueLocked(Lane* lane);
  void parkLocked(Lane* lane, Clock::time_point from);
  void becomeSuspectLocked(Lane* lane);
  Lane* nextLocked(Clock::time_point now, After& after);
  void dropAnswersLocked(Lane* lane, After& after);
  unsigned suspectLimitLocked() const;
  bool idleLocked() const;
  bool spawnLocked();
  // Traces and frees what was dropped and reports the copies, with no lock held.
  void finish(std::unique_lock<std::mutex>& lock, After& after);

  mutable std::mutex mu_;
  std::condition_variable cv_;      // senders
  std::condition_variable exitCv_;  // a sender ended
  Settings settings_;
  std::function<void()> idleHook_;
  std::function<void(const Copies&)> completed_;
  std::function<void(uint64_t, CORBA::AnySeq*)> pending_;
  bool running_ = false;
  bool stopping_ = false;
  Clock::time_point deadline_;
  std::multimap<CORBA::ULong, Lane> lanes_;
  std::deque<Lane*> ready_;    // callers whose answers go through
  std::deque<Lane*> suspect_;  // slow or failing callers, back-off over
  std::multimap<Clock::time_point, Lane*> parked_;
  unsigned suspectSending_ = 0;        // senders busy with a suspect caller
  std::vector<const Lane*> answeringDirect_;  // lanes a dispatcher sends an answer to itself
  bool answeredSinceIdle_ = false;
  PartyPool pool_;
  std::thread watcher_;
};

// The answers of one caller. References are hashed by their object key
// alone, which the objects of several callers may share: the lane is the
// caller's by equivalence, its hash only finds it.
struct AnswerPath::Lane {
  CORBA::ULong key = 0;
  CORBA::Object_var caller;
  std::deque<EntryPtr> queue;
  bool busy = false;
  // Slow or failing: served by at most half of the senders, never directly
  // by a dispatcher; its answers are kept packed.
  bool suspect = false;
  bool failing = false;  // its last answer did not reach it: parked with back-off
  bool parked = false;
  Clock::time_point failingSince;
  Clock::time_point retryAt;
  std::chrono::milliseconds backoff{0};
};

}  // namespace dvkq
