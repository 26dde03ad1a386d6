// The accounting of the engine's thread pools (PartyPool): many spare threads
// that leave at once never take the pool below its base, a thread that ends
// is replaced, and the pool never grows past its most.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "DvkPool.h"

namespace {

using dvkq::PartyPool;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a piece of work does in its call.
enum class Job {
  Quick,      // returns at once
  HeldSlow,   // its party is known to be slow (the thread is lost at once); waits at the gate
  EndThread,  // the thread ends after it, without leaving the pool: it crashed out of its loop
};

// An owner of a pool as the dispatcher and the answer path are: one lock,
// a work queue, threads that call out without the lock, and a watcher. It
// keeps its own count of the threads started that have not left their loop,
// to hold the pool's accounting against.
class Owner {
 public:
  Owner(unsigned base, unsigned most) : base_(base) {
    std::lock_guard<std::mutex> guard(mu_);
    // Calls never turn slow by their length here: only HeldSlow work is lost.
    pool_.configureLocked(base, std::chrono::hours(1), most, kLinger);
    pool_.setSpawner([this] {
      if (stopping_) return false;
      pool_.spawnLocked(mu_, exitCv_, [this](PartyPool::Worker& self) { loop(self); });
      // Counted from here: a thread on its way into its loop takes work as soon as it is there.
      ++inLoop_;
      mostInLoop_ = std::max(mostInLoop_, inLoop_);
      changed_.notify_all();
      return true;
    });
    pool_.fillLocked();
    watcher_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      pool_.watchLocked(
          lock, [this] { return stopping_ && pool_.aliveLocked() == 0; },
          [](const std::vector<std::pair<const void*, int>>&) {},
          [this] { return static_cast<unsigned>(work_.size()); });
    });
  }
  ~Owner() {
    std::vector<std::thread> finished;
    {
      std::unique_lock<std::mutex> lock(mu_);
      stopping_ = true;
      workCv_.notify_all();
      std::vector<const char*> left;
      finished = pool_.joinLocked(lock, exitCv_, PartyPool::Clock::now() + seconds(30), left);
      pool_.wakeWatcher();
    }
    for (std::thread& t : finished) t.join();
    watcher_.join();
  }

  // How long the pool keeps threads it had no calls for: short, so that the
  // waves below take a moment each.
  static constexpr milliseconds kLinger{20};

  // Wakes one thread per piece, as the engine does.
  void post(Job job, unsigned count = 1) {
    std::lock_guard<std::mutex> guard(mu_);
    for (unsigned i = 0; i < count; ++i) {
      work_.push_back(job);
      workCv_.notify_one();
    }
  }
  void openGate(bool open) {
    std::lock_guard<std::mutex> guard(gateMu_);
    gateOpen_ = open;
    gateCv_.notify_all();
  }
  // Waits (30 s at most) until the condition holds under the lock.
  template <class Condition>
  bool waitUntil(Condition condition) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, seconds(30), [&] { return condition(); });
  }
  unsigned done() const { return done_; }
  unsigned inLoop() const { return inLoop_; }
  unsigned inSlowCall() const { return inSlowCall_; }
  unsigned mostInLoop() const { return mostInLoop_; }
  unsigned belowBase() const { return belowBase_; }
  const PartyPool& pool() const { return pool_; }
  std::mutex& mu() { return mu_; }

 private:
  void loop(PartyPool::Worker& self) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (!work_.empty()) {
        const Job job = work_.front();
        work_.pop_front();
        const bool slow = job == Job::HeldSlow;
        pool_.beginCallLocked(self, this, 0, slow);
        inSlowCall_ += slow;
        changed_.notify_all();
        lock.unlock();
        if (slow) {
          std::unique_lock<std::mutex> gate(gateMu_);
          gateCv_.wait(gate, [&] { return gateOpen_; });
        }
        lock.lock();
        inSlowCall_ -= slow;
        pool_.endCallLocked(self);
        ++done_;
        changed_.notify_all();
        if (job == Job::EndThread) break;
        continue;
      }
      if (pool_.spareLocked()) {
        // As the engine's threads do: leave, or wait a while and ask again.
        if (pool_.leaveLocked(self)) {
          --inLoop_;
          // The threads still in their loop, less those lost in a call: the
          // pool promises `base` of them.
          if (inLoop_ - inSlowCall_ < base_) ++belowBase_;
          changed_.notify_all();
          return;
        }
        workCv_.wait_for(lock, pool_.lingerLocked());
        continue;
      }
      workCv_.wait(lock);
    }
    --inLoop_;
    changed_.notify_all();
  }

  const unsigned base_;
  std::mutex mu_;
  std::condition_variable workCv_, exitCv_, changed_;
  PartyPool pool_{"test"};
  std::thread watcher_;
  std::deque<Job> work_;
  bool stopping_ = false;
  unsigned done_ = 0, inLoop_ = 0, inSlowCall_ = 0, mostInLoop_ = 0, belowBase_ = 0;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateOpen_ = false;
};

