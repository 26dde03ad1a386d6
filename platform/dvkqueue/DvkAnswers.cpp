// The answer path: one lane per caller, the answer senders, slow and parked
// callers, answers sent by the dispatcher that finished the call.
#include "DvkAnswers.h"

#include <algorithm>

#include "DvkCallers.h"
#include "DvkEngineShared.h"

namespace dvkq {

AnswerPath::AnswerPath() : pool_("answer") {}

void AnswerPath::configure(const Settings& settings) {
  std::lock_guard<std::mutex> guard(mu_);
  settings_ = settings;
  pool_.configureLocked(settings_.answerSenders, settings_.slowAfter);
}

void AnswerPath::setIdleHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(mu_);
  idleHook_ = std::move(hook);
}

// The hooks are set when the engine is built, before any thread runs: they
// are read without the lock.
void AnswerPath::setCompleted(std::function<void(const Copies&)> completed) { completed_ = std::move(completed); }

void AnswerPath::setAnswerPending(std::function<void(uint64_t, CORBA::AnySeq*)> pending) {
  pending_ = std::move(pending);
}

void AnswerPath::finish(std::unique_lock<std::mutex>& lock, After& after) {
  if (after.pending.empty() && after.dropped.empty() && after.acks.empty()) return;
  const long long waitSeconds = settings_.waitPeriod.count() / 1000;
  lock.unlock();
  // A dropped answer's trace is made here, not under the lock: a dead
  // caller may leave a great many.
  for (EntryPtr& e : after.dropped) {
    DVK_TRACE(0, kTraceFile, "Answer of " << describe(*e) << " dropped: its caller took no answer for "
                                          << waitSeconds << " s");
    if (e->copy != 0) after.acks.push_back(e->copy);
  }
  after.dropped.clear();
  report(after.acks, after.pending);
  lock.lock();
}

// The answer waits on its caller's lane. A suspect caller's answers are kept
// packed: a hung or dead caller may collect many. The standby
// learns the values of an answer that waits, so that it can send it after a
// failover instead of running its call again.
void AnswerPath::keepLocked(Lane* lane, EntryPtr entry, bool front, Pending& pending) {
  if (entry->copy != 0 && !entry->answerShared && pending_) {
    entry->answerShared = true;
    if (CORBA::AnySeq* values = entry->msg->answerValues())
      pending.emplace_back(entry->copy, std::unique_ptr<CORBA::AnySeq>(values));
  }
  if (lane->suspect) {
    entry->msg->dropRequest();
    entry->msg->setCaller(lane->caller.in());
    entry->msg->pack();
  }
  if (front)
    lane->queue.push_front(std::move(entry));
  else
    lane->queue.push_back(std::move(entry));
}

