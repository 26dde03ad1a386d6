// The dispatcher: destinations and their caller lanes, priorities, calls in
// flight, the wait queue and expiry, the dispatcher pool.
#include "DvkEngineShared.h"

#include <algorithm>
#include <set>

#include "Dorvek_i.h"
#include "DvkCallers.h"

namespace dvkq {
namespace {

bool hasOutValues(CORBA::NVList_ptr list) {
  if (CORBA::is_nil(list)) return false;
  for (CORBA::ULong i = 0; i < list->count(); ++i) {
    if (list->item(i)->flags() & (CORBA::ARG_OUT | CORBA::ARG_INOUT)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lanes and the dispatcher pool

void Engine::unscheduleLocked(Lane& lane) {
  if (lane.runQueued) {
    runnable_.erase(lane.runKey);
    lane.runQueued = false;
  }
  if (lane.timerQueued) {
    auto range = timers_.equal_range(lane.timerAt);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == &lane) {
        timers_.erase(it);
        break;
      }
    }
    lane.timerQueued = false;
  }
}

// A message waits for its server from its first failed attempt, or from the
// moment its lane found the server unreachable when it came later or was not
// tried yet: at most the wait period from then.
Clock::time_point Engine::expiresAtLocked(const Lane& lane, const Entry& entry) const {
  const Clock::time_point since = entry.waited ? entry.waitSince : std::max(entry.accepted, lane.unreachableSince);
  return since + settings_.waitPeriod;
}

EntryPtr Engine::takeReadyLocked(Lane& lane, CallerLane& caller, ReadyMap::iterator it) {
  EntryPtr entry = std::move(it->second);
  lane.byOrder.erase(entry->order);
  caller.ready.erase(it);
  --lane.readyCount;
  readyTotal_.fetch_sub(1, std::memory_order_relaxed);
  updateEligibleLocked(lane, caller);
  return entry;
}

// A caller lane with nothing outstanding offers its most urgent call; the
// most urgent of those goes next when a slot of the destination is free.
void Engine::updateEligibleLocked(Lane& lane, CallerLane& caller) {
  if (caller.eligible) {
    // Its key is its head's, which is still in ready or just taken: erase by scan of the few.
    for (auto it = lane.eligible.begin(); it != lane.eligible.end(); ++it) {
      if (std::get<2>(*it) == &caller) {
        lane.eligible.erase(it);
        break;
      }
    }
    caller.eligible = false;
  }
  if (caller.outstanding || caller.ready.empty()) return;
  const auto& head = caller.ready.begin()->first;
  lane.eligible.emplace(head.first, head.second, &caller);
  caller.eligible = true;
}

// The caller's call is done or dropped: its next call may go; a caller lane
// left with nothing is forgotten.
void Engine::releaseCallerLocked(Lane& lane, CallerLane& caller, bool outstanding) {
  if (outstanding) caller.outstanding = false;
  updateEligibleLocked(lane, caller);
  if (caller.ready.empty() && !caller.outstanding) eraseCallerLane(lane.callers, &caller);
}

// Waiting messages keep their acceptance order: they go out first, oldest
// first, once the server answers again.
// Everything the lane holds, ready and waiting, in acceptance order; the
// caller lanes of calls in flight stay for their senders.
void Engine::takeAllLocked(Lane& lane, std::vector<EntryPtr>& left) {
  const size_t first = left.size();
  for (EntryPtr& e : lane.waiting) left.push_back(std::move(e));
  lane.waiting.clear();
  for (auto it = lane.callers.begin(); it != lane.callers.end();) {
    CallerLane& caller = it->second;
    for (auto& r : caller.ready) left.push_back(std::move(r.second));
    caller.ready.clear();
    caller.eligible = false;
    if (lane.inFlight == 0) caller.outstanding = false;
    it = caller.outstanding ? std::next(it) : lane.callers.erase(it);
  }
  lane.eligible.clear();
  lane.byOrder.clear();
  readyTotal_.fetch_sub(lane.readyCount, std::memory_order_relaxed);
  lane.readyCount = 0;
  for (size_t i = first; i < left.size(); ++i) left[i]->caller = nullptr;
  std::sort(left.begin() + first, left.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->order < b->order; });
}

void Engine::putWaitingLocked(Lane& lane, EntryPtr entry) {
  auto at = std::upper_bound(lane.waiting.begin(), lane.waiting.end(), entry->order,
                             [](uint64_t order, const EntryPtr& e) { return order < e->order; });
  lane.waiting.insert(at, std::move(entry));
}

Clock::time_point Engine::nextWakeLocked(const Lane& lane) const {
  Clock::time_point wake = lane.retryAt;
  for (const EntryPtr& e : lane.waiting) wake = std::min(wake, expiresAtLocked(lane, *e));
  if (!lane.byOrder.empty()) {
    const auto& oldest = *lane.byOrder.begin();
    const CallerLane& caller = *oldest.second.second;
    wake = std::min(wake, expiresAtLocked(lane, *caller.ready.at(std::make_pair(oldest.second.first, oldest.first))));
  }
  return wake;
}

void Engine::rescheduleLocked(Lane& lane, Wakes& wakes) {
  unscheduleLocked(lane);
  if (lane.empty()) {
    // Nothing waits: the next message tries the server at once.
    if (lane.inFlight == 0) {
      lane.unreachable = false;
      lane.backoff = settings_.retryFirst;
    }
    return;
  }
  if (lane.unreachable) {
    // One attempt at a time on an unreachable server; the timer also drops what expires.
    if (lane.retrying) return;
    lane.timerAt = nextWakeLocked(lane);
    timers_.emplace(lane.timerAt, &lane);
    lane.timerQueued = true;
  } else {
    if (lane.inFlight >= settings_.inflight) return;
    KvoPriorityLevels priority;
    uint64_t order;
    if (!lane.waiting.empty()) {
      priority = lane.waiting.front()->priority;
      order = lane.waiting.front()->order;
    } else if (!lane.eligible.empty()) {
      priority = std::get<0>(*lane.eligible.begin());
      order = std::get<1>(*lane.eligible.begin());
    } else {
      return;  // every caller with calls has one in flight
    }
    lane.runKey = RunKey(priority, order, &lane);
    runnable_.insert(lane.runKey);
    lane.runQueued = true;
  }
  wakes.dispatcher = true;
}

// Oldest first, in acceptance order, so that a caller's answers keep theirs.
void Engine::collectExpiredLocked(Lane& lane, Clock::time_point now, std::vector<EntryPtr>& dropped) {
  const size_t first = dropped.size();
  for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {  // the few that were tried
    if (expiresAtLocked(lane, **it) <= now) {
      dropped.push_back(std::move(*it));
      it = lane.waiting.erase(it);
    } else {
      ++it;
    }
  }
  while (!lane.byOrder.empty()) {
    const auto oldest = *lane.byOrder.begin();
    CallerLane& caller = *oldest.second.second;
    auto it = caller.ready.find(std::make_pair(oldest.second.first, oldest.first));
    if (expiresAtLocked(lane, *it->second) > now) break;
    dropped.push_back(takeReadyLocked(lane, caller, it));
  }
  std::sort(dropped.begin() + first, dropped.end(),
            [](const EntryPtr& a, const EntryPtr& b) { return a->order < b->order; });
}

void Engine::dispatcherLoop() {
  OrbThread orbThread;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Lane* lane = nullptr;
    if (!timers_.empty() && timers_.begin()->first <= now) {
      lane = timers_.begin()->second;
      timers_.erase(timers_.begin());
      lane->timerQueued = false;
    } else if (!runnable_.empty()) {
      lane = std::get<2>(*runnable_.begin());
      runnable_.erase(runnable_.begin());
      lane->runQueued = false;
    } else if (!timers_.empty()) {
      const Clock::time_point wake = timers_.begin()->first;  // the entry may go while we wait
      workCv_.wait_until(lock, wake);
      continue;
    } else {
      if (!trimIfDueLocked(lock)) workCv_.wait(lock);
      continue;
    }
    Wakes wakes;
    AnswerPath::Direct direct;
    serveLane(lock, *lane, now, wakes, direct);
    idleCv_.notify_all();
    rescheduleLocked(*lane, wakes);
    // This thread takes the lane's next message itself: another dispatcher is
    // woken only for other work.
    if (lane->runQueued && runnable_.size() == 1) wakes.dispatcher = false;
    Traces traces = takeTraces();
    if (wakes.dispatcher || !traces.empty() || !wakes.acks.empty()) {
      lock.unlock();
      wake(wakes);
      if (!wakes.acks.empty()) completed(wakes.acks);
      writeTraces(traces);
      lock.lock();
    }
    if (direct.entry) {
      lock.unlock();
      answers_.sendDirect(direct);
      lock.lock();
    }
  }
}

void Engine::serveLane(std::unique_lock<std::mutex>& lock, Lane& lane, Clock::time_point now, Wakes& wakes,
                       AnswerPath::Direct& direct) {
  bool reconnect = false;
  if (lane.unreachable) {
    std::vector<EntryPtr> dropped;
    collectExpiredLocked(lane, now, dropped);
    std::set<CallerLane*> callers;
    for (EntryPtr& e : dropped) {
      DVK_TRACE_LATER(0, "Message " << describe(*e) << " dropped: its server was not reachable for "
                                    << settings_.waitPeriod.count() / 1000 << " s");
      // A message that was tried (it waited) was its caller's outstanding one.
      if (e->waited) e->caller->outstanding = false;
      callers.insert(e->caller);
      e->caller = nullptr;
      finishLocked(std::move(e), wakes);
    }
    for (CallerLane* caller : callers) releaseCallerLocked(lane, *caller, false);
    if (lane.empty() || now < lane.retryAt || lane.retrying) return;
    // Back-off over: reconnect, then retry the oldest waiting message.
    reconnect = true;
  }
  if (!reconnect && lane.inFlight >= settings_.inflight) return;
  EntryPtr entry;
  if (!lane.waiting.empty()) {
    entry = std::move(lane.waiting.front());
    lane.waiting.pop_front();
  } else if (!lane.eligible.empty()) {
    CallerLane& caller = *std::get<2>(*lane.eligible.begin());
    caller.outstanding = true;
    entry = takeReadyLocked(lane, caller, caller.ready.begin());
  } else {
    return;
  }
  CallerLane& caller = *entry->caller;
  if (printing_ && (printWhat_.empty() || printWhat_ == entry->msg->moduleName() ||
                    printWhat_ == std::string(entry->msg->moduleName()) + "." + entry->msg->operationName())) {
    DVK_TRACE_LATER(8, "Dispatch " << describe(*entry));
  }
  ++lane.inFlight;
  lane.retrying = reconnect;
  lane.sending.push_back(entry.get());
  // Other callers' calls may take the destination's other slots meanwhile.
  bool wakeAnother = false;
  if (!reconnect) {
    Wakes more;
    rescheduleLocked(lane, more);
    wakeAnother = lane.runQueued;
  }
  lock.unlock();
  if (wakeAnother) workCv_.notify_one();
  ++Dorvek_i::CycleNumber;
  const Outcome outcome = attempt(lane, *entry, reconnect);
  lock.lock();
  --lane.inFlight;
  if (reconnect) lane.retrying = false;
  lane.sending.erase(std::find(lane.sending.begin(), lane.sending.end(), entry.get()));
  now = Clock::now();
  if (outcome == Outcome::Unreachable) {
    if (!entry->waited) {
      // Its wait started when the lane found the server unreachable, if it
      // was already: a message tried late does not wait twice as long.
      entry->waited = true;
      entry->waitSince = lane.unreachable ? std::max(entry->accepted, lane.unreachableSince) : now;
    }
    // Its caller's next calls stay behind it.
    putWaitingLocked(lane, std::move(entry));
    if (!lane.unreachable) {
      lane.unreachable = true;
      lane.unreachableSince = now;
      lane.backoff = settings_.retryFirst;
      lane.retryAt = now + lane.backoff;
      DVK_TRACE_LATER(0, "Server of module " << lane.servant->objectId.in() << " not reachable: its messages wait");
    } else if (reconnect) {
      lane.backoff = std::min(lane.backoff * 2, settings_.retryMax);
      lane.retryAt = now + lane.backoff;
    }
    return;
  }
  if (lane.unreachable) {
    lane.unreachable = false;
    lane.backoff = settings_.retryFirst;
    DVK_TRACE_LATER(0, "Server of module " << lane.servant->objectId.in() << " reachable again");
  }
  entry->caller = nullptr;
  finishLocked(std::move(entry), wakes, &direct);
  releaseCallerLocked(lane, caller, true);
}

// Sends one message to its server. No lock is held.
Engine::Outcome Engine::attempt(Lane& lane, Entry& entry, bool reconnect) {
  KvoDvkModule* servant = lane.servant;
  const CORBA::ULong destination = lane.destination;
  DvkMessage& m = *entry.msg;
  const CORBA::ULong timeoutMs = settings().callTimeoutMs;
  try {
    m.unpack();
    if (reconnect) {
      servant->clearDestination(destination);
      if (servant->connectToServer(destination) == 0) return Outcome::Unreachable;
    }
    KvoProcessIdl_var target = KvoProcessIdl::_duplicate(servant->getDestination(destination));
    if (CORBA::is_nil(target.in()) && !reconnect) {
      if (servant->connectToServer(destination) == 0) return Outcome::Unreachable;
      target = KvoProcessIdl::_duplicate(servant->getDestination(destination));
    }
    if (CORBA::is_nil(target.in())) return Outcome::Unreachable;
    omniORB::setClientCallTimeout(target.in(), timeoutMs);

    CORBA::NVList_var args = CORBA::NVList::_duplicate(m.requestArgs());
    if (CORBA::is_nil(args.in())) orb()->create_list(0, args.out());
    CORBA::NamedValue_var result = CORBA::NamedValue::_duplicate(m.requestResult());
    if (CORBA::is_nil(result.in())) orb()->create_named_value(result.out());
    // A request is sent once: every attempt builds its own.
    CORBA::Request_var request;
    target->_create_request(CORBA::Context::_nil(), m.operationName(), args.in(), result.in(), request.out(), 0);
    request->set_return_type(m.sendingType() == DvkMessage::STATUS_RESULT ? _tc_KvoStatusIdl : CORBA::_tc_void);
    const bool twoWay = m.sendingType() == DvkMessage::STATUS_RESULT ||
                        (m.sendingType() == DvkMessage::NO_RESULT && hasOutValues(args.in()));
    if (twoWay)
      request->invoke();
    else
      request->send_oneway();

    // The ORB reports the failures of a dynamic call here rather than raising them.
    CORBA::Exception* failure = request->env()->exception();
    if (failure) {
      CORBA::SystemException* system = CORBA::SystemException::_downcast(failure);
      if (system && isUnreachable(*system)) {
        DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " did not reach its server: "
                                         << exceptionText(*failure));
        servant->clearDestination(destination);
        return Outcome::Unreachable;
      }
      if (system && mayHaveRun(*system)) {
        DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " may have run, not sent again: "
                                         << exceptionText(*failure));
        servant->clearDestination(destination);
        return Outcome::Done;
      }
      DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: " << exceptionText(*failure));
      return Outcome::Done;
    }
    if (m.callback() && !CORBA::is_nil(m.replyRequest())) {
      try {
        m.callback()(request.in(), m.replyRequest());
      } catch (const CORBA::Exception& e) {
        DVK_TRACE(0, kTraceFile, "Reply callback of " << describe(entry) << " failed: " << exceptionText(e));
      } catch (...) {
        DVK_TRACE(0, kTraceFile, "Reply callback of " << describe(entry) << " failed");
      }
    }
    return Outcome::Done;
  } catch (const CORBA::SystemException& e) {
    if (isUnreachable(e)) {
      DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " did not reach its server: " << exceptionText(e));
      try {
        servant->clearDestination(destination);
      } catch (...) {
      }
      return Outcome::Unreachable;
    }
    if (mayHaveRun(e)) {
      DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " may have run, not sent again: " << exceptionText(e));
      return Outcome::Done;
    }
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: " << exceptionText(e));
  } catch (const CORBA::Exception& e) {
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: " << exceptionText(e));
  } catch (...) {
    // connectToServer lets some failures through: the server is not known now.
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: connecting to its server raised");
    return Outcome::Unreachable;
  }
  return Outcome::Done;
}

}  // namespace dvkq
