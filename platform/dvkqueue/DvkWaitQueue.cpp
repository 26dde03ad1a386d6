// Waiting for a server: the wait queue of a destination (messages that did
// not reach their server, oldest first), how long a message may wait, when
// its lane is due again, and what expires, answered with its preset. A
// destination that is unreachable waits as a whole, with one back-off; a call
// its server put off ("later") waits with a back-off of its own.
#include "DvkDispatcher.h"

#include <algorithm>
#include <set>

#include "DvkEngineShared.h"

namespace dvkq {

// A message waits for its server from its first failed attempt, or from the
// moment its lane found the server unreachable when it came later or was not
// tried yet: at most the wait period from then.
Clock::time_point Dispatcher::expiresAtLocked(const Lane& lane, const Entry& entry) const {
  const Clock::time_point since = entry.waited ? entry.waitSince : std::max(entry.accepted, lane.unreachableSince);
  return since + settings_.waitPeriod;
}

// A message that did not reach its server starts waiting now, or when its
// lane found the server unreachable, if it was already: a message tried late
// does not wait twice as long, nor longer than its caller's next messages.
void Dispatcher::startWaitLocked(const Lane& lane, Entry& entry, Clock::time_point now) {
  if (entry.waited) return;
  entry.waited = true;
  entry.waitSince = lane.unreachable ? std::max(entry.accepted, lane.unreachableSince) : now;
}

// Waiting messages keep their acceptance order: they go out first, oldest
// first, once the server answers again.
void Dispatcher::putWaitingLocked(Lane& lane, EntryPtr entry) {
  auto at = std::upper_bound(lane.waiting.begin(), lane.waiting.end(), entry->order,
                             [](uint64_t order, const EntryPtr& e) { return order < e->order; });
  lane.waiting.insert(at, std::move(entry));
}

std::deque<EntryPtr>::iterator Dispatcher::dueWaitingLocked(Lane& lane, Clock::time_point now) {
  return std::find_if(lane.waiting.begin(), lane.waiting.end(), [&](const EntryPtr& e) { return e->retryAt() <= now; });
}

Clock::time_point Dispatcher::nextWakeLocked(const Lane& lane) const {
  if (!lane.unreachable) {
    // Messages put off by a server that answers: the first to try again, or
    // the first whose wait is over.
    Clock::time_point wake = Clock::time_point::max();
    for (const EntryPtr& e : lane.waiting) wake = std::min({wake, e->retryAt(), expiresAtLocked(lane, *e)});
    return wake;
  }
  Clock::time_point wake = lane.retryAt;
  for (const EntryPtr& e : lane.waiting) wake = std::min(wake, expiresAtLocked(lane, *e));
  if (!lane.byOrder.empty()) {
    const auto& oldest = *lane.byOrder.begin();
    const CallerLane& caller = *oldest.second.second;
    wake = std::min(wake, expiresAtLocked(lane, *caller.ready.at(std::make_pair(oldest.second.first, oldest.first))));
  }
  return wake;
}

// The waiting messages whose wait is over; each was its caller's outstanding one.
void Dispatcher::takeExpiredWaitingLocked(Lane& lane, Clock::time_point now, std::vector<EntryPtr>& dropped) {
  for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {  // the few that were tried
    if (expiresAtLocked(lane, **it) <= now) {
      (*it)->caller->outstanding = false;
      dropped.push_back(std::move(*it));
      it = lane.waiting.erase(it);
    } else {
      ++it;
    }
  }
}

// Oldest first, in acceptance order, so that a caller's answers keep theirs.
bool Dispatcher::collectExpiredLocked(Lane& lane, Clock::time_point now, std::vector<EntryPtr>& dropped,
                                      size_t limit) {
  const size_t first = dropped.size();
  takeExpiredWaitingLocked(lane, now, dropped);
  bool more = false;
  while (!lane.byOrder.empty()) {
    const auto oldest = *lane.byOrder.begin();
    CallerLane& caller = *oldest.second.second;
    auto it = caller.ready.find(std::make_pair(oldest.second.first, oldest.first));
    if (expiresAtLocked(lane, *it->second) > now) break;
    if (dropped.size() - first >= limit) {
      more = true;
      break;
    }
    dropped.push_back(takeReadyLocked(lane, caller, it));
  }
  std::sort(dropped.begin() + first, dropped.end(),
            [](const EntryPtr& a, const EntryPtr& b) { return a->order < b->order; });
  return more;
}

// Expired messages are answered with their preset, each with its trace; their
// callers' next calls may go.
void Dispatcher::finishDroppedLocked(Lane& lane, std::vector<EntryPtr>& dropped, const char* why, Wakes& wakes) {
  std::set<CallerLane*> callers;
  for (EntryPtr& e : dropped) {
    DVK_TRACE_LATER(0, "Message " << describe(*e) << " dropped: its server " << why << " for "
                                  << settings_.waitPeriod.count() / 1000 << " s");
    callers.insert(e->caller);
    e->caller = nullptr;
    finishLocked(std::move(e), wakes);
  }
  for (CallerLane* caller : callers) releaseCallerLocked(lane, *caller, false);
}

}  // namespace dvkq