void AnswerPath::post(EntryPtr entry, Direct* direct, Copies& acks, Pending& pending) {
  CORBA::Object_ptr caller = entry->msg->caller();
  if (CORBA::is_nil(caller) || !entry->msg->hasAnswer()) {
    if (entry->copy != 0) acks.push_back(entry->copy);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // One answer lane per caller keeps each caller's answers in order.
  Lane* lane = &callerLaneFor(lanes_, caller);
  const bool idle = !lane->busy && !lane->parked && lane->queue.empty();
  answeredSinceIdle_ = true;
  // At most half of the dispatchers answer at once, so that answers never
  // take the dispatchers from the servers; a suspect caller's answers are
  // the answer senders' only.
  if (idle && direct && !lane->suspect && !stopping_ &&
      answeringDirect_.size() < std::max(1u, settings_.dispatchers / 2)) {
    lane->busy = true;
    answeringDirect_.push_back(lane);
    direct->entry = std::move(entry);
    direct->lane = lane;
    return;
  }
  keepLocked(lane, std::move(entry), false, pending);
  if (idle) {
    queueLocked(lane);
    cv_.notify_one();
  }
}

void AnswerPath::report(Copies& acks, Pending& pending) {
  for (auto& p : pending)
    if (pending_) pending_(p.first, p.second.release());
  pending.clear();
  if (completed_ && !acks.empty()) completed_(acks);
  acks.clear();
  writeThreadTraces();
}

// The answer goes out from the dispatcher; a caller that does not take it,
// or takes long, goes back to the answer senders like any other.
void AnswerPath::sendDirect(Direct& direct) {
  const Clock::time_point started = Clock::now();
  const Outcome outcome = send(*direct.entry);
  const bool slow = Clock::now() - started > settings_.slowAfter;
  const uint64_t copy = direct.entry->copy;
  if (outcome != Outcome::CallerUnreachable) direct.entry.reset();  // freed before the lock
  After after;
  std::unique_lock<std::mutex> lock(mu_);
  answeringDirect_.erase(std::find(answeringDirect_.begin(), answeringDirect_.end(), direct.lane));
  sentLocked(direct.lane, std::move(direct.entry), copy, outcome, slow, false, after);
  direct.lane = nullptr;
  finish(lock, after);
}

void AnswerPath::markSlow(const void* party) {
  std::lock_guard<std::mutex> guard(mu_);
  if (std::find(answeringDirect_.begin(), answeringDirect_.end(), party) == answeringDirect_.end()) return;
  becomeSuspectLocked(static_cast<Lane*>(const_cast<void*>(party)));
}

void AnswerPath::becomeSuspectLocked(Lane* lane) {
  if (lane->suspect) return;
  lane->suspect = true;
  // Queued on the senders' way as a caller that goes through: it moves to
  // the suspect share.
  auto it = std::find(ready_.begin(), ready_.end(), lane);
  if (it != ready_.end()) {
    ready_.erase(it);
    suspect_.push_back(lane);
  }
}

void AnswerPath::parkLocked(Lane* lane, Clock::time_point from) {
  lane->parked = true;
  lane->retryAt = from + lane->backoff;
  parked_.emplace(lane->retryAt, lane);
}

void AnswerPath::queueLocked(Lane* lane) { (lane->suspect ? suspect_ : ready_).push_back(lane); }

// Suspect callers may take at most half of the senders at once, so that
// slow or hung callers never take all of them.
unsigned AnswerPath::suspectLimitLocked() const { return std::max(1u, settings_.answerSenders / 2); }

// A caller that has not taken an answer for the whole wait period loses those
// it has, like any message that cannot be delivered. The lane is left at once;
// the traces and the freeing come after the lock.
void AnswerPath::dropAnswersLocked(Lane* lane, After& after) {
  // Taken whole: the answers themselves are not even read under the lock.
  if (after.dropped.empty()) {
    after.dropped.swap(lane->queue);
  } else {
    for (EntryPtr& e : lane->queue) after.dropped.push_back(std::move(e));
    lane->queue.clear();
  }
  eraseLocked(lane);
}

// The next caller to answer: parked callers whose back-off is over join the
// suspect ones; callers whose answers go through come first.
AnswerPath::Lane* AnswerPath::nextLocked(Clock::time_point now, After& after) {
  while (!parked_.empty() && parked_.begin()->first <= now) {
    Lane* lane = parked_.begin()->second;
    parked_.erase(parked_.begin());
    lane->parked = false;
    if (lane->failing && now - lane->failingSince >= settings_.waitPeriod) {
      dropAnswersLocked(lane, after);  // no answer for it all that time: forgotten
    } else if (!lane->queue.empty()) {
      suspect_.push_back(lane);
    } else {
      parkLocked(lane, now);  // remembered, so that its next answer waits its turn
    }
  }
  Lane* lane = nullptr;
  if (!ready_.empty()) {
    lane = ready_.front();
    ready_.pop_front();
  } else if (!suspect_.empty() && suspectSending_ < suspectLimitLocked()) {
    lane = suspect_.front();
    suspect_.pop_front();
  }
  return lane;
}

void AnswerPath::eraseLocked(Lane* lane) { eraseCallerLane(lanes_, lane); }

bool AnswerPath::spawnLocked() {
  if (stopping_ || !running_) return false;
  pool_.spawnLocked(mu_, exitCv_, [this](PartyPool::Worker& self) { loop(self); });
  return true;
}

void AnswerPath::loop(PartyPool::Worker& self) {
  OrbThread orbThread;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    const Clock::time_point now = Clock::now();
    // At stop the answers still queued get until the deadline to go out;
    // parked callers wait no longer.
    if (stopping_ && ((ready_.empty() && suspect_.empty()) || now >= deadline_)) break;
    After after;
    Lane* lane = nextLocked(now, after);
    if (!after.dropped.empty() || !after.acks.empty()) {
      finish(lock, after);
      if (!lane) continue;  // the lock was released meanwhile: look for work again
    }
    if (!lane) {
      if (stopping_) {
        cv_.wait_until(lock, deadline_);
      } else if (pool_.spareLocked()) {
        // More senders than the callers had answers for lately: this one
        // ends, uncounted at once so that the others see it gone; or it
        // waits for work a while and asks again.
        if (ready_.empty() && (suspect_.empty() || suspectSending_ >= suspectLimitLocked()) &&
            pool_.leaveLocked(self))
          break;
        Clock::time_point until = now + pool_.lingerLocked();
        if (!parked_.empty()) until = std::min(until, parked_.begin()->first);
        cv_.wait_until(lock, until);
      } else if (!parked_.empty()) {
        const Clock::time_point wake = parked_.begin()->first;  // the entry may go while we wait
        cv_.wait_until(lock, wake);
      } else if (answeredSinceIdle_ && idleHook_ && idleLocked()) {
        answeredSinceIdle_ = false;
        std::function<void()> hook = idleHook_;
        lock.unlock();
        hook();
        lock.lock();
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    if (lane->queue.empty()) {  // its answers were dropped meanwhile
      if (!lane->busy && !lane->parked && !lane->suspect) eraseLocked(lane);
      continue;
    }
    EntryPtr entry = std::move(lane->queue.front());
    lane->queue.pop_front();
    lane->busy = true;  // stop() keeps a busy lane
    const bool suspect = lane->suspect;
    if (suspect) ++suspectSending_;
    // A suspect caller's thread counts as lost from the start: the others
    // keep their senders.
    pool_.beginCallLocked(self, lane, 0, suspect);
    lock.unlock();
    const Outcome outcome = send(*entry);
    const uint64_t copy = entry->copy;
    if (outcome != Outcome::CallerUnreachable) entry.reset();  // freed before the lock
    lock.lock();
    const bool slow = pool_.endCallLocked(self);
    if (suspect) {
      --suspectSending_;
      cv_.notify_one();  // a suspect slot is free
    }
    sentLocked(lane, std::move(entry), copy, outcome, slow, true, after);
    finish(lock, after);
  }
}

void AnswerPath::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  pool_.watchLocked(
      lock, [this] { return stopping_ && pool_.aliveLocked() == 0; },
      [this](const std::vector<std::pair<const void*, int>>& slow) {
        for (const auto& party : slow) becomeSuspectLocked(static_cast<Lane*>(const_cast<void*>(party.first)));
      },
      [this] {
        const unsigned free = suspectLimitLocked() > suspectSending_ ? suspectLimitLocked() - suspectSending_ : 0;
        return static_cast<unsigned>(ready_.size() + std::min<size_t>(suspect_.size(), free));
      });
}

// entry: the message when it is to be kept (its answer did not reach the
// caller); copy: its copy number, acknowledged when its answer is done;
// bySender: a sender sent it, and looks for the next answer itself.
void AnswerPath::sentLocked(Lane* lane, EntryPtr entry, uint64_t copy, Outcome outcome, bool slow, bool bySender,
                            After& after) {
  lane->busy = false;
  if (outcome == Outcome::CallerHung || outcome == Outcome::CallerUnreachable) {
    // Parked with back-off: its answers wait, in order; an answer that did
    // not reach the caller at all is tried again first.
    const Clock::time_point failed = Clock::now();
    if (!lane->failing) {
      lane->failing = true;
      lane->failingSince = failed;
      lane->backoff = settings_.retryFirst;
    } else {
      lane->backoff = std::min(lane->backoff * 2, settings_.retryMax);
    }
    becomeSuspectLocked(lane);
    // An answer that did not reach the caller at all goes again; one that
    // timed out may have been taken: it is not sent twice.
    if (outcome == Outcome::CallerUnreachable)
      keepLocked(lane, std::move(entry), true, after.pending);
    else if (copy != 0)
      after.acks.push_back(copy);
    // Parked even with no answer left: a hung caller's next answer must
    // not take a sender at once, as a new caller's would.
    parkLocked(lane, failed);
    cv_.notify_one();  // the parked caller's time is to be kept
    return;
  }
  if (copy != 0) after.acks.push_back(copy);
  if (outcome == Outcome::Delivered) {
    lane->failing = false;
    // A caller that takes its answers in time is served like any other again.
    if (slow)
      becomeSuspectLocked(lane);
    else
      lane->suspect = false;
  }
  if (!lane->queue.empty()) {
    queueLocked(lane);
    if (!bySender) cv_.notify_one();
  } else if (lane->failing) {
    parkLocked(lane, Clock::now());
  } else {
    eraseLocked(lane);
  }
}

void AnswerPath::start() {
  std::lock_guard<std::mutex> guard(mu_);
  running_ = true;
  stopping_ = false;
  pool_.setSpawner([this] { return spawnLocked(); });
  pool_.fillLocked();
  watcher_ = std::thread([this] { watch(); });
}

void AnswerPath::stop(Clock::time_point deadline) {
  std::vector<std::thread> finished;
  std::vector<const char*> left;
  std::thread watcher;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!running_) return;
    stopping_ = true;
    deadline_ = deadline;
    cv_.notify_all();
    finished = pool_.joinLocked(lock, exitCv_, deadline + std::chrono::seconds(1), left);
    running_ = false;
    pool_.wakeWatcher();
    watcher.swap(watcher_);
  }
  for (const char* what : left)
    DVK_TRACE(0, kTraceFile, "A " << what << " thread is still in a call at stop: left to end on its own");
  for (std::thread& t : finished) t.join();
  // Threads left behind still count as alive: the watcher is not waited for.
  if (watcher.joinable()) {
    if (pool_.leftBehindLocked() == 0)
      watcher.join();
    else
      watcher.detach();
  }
}

