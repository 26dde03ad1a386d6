// The answer path: one lane per caller, the answer senders, parked callers,
// answers sent by the dispatcher that finished the call.
#include "DvkAnswers.h"

#include <algorithm>

#include "DvkCallers.h"
#include "DvkEngineShared.h"

namespace dvkq {

void AnswerPath::configure(const Settings& settings) {
  std::lock_guard<std::mutex> guard(mu_);
  settings_ = settings;
}

void AnswerPath::setIdleHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(mu_);
  idleHook_ = std::move(hook);
}

AnswerPath::Traces AnswerPath::takeTracesLocked() {
  Traces traces;
  traces.swap(traces_);
  return traces;
}

void AnswerPath::post(EntryPtr entry, Direct* direct) {
  CORBA::Object_ptr caller = entry->msg->caller();
  if (CORBA::is_nil(caller)) return;
  std::unique_lock<std::mutex> lock(mu_);
  // One answer lane per caller keeps each caller's answers in order.
  Lane* lane = &callerLaneFor(lanes_, caller);
  const bool idle = !lane->busy && !lane->parked && lane->queue.empty();
  answeredSinceIdle_ = true;
  // At most half of the dispatchers answer at once, so that answers never
  // take the dispatchers from the servers; a caller whose answers failed
  // is the answer senders' only.
  if (idle && direct && !lane->suspect && !stopping_ &&
      dispatchersAnswering_ < std::max(1u, settings_.dispatchers / 2)) {
    lane->busy = true;
    ++dispatchersAnswering_;
    direct->entry = std::move(entry);
    direct->lane = lane;
    return;
  }
  lane->queue.push_back(std::move(entry));
  if (idle) {
    queueLocked(lane);
    lock.unlock();
    cv_.notify_one();
  }
}

// The answer goes out from the dispatcher; a caller that does not take it
// goes back to the answer senders and is parked there like any other.
void AnswerPath::sendDirect(Direct& direct) {
  const Outcome outcome = send(*direct.entry);
  if (outcome != Outcome::CallerUnreachable) direct.entry.reset();
  Traces traces;
  {
    std::lock_guard<std::mutex> guard(mu_);
    --dispatchersAnswering_;
    sentLocked(direct.lane, std::move(direct.entry), outcome, false, true);
    traces = takeTracesLocked();
  }
  direct.lane = nullptr;
  writeTraces(traces);
}

void AnswerPath::parkLocked(Lane* lane, Clock::time_point from) {
  lane->parked = true;
  lane->retryAt = from + lane->backoff;
  parked_.emplace(lane->retryAt, lane);
}

void AnswerPath::queueLocked(Lane* lane) { (lane->suspect ? suspect_ : ready_).push_back(lane); }

// Callers whose last answer failed may take at most half of the senders, so
// that hung callers never hold all of them.
unsigned AnswerPath::suspectLimitLocked() const { return std::max(1u, settings_.answerSenders / 2); }

