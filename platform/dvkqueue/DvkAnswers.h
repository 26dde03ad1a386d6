#pragma once
// The answer path of the queue engine: one lane per caller keeps that
// caller's answers in order; its own senders, its own lock. The dispatcher
// hands it each finished message (post) and may send an answer itself when
// the caller's answers are idle (sendDirect).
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

namespace dvkq {

class AnswerPath {
 public:
  struct Lane;
  // An answer that the dispatcher which finished its call sends itself.
  struct Direct {
    EntryPtr entry;
    Lane* lane = nullptr;
  };

  void configure(const Settings& settings);
  // Called when nothing is left to answer, without the path's lock: the
  // engine may give memory back then.
  void setIdleHook(std::function<void()> hook);

  // The message is done; its answer goes on its caller's lane. With direct,
  // the answer is handed back there instead when this thread may send it
  // itself (its caller's answers idle, fewer than half of the dispatchers
  // answering). Makes no call.
  void post(EntryPtr entry, Direct* direct);
  void sendDirect(Direct& direct);  // sends the answer post handed back

  void start();
  // Lets the queued answers go out until the deadline, then ends the senders.
  void stop(Clock::time_point deadline);
  void takeLeft(std::vector<EntryPtr>& left);  // what stop left unsent
  bool idle() const;  // no answer queued or on its way
  unsigned leftBehind() const;  // senders still in a call after stop
  std::vector<std::string> describeQueued(bool withContents, size_t& count) const;

  enum class Outcome { Delivered, Failed, CallerHung, CallerUnreachable };

 private:
  using Traces = std::vector<std::pair<unsigned short, std::string>>;
  struct Sender {
    std::thread thread;
    bool finished = false;
    bool detached = false;
  };

  void loop(Sender* self);
  Outcome send(Entry& entry);
  void sentLocked(Lane* lane, EntryPtr entry, Outcome outcome, bool suspect, bool wakeSender);
  void eraseLocked(Lane* lane);
  void queueLocked(Lane* lane);
  void parkLocked(Lane* lane, Clock::time_point from);
  Lane* nextLocked(Clock::time_point now);
  unsigned suspectLimitLocked() const;
  bool idleLocked() const;
  void traceLocked(unsigned short level, std::string text) { traces_.emplace_back(level, std::move(text)); }
  Traces takeTracesLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;      // senders
  std::condition_variable exitCv_;  // a sender ended
  Settings settings_;
  std::function<void()> idleHook_;
  bool stopping_ = false;
  Clock::time_point deadline_;
  unsigned leftBehind_ = 0;
  std::multimap<CORBA::ULong, Lane> lanes_;
  std::deque<Lane*> ready_;    // callers whose answers go through
  std::deque<Lane*> suspect_;  // callers whose last answer failed, back-off over
  std::multimap<Clock::time_point, Lane*> parked_;
  unsigned suspectSending_ = 0;        // senders busy with a suspect caller
  unsigned dispatchersAnswering_ = 0;  // dispatchers sending an answer themselves
  bool answeredSinceIdle_ = false;
  std::vector<std::unique_ptr<Sender>> senders_;
  Traces traces_;
};

// The answers of one caller. References are hashed by their object key
// alone, which the objects of several callers may share: the lane is the
// caller's by equivalence, its hash only finds it.
struct AnswerPath::Lane {
  CORBA::ULong key = 0;
  CORBA::Object_var caller;
  std::deque<EntryPtr> queue;
  bool busy = false;
  // A caller whose answer failed: parked until retryAt, then served by at
  // most half of the senders until an answer goes through.
  bool suspect = false;
  bool parked = false;
  Clock::time_point failingSince;
  Clock::time_point retryAt;
  std::chrono::milliseconds backoff{0};
};

}  // namespace dvkq
