// The answer path: one lane per caller, the answer senders, parked callers,
// answers sent by the dispatcher that finished the call.
#include "DvkEngineShared.h"

#include <algorithm>

#include "DvkCallers.h"

namespace dvkq {
// ---------------------------------------------------------------------------
// Answers

void Engine::parkAnswerLaneLocked(AnswerLane* lane, Clock::time_point from) {
  lane->parked = true;
  lane->retryAt = from + lane->backoff;
  answerParked_.emplace(lane->retryAt, lane);
}

void Engine::queueAnswerLaneLocked(AnswerLane* lane) {
  (lane->suspect ? answerSuspect_ : answerReady_).push_back(lane);
}

// Callers whose last answer failed may take at most half of the senders, so
// that hung callers never hold all of them.
unsigned Engine::suspectSenderLimitLocked() const {
  return std::max(1u, settings_.answerSenders / 2);
}

// The next caller to answer: parked callers whose back-off is over join the
// suspect ones; callers whose answers go through come first.
Engine::AnswerLane* Engine::nextAnswerLaneLocked(Clock::time_point now) {
  while (!answerParked_.empty() && answerParked_.begin()->first <= now) {
    AnswerLane* lane = answerParked_.begin()->second;
    answerParked_.erase(answerParked_.begin());
    lane->parked = false;
    if (!lane->queue.empty()) {
      answerSuspect_.push_back(lane);
    } else if (now - lane->failingSince >= settings_.waitPeriod) {
      eraseAnswerLaneLocked(lane);  // no answer for it all that time: forgotten
    } else {
      parkAnswerLaneLocked(lane, now);  // remembered, so that its next answer waits its turn
    }
  }
  AnswerLane* lane = nullptr;
  if (!answerReady_.empty()) {
    lane = answerReady_.front();
    answerReady_.pop_front();
  } else if (!answerSuspect_.empty() && suspectSending_ < suspectSenderLimitLocked()) {
    lane = answerSuspect_.front();
    answerSuspect_.pop_front();
  }
  return lane;
}

void Engine::eraseAnswerLaneLocked(AnswerLane* lane) { eraseCallerLane(answerLanes_, lane); }


void Engine::answerLoop() {
  OrbThread orbThread;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    const Clock::time_point now = Clock::now();
    // At stop the answers still queued get until the deadline to go out;
    // parked callers wait no longer.
    if (answersStopping_ && ((answerReady_.empty() && answerSuspect_.empty()) || now >= answerDeadline_)) break;
    AnswerLane* lane = nextAnswerLaneLocked(now);
    if (!lane) {
      if (answersStopping_)
        answerCv_.wait_until(lock, answerDeadline_);
      else if (!answerParked_.empty()) {
        const Clock::time_point wake = answerParked_.begin()->first;  // the entry may go while we wait
        answerCv_.wait_until(lock, wake);
      }
      else if (!trimIfDueLocked(lock))
        answerCv_.wait(lock);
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
      eraseAnswerLaneLocked(lane);
      Traces traces;
      traces.swap(traces_);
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
    const AnswerOutcome outcome = sendAnswer(*entry);
    if (outcome != AnswerOutcome::CallerUnreachable) entry.reset();
    lock.lock();
    if (suspect) --suspectSending_;
    answerSentLocked(lane, std::move(entry), outcome, suspect, false);
  }
}

void Engine::answerSentLocked(AnswerLane* lane, EntryPtr entry, AnswerOutcome outcome, bool suspect,
                              bool wakeSender) {
  lane->busy = false;
  if (outcome == AnswerOutcome::CallerHung || outcome == AnswerOutcome::CallerUnreachable) {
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
    parkAnswerLaneLocked(lane, failed);
    answerCv_.notify_one();  // a suspect slot is free, or the parked caller's time is to be kept
    return;
  }
  if (outcome == AnswerOutcome::Delivered) lane->suspect = false;
  if (suspect) answerCv_.notify_one();
  if (!lane->queue.empty()) {
    queueAnswerLaneLocked(lane);
    if (wakeSender) answerCv_.notify_one();
  } else if (lane->suspect) {
    parkAnswerLaneLocked(lane, Clock::now());
  } else {
    eraseAnswerLaneLocked(lane);
  }
}

// The answer goes out from this dispatcher; a caller that does not take it
// goes back to the answer senders and is parked there like any other.
void Engine::sendDirectAnswer(std::unique_lock<std::mutex>& lock, DirectAnswer& direct) {
  lock.unlock();
  const AnswerOutcome outcome = sendAnswer(*direct.entry);
  if (outcome != AnswerOutcome::CallerUnreachable) direct.entry.reset();
  lock.lock();
  --dispatchersAnswering_;
  answerSentLocked(direct.lane, std::move(direct.entry), outcome, false, true);
  direct.lane = nullptr;
}

Engine::AnswerOutcome Engine::sendAnswer(Entry& entry) {
  CORBA::Request_var again;
  CORBA::Request_ptr answer = CORBA::Request::_nil();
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
    omniORB::setClientCallTimeout(answer->target(), settings().callTimeoutMs);
    answer->invoke();
    if (CORBA::Exception* failure = answer->env()->exception()) {
      DVK_TRACE(0, kTraceFile, "Answer " << answer->operation() << " of " << describe(entry)
                                         << " not delivered: " << exceptionText(*failure));
      CORBA::SystemException* system = CORBA::SystemException::_downcast(failure);
      if (system && isUnreachable(*system)) return AnswerOutcome::CallerUnreachable;
      if (system && callerLost(*system)) return AnswerOutcome::CallerHung;
      return AnswerOutcome::Failed;
    }
    return AnswerOutcome::Delivered;
  } catch (const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Answer of " << describe(entry) << " not delivered: " << exceptionText(e));
    if (isUnreachable(e)) return AnswerOutcome::CallerUnreachable;
    if (callerLost(e)) return AnswerOutcome::CallerHung;
  } catch (const CORBA::Exception& e) {
    DVK_TRACE(0, kTraceFile, "Answer of " << describe(entry) << " not delivered: " << exceptionText(e));
  } catch (...) {
    DVK_TRACE(0, kTraceFile, "Answer of " << describe(entry) << " not delivered");
  }
  return AnswerOutcome::Failed;
}

}  // namespace dvkq
