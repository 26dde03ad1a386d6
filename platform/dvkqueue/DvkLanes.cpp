// Which call goes next: a destination's caller lanes (one call in flight
// each, the most urgent caller's first, up to KVO_DVK_INFLIGHT at once), the
// destinations that have a call to start or a timer due, and the dispatcher
// threads that serve them, with the watcher that replaces a thread held up by
// a slow party. Apart from the call itself (DvkCall.cpp), so that the order
// rules can be read on their own.
#include "DvkDispatcher.h"

#include <algorithm>

#include "DvkEngineShared.h"

#include "DvkCallers.h"

namespace dvkq {

void Dispatcher::unscheduleLocked(Lane& lane) {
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

EntryPtr Dispatcher::takeReadyLocked(Lane& lane, CallerLane& caller, ReadyMap::iterator it) {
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
void Dispatcher::updateEligibleLocked(Lane& lane, CallerLane& caller) {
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
void Dispatcher::releaseCallerLocked(Lane& lane, CallerLane& caller, bool outstanding) {
  if (outstanding) caller.outstanding = false;
  updateEligibleLocked(lane, caller);
  if (caller.ready.empty() && !caller.outstanding) eraseCallerLane(lane.callers, &caller);
}

// Everything the lane holds, ready and waiting, in acceptance order; the
// caller lanes of calls in flight stay for their senders.
void Dispatcher::takeAllLocked(Lane& lane, std::vector<EntryPtr>& left) {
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

void Dispatcher::rescheduleLocked(Lane& lane, Wakes& wakes) {
  unscheduleLocked(lane);
  if (lane.empty()) {
    // Nothing waits: the next message tries the server at once.
    if (lane.inFlight == 0) {
      lane.unreachable = false;
      lane.backoff = settings_.retryFirst;
    }
    return;
  }
  // A call checks the server: the lane goes on once the check is done.
  if (lane.checking) return;
  // One attempt at a time on an unreachable server; the timer also drops what expires.
  bool timer = lane.unreachable;
  if (lane.unreachable) {
    if (lane.retrying) return;
  } else {
    if (lane.inFlight >= settings_.inflight) return;
    auto due = dueWaitingLocked(lane, Clock::now());
    if (due != lane.waiting.end()) {
      lane.runKey = RunKey((*due)->priority, (*due)->order, &lane);
    } else if (!lane.eligible.empty()) {
      lane.runKey = RunKey(std::get<0>(*lane.eligible.begin()), std::get<1>(*lane.eligible.begin()), &lane);
    } else if (!lane.waiting.empty()) {
      timer = true;  // only messages put off until later: tried again when due
    } else {
      return;  // every caller with calls has one in flight
    }
    if (!timer) {
      runnable_.insert(lane.runKey);
      lane.runQueued = true;
    }
  }
  if (timer) {
    lane.timerAt = nextWakeLocked(lane);
    timers_.emplace(lane.timerAt, &lane);
    lane.timerQueued = true;
    if (timerWaiting_) {
      // The dispatcher that waits for timers keeps this one too.
      if (lane.timerAt < timerWaitUntil_) workCv_.notify_all();
      return;
    }
  }
  wakes.dispatcher = true;
}

void Dispatcher::dispatcherLoop(PartyPool::Worker& self) {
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
    } else if (!timers_.empty() && !timerWaiting_) {
      // One dispatcher waits for the next timer as well as for work, the
      // others for work only: a backlog that expires message by message
      // wakes one thread, not all.
      timerWaiting_ = true;
      timerWaitUntil_ = timers_.begin()->first;  // the entry may go while we wait
      workCv_.wait_until(lock, timerWaitUntil_);
      timerWaiting_ = false;
      continue;
    } else if (pool_.spareLocked()) {
      // More dispatchers than the servers had calls for lately: this one
      // ends, uncounted at once so that the others see it gone; or it waits
      // for work a while and asks again.
      if (pool_.leaveLocked(self)) break;
      workCv_.wait_until(lock, now + pool_.lingerLocked());
      continue;
    } else {
      if (!trimIfDueLocked(lock)) workCv_.wait(lock);
      continue;
    }
    Wakes wakes;
    AnswerPath::Direct direct;
    serveLane(lock, *lane, now, wakes, direct, self);
    idleCv_.notify_all();
    rescheduleLocked(*lane, wakes);
    // This thread looks for work again at once: another dispatcher is woken
    // only when there is more than it takes next.
    if (wakes.dispatcher) {
      size_t work = runnable_.size();
      const Clock::time_point after = Clock::now();
      for (auto it = timers_.begin(); it != timers_.end() && it->first <= after && work < 2; ++it) ++work;
      wakes.dispatcher = work > 1;
    }
    TraceLog::Traces traces = TraceLog::take();
    if (wakes.dispatcher || !traces.empty() || !wakes.acks.empty() || !wakes.pending.empty()) {
      lock.unlock();
      wake(wakes);
      answers_.report(wakes.acks, wakes.pending);
      writeTraces(traces);
      lock.lock();
    }
    if (direct.entry) {
      // The caller may hang: this thread then no longer counts, another takes its place.
      pool_.beginCallLocked(self, direct.lane, kCaller, false);
      const bool unwatched = timersUnwatchedLocked();
      lock.unlock();
      if (unwatched) workCv_.notify_one();
      answers_.sendDirect(direct);
      lock.lock();
      pool_.endCallLocked(self);
    }
  }
}

void Dispatcher::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  pool_.watchLocked(
      lock, [this] { return stopping_ && pool_.aliveLocked() == 0; },
      [this](const std::vector<std::pair<const void*, int>>& slow) {
        for (const auto& party : slow) {
          if (party.second == kServer) {
            static_cast<Lane*>(const_cast<void*>(party.first))->slow = true;
          } else {
            answers_.markSlow(party.first);  // the answer path's lock comes after the dispatcher's
          }
        }
      },
      [this] {
        // Every call a destination could start now: its free slots, as far
        // as its callers have calls to give (not those put off until later).
        size_t due = 0;
        const Clock::time_point now = Clock::now();
        for (const RunKey& key : runnable_) {
          const Lane& lane = *std::get<2>(key);
          const size_t free = settings_.inflight > lane.inFlight ? settings_.inflight - lane.inFlight : 0;
          const size_t waiting = std::count_if(lane.waiting.begin(), lane.waiting.end(),
                                               [&](const EntryPtr& e) { return e->retryAt() <= now; });
          due += std::min(free, waiting + lane.eligible.size());
        }
        for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) ++due;
        return static_cast<unsigned>(std::min<size_t>(due, PartyPool::kMaxAvailable));
      });
}

}  // namespace dvkq