void AnswerPath::takeLeft(std::vector<EntryPtr>& left) {
  std::lock_guard<std::mutex> guard(mu_);
  // A sender left behind still uses its lane: it ends it itself.
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    for (EntryPtr& e : it->second.queue) left.push_back(std::move(e));
    it->second.queue.clear();
    if (it->second.busy)
      ++it;
    else
      it = lanes_.erase(it);
  }
  ready_.clear();
  suspect_.clear();
  parked_.clear();
  for (auto& item : lanes_) item.second.parked = false;
}

bool AnswerPath::idle() const {
  std::lock_guard<std::mutex> guard(mu_);
  return idleLocked();
}

// Remembered callers without answers do not count.
bool AnswerPath::idleLocked() const {
  if (!answeringDirect_.empty()) return false;
  for (const auto& item : lanes_)
    if (item.second.busy || !item.second.queue.empty()) return false;
  return true;
}

unsigned AnswerPath::leftBehind() const {
  std::lock_guard<std::mutex> guard(mu_);
  return pool_.leftBehindLocked();
}

std::vector<std::string> AnswerPath::describeQueued(bool withContents, size_t& count) const {
  std::vector<std::string> texts;
  count = 0;
  std::lock_guard<std::mutex> guard(mu_);
  for (auto& item : lanes_) {
    count += item.second.queue.size();
    if (withContents)
      for (auto& e : item.second.queue) {
        if (texts.size() >= kDumpTexts) break;
        texts.push_back(describe(*e));
      }
  }
  return texts;
}

