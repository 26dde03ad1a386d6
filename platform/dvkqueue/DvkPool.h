#pragma once
// The threads of one part of the queue engine (the dispatchers, the answer
// senders), each of which waits in turn on one party: a server or a caller.
//
// A fixed pool would let a party that hangs hold every thread. Here `base`
// threads always stay available: a thread that has waited on its party for
// longer than slowAfter, or that calls a party already known to be slow,
// stops counting (it is lost), and another thread is started in its place.
// Work that finds every available thread in a call for a fifth of slowAfter
// gets threads of its own at once (up to kMaxAvailable), so that parties
// which turn slow together, each found out only by a call of its own, do not
// hold up the others one slowAfter per thread. The parties themselves bound
// how many threads they hold (a server its calls in flight, a caller one
// answer at a time); the pool never holds more than `most` threads, lost ones
// included, which is what bounds the calls the engine makes at once.
//
// The pool shrinks back to the most threads it had in calls at once over the
// last `linger` (never below `base`): spare threads leave as they find no
// work, whichever of them the owner's wake-ups keep busy, so that a steady
// trickle of work does not keep a pool grown by a burst at its size.
//
// The accounting lives here, and every decision that changes it is taken
// under the owner's lock together with the count it changes: a thread that
// leaves is uncounted in the same hold of the lock that found it spare
// (leaveLocked), so that many spare threads leaving at once never take the
// pool below `base`. The watcher refills the pool to `base` whenever a thread
// ends, whatever the reason.
//
// Every method named ...Locked runs under the owner's lock. The owner's
// threads call beginCallLocked before they release the lock to call out, and
// endCallLocked once they hold it again; its watcher thread runs watchLocked.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dvkq {

class PartyPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Worker {
    std::thread thread;
    bool finished = false;
    bool detached = false;  // left to end on its own at stop
    bool left = false;      // uncounted by leaveLocked: it ends now
    // While it calls out:
    bool inCall = false;
    bool lost = false;  // no longer counted as available
    const void* party = nullptr;
    int kind = 0;  // the owner's: which kind of party
    Clock::time_point since;
  };
  using WorkerPtr = std::shared_ptr<Worker>;
  // Told which parties were found slow, with the owner's lock held.
  using OnSlow = std::function<void(const std::vector<std::pair<const void*, int>>&)>;
  // How many pieces of work could start now, with the owner's lock held.
  using Pending = std::function<unsigned()>;
  // Threads started for work that waits while every available one is in a call.
  static const unsigned kMaxAvailable = 256;
  // Threads of one pool at most, lost ones included.
  static const unsigned kMaxThreads = 1024;
  // How long the pool keeps threads that its calls no longer need.
  static constexpr std::chrono::milliseconds kLinger{2000};

  explicit PartyPool(const char* what) : what_(what) {}

  // most: threads at most, lost ones included (at least base).
  void configureLocked(unsigned base, std::chrono::milliseconds slowAfter, unsigned most = kMaxThreads,
                       std::chrono::milliseconds linger = kLinger);
  // A spare thread that stays waits at most this long before it asks again.
  std::chrono::milliseconds lingerLocked() const { return linger_; }

  // The body runs on a new thread; `exitCv` is notified (under the lock,
  // taken by the thread) once it is done.
  void spawnLocked(std::mutex& mu, std::condition_variable& exitCv, std::function<void(Worker&)> body);
  // spawn starts one thread (through spawnLocked), or returns false when the
  // owner is stopping.
  void setSpawner(std::function<bool()> spawn) { spawn_ = std::move(spawn); }

  // Starts threads until `base` of them are available, as far as `most` allows.
  void fillLocked();
  // The pool holds more threads than its base: one that finds no work may leave.
  bool spareLocked() const { return counted_ - lost_ > base_; }
  // A thread that found no work ends if the pool holds more threads than it
  // had in calls at once over the last linger: then it no longer counts from
  // this very hold of the lock, and must return from its body without
  // touching the owner's state again. False: it stays.
  bool leaveLocked(Worker& w);

  // slow: the party is known to be slow, the thread counts as lost at once.
  void beginCallLocked(Worker& w, const void* party, int kind, bool slow);
  // True when the call was slow: it took longer than slowAfter, or its party
  // was known to be slow.
  bool endCallLocked(Worker& w);

  // The watcher's loop: marks the calls that outlive slowAfter, starts
  // threads in their place and tells the owner which parties are slow;
  // starts threads for work that waits while every available thread is in
  // a call; refills the pool to base after a thread ended.
  void watchLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& stopping, const OnSlow& onSlow,
                   const Pending& pending);
  void wakeWatcher() { watchCv_.notify_all(); }

  // Waits until every thread has ended, at most until the deadline; the
  // others (still in a call that outlived its time-out) are left to end on
  // their own. Returns the threads to join once the lock is released.
  std::vector<std::thread> joinLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& exitCv,
                                      Clock::time_point deadline, std::vector<const char*>& leftTraces);
  unsigned leftBehindLocked() const { return leftBehind_; }
  // Threads started that have not ended yet, counted or not.
  unsigned aliveLocked() const { return running_; }
  // Threads counted, and of them those available (not lost in a call).
  unsigned countedLocked() const { return counted_; }
  unsigned availableLocked() const { return counted_ - lost_; }
  unsigned mostLocked() const { return most_; }

 private:
  // Threads that ended since are joined here: they are past their last lock.
  void pruneLocked();
  // The most threads in calls at once over the last linger, busy_ included.
  unsigned recentPeakLocked(Clock::time_point now);

  const char* what_;
  unsigned base_ = 1;
  unsigned most_ = kMaxThreads;
  std::chrono::milliseconds slowAfter_{100};
  std::chrono::milliseconds starveAfter_{20};
  std::chrono::milliseconds linger_ = kLinger;
  unsigned busy_ = 0;  // available threads in a call now
  // The most of busy_ in the window under way, and in the one before.
  unsigned peak_ = 0;
  unsigned previousPeak_ = 0;
  Clock::time_point windowStart_;
  std::list<WorkerPtr> workers_;
  unsigned running_ = 0;  // started, not ended
  unsigned counted_ = 0;  // running and not left
  unsigned lost_ = 0;     // counted, in a call that no longer counts as available
  unsigned leftBehind_ = 0;
  bool watcherAsleep_ = false;
  std::condition_variable watchCv_;
  std::function<bool()> spawn_;
};

}  // namespace dvkq
