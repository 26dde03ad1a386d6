#pragma once
// The threads of one part of the queue engine (the dispatchers, the answer
// senders), each of which waits in turn on one party: a server or a caller.
//
// A fixed pool would let a party that hangs hold every thread. Here `base`
// threads always stay available: a thread that has waited on its party for
// longer than slowAfter, or that calls a party already known to be slow,
// stops counting, and another thread is started in its place. Work that
// finds every available thread in a call for a fifth of slowAfter gets
// threads of its own at once (up to kMaxAvailable), so that parties which
// turn slow together, each found out only by a call of its own, do not hold
// up the others one slowAfter per thread. The parties themselves bound how
// many threads they hold (a server its calls in flight, a caller one answer
// at a time), so the pool stays bounded; a spare thread ends once it has
// been idle for a while.
//
// Every method runs under the owner's lock. The owner's threads call
// beginCallLocked before they release the lock to call out, and
// endCallLocked once they hold it again; its watcher thread runs watchLocked.
#include <algorithm>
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
  static const unsigned kMaxAvailable = 256;
  // A spare thread waits this long for work before it ends.
  static constexpr std::chrono::seconds kLinger{2};

  explicit PartyPool(const char* what) : what_(what) {}

  void configureLocked(unsigned base, std::chrono::milliseconds slowAfter) {
    base_ = std::max(1u, base);
    slowAfter_ = slowAfter;
    starveAfter_ = std::max(std::chrono::milliseconds(5), slowAfter / 5);
  }

  // The body runs on a new thread; `exitCv` is notified (under the lock,
  // taken by the thread) once it is done.
  void spawnLocked(std::mutex& mu, std::condition_variable& exitCv, std::function<void(Worker&)> body) {
    pruneLocked();
    WorkerPtr worker = std::make_shared<Worker>();
    ++alive_;
    worker->thread = std::thread([this, &mu, &exitCv, body, worker] {
      body(*worker);
      std::lock_guard<std::mutex> guard(mu);
      worker->finished = true;
      --alive_;
      if (worker->detached) --leftBehind_;
      exitCv.notify_all();
      watchCv_.notify_all();  // at stop, the watcher ends with the last thread
    });
    workers_.push_back(std::move(worker));
  }
  // spawn starts one thread, or returns false when the owner is stopping.
  void setSpawner(std::function<bool()> spawn) { spawn_ = std::move(spawn); }

  // Starts threads until `base` of them are available.
  void fillLocked() {
    while (spawn_ && alive_ - lost_ < base_)
      if (!spawn_()) return;
  }
  // This thread is more than the pool needs: it may end.
  bool spareLocked() const { return alive_ - lost_ > base_; }

  // slow: the party is known to be slow, the thread counts as lost at once.
  void beginCallLocked(Worker& w, const void* party, int kind, bool slow) {
    w.inCall = true;
    w.party = party;
    w.kind = kind;
    w.since = Clock::now();
    w.lost = slow;
    if (slow) {
      ++lost_;
      fillLocked();
    } else if (watcherAsleep_) {
      watchCv_.notify_one();
    }
  }
  // True when the call was slow: it took longer than slowAfter, or its party
  // was known to be slow.
  bool endCallLocked(Worker& w) {
    w.inCall = false;
    w.party = nullptr;
    if (w.lost) {
      w.lost = false;
      --lost_;
      return true;
    }
    return Clock::now() - w.since > slowAfter_;
  }

  // The watcher's loop: marks the calls that outlive slowAfter, starts
  // threads in their place and tells the owner which parties are slow;
  // starts threads for work that waits while every available thread is in
  // a call.
  void watchLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& stopping, const OnSlow& onSlow,
                   const Pending& pending) {
    Clock::time_point starvedSince{};
    while (!stopping()) {
      const Clock::time_point now = Clock::now();
      std::vector<std::pair<const void*, int>> slow;
      Clock::time_point next = Clock::time_point::max();
      unsigned inCall = 0;
      for (const WorkerPtr& w : workers_) {
        if (!w->inCall || w->lost) continue;
        const Clock::time_point due = w->since + slowAfter_;
        if (due <= now) {
          w->lost = true;
          ++lost_;
          slow.emplace_back(w->party, w->kind);
        } else {
          ++inCall;
          next = std::min(next, due);
        }
      }
      if (!slow.empty()) {
        fillLocked();
        onSlow(slow);
      }
      const unsigned available = alive_ - lost_;
      const unsigned waiting = inCall >= available ? pending() : 0;
      if (waiting == 0) {
        starvedSince = Clock::time_point{};
      } else if (starvedSince == Clock::time_point{}) {
        starvedSince = now;
      } else if (now - starvedSince >= starveAfter_) {
        starvedSince = Clock::time_point{};
        for (unsigned n = 0; n < waiting && alive_ - lost_ < kMaxAvailable; ++n)
          if (!spawn_ || !spawn_()) break;
      }
      // While threads are in calls, work may come that none can take.
      if (inCall > 0) next = std::min(next, now + starveAfter_);
      if (next == Clock::time_point::max()) {
        watcherAsleep_ = true;
        watchCv_.wait(lock);
        watcherAsleep_ = false;
      } else {
        watchCv_.wait_until(lock, next);
      }
    }
  }
  void wakeWatcher() { watchCv_.notify_all(); }

  // Waits until every thread has ended, at most until the deadline; the
  // others (still in a call that outlived its time-out) are left to end on
  // their own. Returns the threads to join once the lock is released.
  std::vector<std::thread> joinLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& exitCv,
                                      Clock::time_point deadline, std::vector<const char*>& leftTraces) {
    exitCv.wait_until(lock, deadline, [&] { return alive_ == 0; });
    std::vector<std::thread> finished;
    for (WorkerPtr& w : workers_) {
      if (w->finished) {
        finished.push_back(std::move(w->thread));
      } else if (!w->detached) {
        w->detached = true;
        ++leftBehind_;
        w->thread.detach();
        leftTraces.push_back(what_);
      }
    }
    workers_.remove_if([](const WorkerPtr& w) { return w->finished || w->detached; });
    return finished;
  }
  unsigned leftBehindLocked() const { return leftBehind_; }
  unsigned aliveLocked() const { return alive_; }

 private:
  // Threads that ended since are joined here: they are past their last lock.
  void pruneLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->finished) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const char* what_;
  unsigned base_ = 1;
  std::chrono::milliseconds slowAfter_{100};
  std::chrono::milliseconds starveAfter_{20};
  std::list<WorkerPtr> workers_;
  unsigned alive_ = 0;
  unsigned lost_ = 0;
  unsigned leftBehind_ = 0;
  bool watcherAsleep_ = false;
  std::condition_variable watchCv_;
  std::function<bool()> spawn_;
};

}  // namespace dvkq