// The next caller to answer: parked callers whose back-off is over join the
// suspect ones; callers whose answers go through come first.
AnswerPath::Lane* AnswerPath::nextLocked(Clock::time_point now) {
  while (!parked_.empty() && parked_.begin()->first <= now) {
    Lane* lane = parked_.begin()->second;
    parked_.erase(parked_.begin());
    lane->parked = false;
    if (!lane->queue.empty()) {
      suspect_.push_back(lane);
    } else if (now - lane->failingSince >= settings_.waitPeriod) {
      eraseLocked(lane);  // no answer for it all that time: forgotten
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

void AnswerPath::loop(Sender* self) {
  OrbThread orbThread;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    const Clock::time_point now = Clock::now();
    // At stop the answers still queued get until the deadline to go out;
    // parked callers wait no longer.
    if (stopping_ && ((ready_.empty() && suspect_.empty()) || now >= deadline_)) break;
    Lane* lane = nextLocked(now);
    if (!lane) {
      if (stopping_) {
        cv_.wait_until(lock, deadline_);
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
    // A caller that has not taken an answer for the whole wait period loses
    // those it has, like any message that cannot be delivered.
    if (lane->suspect && now - lane->failingSince >= settings_.waitPeriod) {
      std::vector<EntryPtr> dropped;
      for (EntryPtr& e : lane->queue) {
        DVK_TRACE_LATER(0, "Answer of " << describe(*e) << " dropped: its caller took no answer for "
                                        << settings_.waitPeriod.count() / 1000 << " s");
        dropped.push_back(std::move(e));
      }
      eraseLocked(lane);
      Traces traces = takeTracesLocked();
      lock.unlock();
      dropped.clear();
      writeTraces(traces);
      lock.lock();
      continue;
    }
    EntryPtr entry = std::move(lane->queue.front());
    lane->queue.pop_front();
    lane->busy = true;  // stop() keeps a busy lane
    const bool suspect = lane->suspect;
    if (suspect) ++suspectSending_;
    lock.unlock();
    const Outcome outcome = send(*entry);
    if (outcome != Outcome::CallerUnreachable) entry.reset();
    lock.lock();
    if (suspect) --suspectSending_;
    sentLocked(lane, std::move(entry), outcome, suspect, false);
    if (!traces_.empty()) {
      Traces traces = takeTracesLocked();
      lock.unlock();
      writeTraces(traces);
      lock.lock();
    }
  }
  self->finished = true;
  if (self->detached) --leftBehind_;
  exitCv_.notify_all();
}

void AnswerPath::sentLocked(Lane* lane, EntryPtr entry, Outcome outcome, bool suspect, bool wakeSender) {
  lane->busy = false;
  if (outcome == Outcome::CallerHung || outcome == Outcome::CallerUnreachable) {
    // Parked with back-off: its answers wait, in order; an answer that did
    // not reach the caller at all is tried again first.
    const Clock::time_point failed = Clock::now();
    if (!lane->suspect) {
      lane->suspect = true;
      lane->failingSince = failed;
      lane->backoff = settings_.retryFirst;
    } else {
      lane->backoff = std::min(lane->backoff * 2, settings_.retryMax);
    }
    if (entry) lane->queue.push_front(std::move(entry));
    // Parked even with no answer left: a hung caller's next answer must
    // not take a sender at once, as a new caller's would.
    parkLocked(lane, failed);
    cv_.notify_one();  // a suspect slot is free, or the parked caller's time is to be kept
    return;
  }
  if (outcome == Outcome::Delivered) lane->suspect = false;
  if (suspect) cv_.notify_one();
  if (!lane->queue.empty()) {
    queueLocked(lane);
    if (wakeSender) cv_.notify_one();
  } else if (lane->suspect) {
    parkLocked(lane, Clock::now());
  } else {
    eraseLocked(lane);
  }
}

void AnswerPath::start() {
  std::lock_guard<std::mutex> guard(mu_);
  stopping_ = false;
  for (unsigned i = 0; i < settings_.answerSenders; ++i) {
    senders_.emplace_back(new Sender);
    Sender* sender = senders_.back().get();
    sender->thread = std::thread([this, sender] { loop(sender); });
  }
}

void AnswerPath::stop(Clock::time_point deadline) {
  std::vector<std::thread> finished;
  std::vector<std::unique_ptr<Sender>> detached;
  Traces traces;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    deadline_ = deadline;
    cv_.notify_all();
    exitCv_.wait_until(lock, deadline + std::chrono::seconds(1), [&] {
      return std::all_of(senders_.begin(), senders_.end(), [](const std::unique_ptr<Sender>& s) { return s->finished; });
    });
    for (std::unique_ptr<Sender>& s : senders_) {
      if (s->finished) {
        finished.push_back(std::move(s->thread));
      } else {
        // Still inside a call that outlived its time-out: it ends on its own.
        DVK_TRACE_LATER(0, "A answer thread is still in a call at stop: left to end on its own");
        s->detached = true;
        ++leftBehind_;
        s->thread.detach();
        detached.push_back(std::move(s));
      }
    }
    senders_.clear();
    traces = takeTracesLocked();
  }
  for (std::thread& t : finished) t.join();
  for (std::unique_ptr<Sender>& s : detached) s.release();  // its thread still uses it
  writeTraces(traces);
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
  if (dispatchersAnswering_ > 0) return false;
  for (const auto& item : lanes_)
    if (item.second.busy || !item.second.queue.empty()) return false;
  return true;
}

unsigned AnswerPath::leftBehind() const {
  std::lock_guard<std::mutex> guard(mu_);
  return leftBehind_;
}

std::vector<std::string> AnswerPath::describeQueued(bool withContents, size_t& count) const {
  std::vector<std::string> texts;
  count = 0;
  std::lock_guard<std::mutex> guard(mu_);
  for (auto& item : lanes_) {
    count += item.second.queue.size();
    if (withContents)
      for (auto& e : item.second.queue) texts.push_back(describe(*e));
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
    entry.msg->unpack();  // a message dropped unsent still holds its answer packed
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