AnswerPath::Outcome AnswerPath::send(Entry& entry) {
  CORBA::Request_var again;
  CORBA::Request_ptr answer = CORBA::Request::_nil();
  CORBA::ULong timeoutMs;
  {
    std::lock_guard<std::mutex> guard(mu_);
    timeoutMs = settings_.callTimeoutMs;
  }
  try {
    entry.msg->unpack();  // a message dropped unsent, or kept for a suspect caller, holds its answer packed
    answer = entry.msg->replyRequest();
    if (entry.answerTried) {
      // A request is sent once: an answer that did not reach its caller goes
      // again on a new one with the same values.
      answer->target()->_create_request(CORBA::Context::_nil(), answer->operation(), answer->arguments(),
                                        answer->result(), again.out(), 0);
      again->set_return_type(CORBA::_tc_void);
      answer = again.in();
    }
    entry.answerTried = true;
    omniORB::setClientCallTimeout(answer->target(), timeoutMs);
    answer->invoke();
    if (CORBA::Exception* failure = answer->env()->exception()) {
      DVK_TRACE(0, kTraceFile, "Answer " << answer->operation() << " of " << describe(entry)
                                         << " not delivered: " << exceptionText(*failure));
      CORBA::SystemException* system = CORBA::SystemException::_downcast(failure);
      if (system && isUnreachable(*system)) return Outcome::CallerUnreachable;
      if (system && callerLost(*system)) return Outcome::CallerHung;
      return Outcome::Failed;
    }
    return Outcome::Delivered;
  } catch (const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Answer of " << describe(entry) << " not delivered: " << exceptionText(e));
    if (isUnreachable(e)) return Outcome::CallerUnreachable;
    if (callerLost(e)) return Outcome::CallerHung;
  } catch (const CORBA::Exception& e) {
    DVK_TRACE(0, kTraceFile, "Answer of " << describe(entry) << " not delivered: " << exceptionText(e));
  } catch (...) {
    DVK_TRACE(0, kTraceFile, "Answer of " << describe(entry) << " not delivered");
  }
  return Outcome::Failed;
}

}  // namespace dvkq