// Waves of parties that hold threads (a dead caller's answers, a hung
// server's calls), then let them all go at once: the spare threads leave
// together while quick work keeps coming. Before the decision to leave and
// the count changed together, they all found the pool spare and left it empty.
TEST(PartyPool, SpareThreadsLeavingTogetherKeepTheBaseAndTheWorkGoesOn) {
  const unsigned base = 4;
  Owner owner(base, PartyPool::kMaxThreads);
  unsigned posted = 0;
  for (int wave = 0; wave < 5; ++wave) {
    owner.openGate(false);
    owner.post(Job::HeldSlow, 64);
    posted += 64;
    // Every held call took a thread of its own and the pool kept `base` besides.
    ASSERT_TRUE(owner.waitUntil([&] { return owner.inSlowCall() == 64 && owner.inLoop() >= 64 + base; }))
        << "wave " << wave;
    owner.openGate(true);
    // Quick work while the spare threads leave.
    for (int i = 0; i < 50; ++i) {
      owner.post(Job::Quick);
      ++posted;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(owner.waitUntil([&] { return owner.done() == posted && owner.inLoop() == base; })) << "wave " << wave;
    std::lock_guard<std::mutex> guard(owner.mu());
    EXPECT_EQ(owner.belowBase(), 0u) << "wave " << wave;
    EXPECT_EQ(owner.pool().countedLocked(), base) << "wave " << wave;
    EXPECT_EQ(owner.pool().availableLocked(), base) << "wave " << wave;
  }
}

// A steady trickle of work wakes the waiting threads in turn: none of them
// is ever idle for long, yet the pool needs only one or two. It must still
// shrink back to its base (before, the threads of a burst stayed as long as
// the trickle lasted).
TEST(PartyPool, ThePoolShrinksBackWhileAFewCallsKeepComing) {
  const unsigned base = 4;
  Owner owner(base, PartyPool::kMaxThreads);
  owner.post(Job::HeldSlow, 40);
  ASSERT_TRUE(owner.waitUntil([&] { return owner.inSlowCall() == 40; }));
  owner.openGate(true);
  unsigned posted = 40;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  bool shrunk = false;
  while (!shrunk && std::chrono::steady_clock::now() < deadline) {
    owner.post(Job::Quick);
    ++posted;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::lock_guard<std::mutex> guard(owner.mu());
    shrunk = owner.inLoop() == base;
  }
  EXPECT_TRUE(shrunk) << "the pool kept " << owner.inLoop() << " threads";
  ASSERT_TRUE(owner.waitUntil([&] { return owner.done() == posted; }));
  std::lock_guard<std::mutex> guard(owner.mu());
  EXPECT_EQ(owner.belowBase(), 0u);
}

// A thread that ends without leaving (its loop broke off) is replaced: work
// that comes afterwards always finds a thread.
TEST(PartyPool, AThreadThatEndsIsReplaced) {
  const unsigned base = 3;
  Owner owner(base, PartyPool::kMaxThreads);
  owner.post(Job::EndThread, 2 * base);
  ASSERT_TRUE(owner.waitUntil([&] { return owner.done() == 2 * base; }));
  owner.post(Job::Quick, 10);
  ASSERT_TRUE(owner.waitUntil([&] { return owner.done() == 2 * base + 10 && owner.inLoop() == base; }));
  std::lock_guard<std::mutex> guard(owner.mu());
  EXPECT_EQ(owner.pool().countedLocked(), base);
}

// Lost threads count towards the most the pool holds: past it, work waits
// for a thread instead of starting one, and goes on once the calls return.
TEST(PartyPool, ThePoolNeverHoldsMoreThanItsMost) {
  const unsigned base = 2, most = 8;
  Owner owner(base, most);
  owner.post(Job::HeldSlow, 20);
  ASSERT_TRUE(owner.waitUntil([&] { return owner.inSlowCall() == most; }));
  owner.post(Job::Quick, 5);
  owner.openGate(true);
  ASSERT_TRUE(owner.waitUntil([&] { return owner.done() == 25 && owner.inLoop() == base; }));
  std::lock_guard<std::mutex> guard(owner.mu());
  EXPECT_LE(owner.mostInLoop(), most);
  EXPECT_EQ(owner.pool().mostLocked(), most);
}

}  // namespace
