// The dispatcher: destinations and their caller lanes, priorities, calls in
// flight, the wait queue and expiry, the dispatcher pool.
#include "DvkDispatcher.h"

#include <dlfcn.h>
#include <malloc.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/internal/orbParameters.h>

#include <algorithm>
#include <set>

#include "DvkEngineShared.h"

#include "Dorvek_i.h"
#include "DvkCallers.h"

namespace dvkq {
namespace {

const CORBA::ULong kLocalDestination = 0;
// Messages accepted before the freed memory is given back once the queue is idle.
const uint64_t kTrimAfter = 10000;
// Expired messages dropped under one hold of the lock: front calls wait for it.
const size_t kDropBatch = 256;
// Attempts of a call that its server refuses while it answers other calls.
const unsigned kMaxRefusals = 3;

// Threads that call out besides the two pools: the standby's copy sender,
// and the few front calls that attach or bind the standby.
const unsigned kOtherCallers = 8;

// The ORB opens at most maxGIOPConnectionPerServer connections to one server
// address (default 5), one call at a time on each (oneCallPerConnection), and
// a call that finds none free waits, then times out unsent (TIMEOUT, completed
// NO). Several modules may share a server process and several reply objects
// a caller process: a limit per address would let one of them hold the
// connections the others need. So the limit is the most calls the engine
// makes at once, every pool thread in a call, lost ones included; a higher
// value given to the ORB (ORBmaxGIOPConnectionPerServer) stays. Read when the
// ORB first meets an address. Returns the limit in force.
unsigned allowConnections() {
  const unsigned most = 2 * PartyPool::kMaxThreads + kOtherCallers;
  if (omni::orbParameters::maxGIOPConnectionPerServer < most) omni::orbParameters::maxGIOPConnectionPerServer = most;
  return omni::orbParameters::maxGIOPConnectionPerServer;
}

// Freed memory goes back to the system: jemalloc's arenas are purged when
// the process runs on it, glibc's heap is trimmed otherwise.
void giveMemoryBack() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  static const Mallctl mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl)
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  else
    malloc_trim(0);
}

// ARG_INOUT is ARG_IN | ARG_OUT: modes are compared, never masked.
bool hasOutValues(CORBA::NVList_ptr list) {
  if (CORBA::is_nil(list)) return false;
  for (CORBA::ULong i = 0; i < list->count(); ++i) {
    const CORBA::Flags mode = list->item(i)->flags() & (CORBA::ARG_IN | CORBA::ARG_OUT | CORBA::ARG_INOUT);
    if (mode == CORBA::ARG_OUT || mode == CORBA::ARG_INOUT) return true;
  }
  return false;
}

}  // namespace

void Dispatcher::connectReplicator(std::function<void(const std::vector<uint64_t>&)> completed,
                                   std::function<void()> copyLoop) {
  answers_.setCompleted(std::move(completed));
  copyLoop_ = std::move(copyLoop);
}

void Dispatcher::configure(CORBA::ULong waitPeriodSeconds) {
  std::lock_guard<std::mutex> guard(mu_);
  settings_ = Settings::fromEnvironment();
  settings_.waitPeriod = std::chrono::seconds(waitPeriodSeconds);
  configured_ = true;
  applySettingsLocked();
  DVK_TRACE_LATER(0, "Calls to one server address: up to " << allowConnections()
                                                             << " connections (ORBmaxGIOPConnectionPerServer)");
}

// What the settings change outside settings_.
void Dispatcher::applySettingsLocked() {
  allowConnections();
  answers_.configure(settings_);
  pool_.configureLocked(settings_.dispatchers, settings_.slowAfter);
  packAfter_ = settings_.packAfter;
}

Settings Dispatcher::settings() const {
  std::lock_guard<std::mutex> guard(mu_);
  return settings_;
}

void Dispatcher::setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> guard(mu_);
  settings_ = settings;
  configured_ = true;
  applySettingsLocked();
}

bool Dispatcher::running() const {
  std::lock_guard<std::mutex> guard(mu_);
  return running_;
}

// ---------------------------------------------------------------------------
// Accepting messages

void Dispatcher::accept(EntryPtr entry, Wakes& wakes) {
  std::lock_guard<std::mutex> guard(mu_);
  acceptLocked(std::move(entry), wakes);
}

void Dispatcher::accept(std::vector<EntryPtr> entries, Wakes& wakes) {
  std::lock_guard<std::mutex> guard(mu_);
  for (EntryPtr& entry : entries) acceptLocked(std::move(entry), wakes);
}

bool Dispatcher::hold(EntryPtr entry) {
  std::lock_guard<std::mutex> guard(mu_);
  if (entry->copy != 0 && heldByCopy_.count(entry->copy) != 0) return false;  // freed here: makes no call
  holdLocked(std::move(entry));
  return true;
}

// ---------------------------------------------------------------------------
// Lanes and the dispatcher pool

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

// A message waits for its server from its first failed attempt, or from the
// moment its lane found the server unreachable when it came later or was not
// tried yet: at most the wait period from then.
Clock::time_point Dispatcher::expiresAtLocked(const Lane& lane, const Entry& entry) const {
  const Clock::time_point since = entry.waited ? entry.waitSince : std::max(entry.accepted, lane.unreachableSince);
  return since + settings_.waitPeriod;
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

// Waiting messages keep their acceptance order: they go out first, oldest
// first, once the server answers again.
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
      lock.unlock();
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

void Dispatcher::serveLane(std::unique_lock<std::mutex>& lock, Lane& lane, Clock::time_point now, Wakes& wakes,
                           AnswerPath::Direct& direct, PartyPool::Worker& self) {
  bool reconnect = false;
  if (lane.unreachable) {
    // In batches: the lock is released between them for the front calls.
    std::vector<EntryPtr> dropped;
    const bool more = collectExpiredLocked(lane, now, dropped, kDropBatch);
    finishDroppedLocked(lane, dropped, "was not reachable", wakes);
    if (more) return;  // the lane's timer is due again at once
    if (lane.empty() || now < lane.retryAt || lane.retrying) return;
    // Back-off over: reconnect, then retry the oldest waiting message.
    reconnect = true;
  } else if (!lane.waiting.empty()) {
    std::vector<EntryPtr> dropped;
    takeExpiredWaitingLocked(lane, now, dropped);
    finishDroppedLocked(lane, dropped, "put it off", wakes);
  }
  if (!reconnect && lane.inFlight >= settings_.inflight) return;
  EntryPtr entry;
  // A waiting message goes first, oldest first; one that its server put off
  // waits its turn, while the other callers' calls go on.
  auto waiting = reconnect ? lane.waiting.begin() : dueWaitingLocked(lane, now);
  if (waiting != lane.waiting.end()) {
    entry = std::move(*waiting);
    lane.waiting.erase(waiting);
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
  // A server known to be slow has this thread counted as lost at once.
  pool_.beginCallLocked(self, &lane, kServer, lane.slow);
  const bool probe = !lane.unreachable;
  lock.unlock();
  if (wakeAnother) workCv_.notify_one();
  ++Dorvek_i::CycleNumber;
  const Clock::time_point started = Clock::now();
  bool later = false;
  Outcome outcome = attempt(lane, *entry, reconnect, probe, later);
  lock.lock();
  lane.slow = pool_.endCallLocked(self);
  --lane.inFlight;
  if (reconnect) lane.retrying = false;
  lane.sending.erase(std::find(lane.sending.begin(), lane.sending.end(), entry.get()));
  now = Clock::now();
  if (outcome == Outcome::Reached) lane.lastReply = now;
  // A call that does not reach a server that answers other calls meanwhile
  // is this call's problem, not the server's.
  if (outcome == Outcome::Unreachable && !reconnect && lane.lastReply > started)
    outcome = later ? Outcome::Later : Outcome::Refused;
  if (outcome == Outcome::Later) {
    // The server asked for later: the call waits with back-off, like one for
    // an unreachable server, within the wait period, and its caller's next
    // calls stay behind it; the server's other callers go on.
    if (!entry->waited) {
      entry->waited = true;
      entry->waitSince = now;
    }
    std::chrono::milliseconds backoff = settings_.retryFirst;
    for (unsigned k = 0; k < entry->putOffs && backoff < settings_.retryMax; ++k) backoff *= 2;
    backoff = std::min(backoff, settings_.retryMax);
    if (backoff < settings_.retryMax) ++entry->putOffs;
    const auto retryAfter = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry->waitSince) + backoff;
    entry->retryAfterMs = static_cast<uint32_t>(std::min<long long>(retryAfter.count(), UINT32_MAX));
    putWaitingLocked(lane, std::move(entry));
    return;
  }
  if (outcome == Outcome::Refused) {
    if (++entry->refusals < kMaxRefusals) {
      // Tried again first; its caller's next calls stay behind it.
      putWaitingLocked(lane, std::move(entry));
      return;
    }
    DVK_TRACE_LATER(0, "Call " << describe(*entry) << " refused " << kMaxRefusals
                               << " times while its server answers: answered with its preset");
    entry->caller = nullptr;
    finishLocked(std::move(entry), wakes);
    releaseCallerLocked(lane, caller, true);
    return;
  }
  if (outcome == Outcome::Unreachable) {
    // The destination's back-off decides now.
    entry->retryAfterMs = 0;
    entry->putOffs = 0;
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
  // Only an answer of the server shows that it is back: a call that may
  // have run or failed otherwise does not.
  if (lane.unreachable && outcome == Outcome::Reached) {
    lane.unreachable = false;
    lane.backoff = settings_.retryFirst;
    DVK_TRACE_LATER(0, "Server of module " << lane.servant->objectId.in() << " reachable again");
  } else if (lane.unreachable && reconnect) {
    lane.backoff = std::min(lane.backoff * 2, settings_.retryMax);
    lane.retryAt = now + lane.backoff;
  }
  entry->caller = nullptr;
  finishLocked(std::move(entry), wakes, &direct);
  releaseCallerLocked(lane, caller, true);
}

// Sends one message to its server. No lock is held.
namespace {

// The server is there although the call did not reach it: its ORB refused
// this call (too big, say), or the connection broke before it went out.
bool serverAnswers(CORBA::Object_ptr target) {
  try {
    return !target->_non_existent();
  } catch (...) {
    return false;
  }
}

}  // namespace

Dispatcher::Outcome Dispatcher::attempt(Lane& lane, Entry& entry, bool reconnect, bool probe, bool& later) {
  KvoDvkModule* servant = lane.servant;
  const CORBA::ULong destination = lane.destination;
  DvkMessage& m = *entry.msg;
  const CORBA::ULong timeoutMs = settings().callTimeoutMs;
  KvoProcessIdl_var target;
  // A call that did not reach its server: the server may still answer others.
  auto notReached = [&](const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " did not reach its server: " << exceptionText(e));
    later = saysLater(e);
    if (probe && !CORBA::is_nil(target.in()) && serverAnswers(target.in()))
      return later ? Outcome::Later : Outcome::Refused;
    try {
      servant->clearDestination(destination);
    } catch (...) {
    }
    return Outcome::Unreachable;
  };
  try {
    m.unpack();
    if (reconnect) {
      servant->clearDestination(destination);
      if (servant->connectToServer(destination) == 0) return Outcome::Unreachable;
    }
    target = KvoProcessIdl::_duplicate(servant->getDestination(destination));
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
                        (m.sendingType() == DvkMessage::NO_RESULT && (!m.targetOneway() || hasOutValues(args.in())));
    if (twoWay)
      request->invoke();
    else
      request->send_oneway();

    // The ORB reports the failures of a dynamic call here rather than raising them.
    CORBA::Exception* failure = request->env()->exception();
    if (failure) {
      CORBA::SystemException* system = CORBA::SystemException::_downcast(failure);
      if (system && isUnreachable(*system)) return notReached(*system);
      if (system && refusedForItself(*system)) {
        DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " refused: " << exceptionText(*failure));
        return Outcome::Refused;
      }
      if (system && mayHaveRun(*system)) {
        DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " may have run, not sent again: "
                                         << exceptionText(*failure));
        servant->clearDestination(destination);
        return Outcome::MayHaveRun;
      }
      DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: " << exceptionText(*failure));
      return Outcome::Failed;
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
    return Outcome::Reached;
  } catch (const CORBA::SystemException& e) {
    if (isUnreachable(e)) return notReached(e);
    if (refusedForItself(e)) {
      DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " refused: " << exceptionText(e));
      return Outcome::Refused;
    }
    if (mayHaveRun(e)) {
      DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " may have run, not sent again: " << exceptionText(e));
      return Outcome::MayHaveRun;
    }
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: " << exceptionText(e));
  } catch (const CORBA::Exception& e) {
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: " << exceptionText(e));
  } catch (...) {
    // connectToServer lets some failures through: the server is not known now.
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " failed: connecting to its server raised");
    return Outcome::Unreachable;
  }
  return Outcome::Failed;
}

void Dispatcher::holdLocked(EntryPtr entry) {
  const uint64_t copy = entry->copy;
  held_.push_back(std::move(entry));
  if (copy != 0) heldByCopy_[copy] = std::prev(held_.end());
}

void Dispatcher::acceptLocked(EntryPtr entry, Wakes& wakes) {
  if (!running_) {
    holdLocked(std::move(entry));
    return;
  }
  KvoDvkModule* servant = entry->msg->servant();
  if (!servant) {
    DVK_TRACE_LATER(0, "Message " << describe(*entry) << " has no module: not sent");
    finishLocked(std::move(entry), wakes);
    return;
  }
  std::unique_ptr<Lane>& slot = lanes_[std::make_pair(servant, kLocalDestination)];
  if (!slot) {
    slot.reset(new Lane);
    slot->servant = servant;
    slot->destination = kLocalDestination;
    slot->backoff = settings_.retryFirst;
  }
  Lane& lane = *slot;
  entry->order = nextOrder_++;
  entry->accepted = std::max(entry->accepted, lane.lastAccepted);
  lane.lastAccepted = entry->accepted;
  ++acceptedSinceTrim_;
  CallerLane& caller = callerLaneFor(lane.callers, entry->msg->caller());
  entry->caller = &caller;
  // One reference per caller: each front call brought its own.
  if (entry->msg->packed()) entry->msg->setCaller(caller.caller.in());
  lane.byOrder.emplace(entry->order, std::make_pair(entry->priority, &caller));
  const auto key = std::make_pair(entry->priority, entry->order);
  caller.ready.emplace(key, std::move(entry));
  ++lane.readyCount;
  readyTotal_.fetch_add(1, std::memory_order_relaxed);
  updateEligibleLocked(lane, caller);
  // A lane that waits for its server keeps its timer: the new message expires last.
  if (lane.unreachable && lane.size() > 1) return;
  rescheduleLocked(lane, wakes);
}

// The message is done (sent, failed or dropped): its answer goes to the
// caller; its copy is acknowledged once that answer has left, at once when
// it has none.
void Dispatcher::finishLocked(EntryPtr entry, Wakes& wakes, AnswerPath::Direct* direct) {
  answers_.post(std::move(entry), direct, wakes.acks, wakes.pending);
}

void Dispatcher::wake(const Wakes& wakes) {
  if (wakes.dispatcher) workCv_.notify_one();
}

// After a backlog the allocator keeps the memory the messages used: a
// process that queued for an unreachable server would stay at its peak size.
// Once nothing is left to send or answer, that memory goes back to the system.
bool Dispatcher::trimIfDueLocked(std::unique_lock<std::mutex>& lock) {
  if (acceptedSinceTrim_ < kTrimAfter || !runnable_.empty() || !timers_.empty() || !held_.empty()) return false;
  for (const auto& item : lanes_)
    if (item.second->inFlight > 0 || !item.second->empty()) return false;
  if (!answers_.idle()) return false;
  acceptedSinceTrim_ = 0;
  lock.unlock();
  giveMemoryBack();
  lock.lock();
  return true;
}

// ---------------------------------------------------------------------------
// Start and stop

void Dispatcher::spawnLocked(std::vector<Worker>& pool, std::function<void()> body) {
  Worker worker;
  worker.state = std::make_shared<WorkerState>();
  std::shared_ptr<WorkerState> state = worker.state;
  worker.thread = std::thread([this, body, state] {
    body();
    std::lock_guard<std::mutex> guard(mu_);
    state->finished = true;
    if (state->detached) --leftBehind_;
    exitCv_.notify_all();
  });
  pool.push_back(std::move(worker));
}

bool Dispatcher::spawnDispatcherLocked() {
  if (stopping_ || !running_) return false;
  pool_.spawnLocked(mu_, exitCv_, [this](PartyPool::Worker& self) { dispatcherLoop(self); });
  return true;
}

void Dispatcher::start(const std::function<bool(uint64_t)>& ownCopy, std::vector<uint64_t>& acks, bool withCopier) {
  std::lock_guard<std::mutex> guard(mu_);
  if (running_) return;
  if (leftBehind_ > 0 || pool_.leftBehindLocked() > 0 || answers_.leftBehind() > 0) {
    // stop() left a thread behind in a call that does not end: do not start a second set.
    DVK_TRACE_LATER(0, "Dispatcher not started: the threads of the last stop have not ended");
    return;
  }
  if (!configured_) {
    settings_ = Settings::fromEnvironment();
    configured_ = true;
    applySettingsLocked();
  }
  running_ = true;
  stopped_ = false;
  stopping_ = false;
  // What was held goes out in the order it arrived; standby copy numbers
  // meant nothing to this instance's own standby. A copy that this instance
  // sent itself (its standby attached before the start) keeps its number:
  // its completion is acknowledged, else the standby would replay it.
  const size_t count = held_.size();
  std::list<EntryPtr> held;
  held.swap(held_);
  heldByCopy_.clear();
  Wakes none;  // the threads start below and look for work before they wait
  size_t answersOnly = 0;
  for (EntryPtr& e : held) {
    if (!ownCopy(e->copy)) e->copy = 0;
    if (e->answerOnly) {
      // The online instance ran the call and computed its answer: the answer
      // goes out, the call does not run again. Posted before any call runs,
      // it keeps its place among its caller's answers.
      ++answersOnly;
      finishLocked(std::move(e), none);
      continue;
    }
    acceptLocked(std::move(e), none);
  }
  acks = std::move(none.acks);
  pool_.setSpawner([this] { return spawnDispatcherLocked(); });
  pool_.fillLocked();
  watcher_ = std::thread([this] { watch(); });
  answers_.setIdleHook([this] {
    std::unique_lock<std::mutex> lock(mu_);
    trimIfDueLocked(lock);
  });
  answers_.start();
  answering_ = true;
  if (withCopier && copiers_.empty()) spawnLocked(copiers_, copyLoop_);
  DVK_TRACE_LATER(0, "Dispatcher started with " << count << " held message(s)"
                        << (answersOnly ? ", " + std::to_string(answersOnly) + " of them answered without running again"
                                        : std::string()));
}

void Dispatcher::startCopier() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!stopped_ && copiers_.empty()) spawnLocked(copiers_, copyLoop_);
}

void Dispatcher::joinPool(std::vector<Worker>& pool, Clock::time_point deadline, const char* what) {
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> lock(mu_);
    exitCv_.wait_until(lock, deadline, [&] {
      return std::all_of(pool.begin(), pool.end(), [](const Worker& w) { return w.state->finished; });
    });
    for (Worker& w : pool) {
      if (w.state->finished) {
        finished.push_back(std::move(w.thread));
      } else {
        // Still inside a call that outlived its time-out: it ends on its own.
        DVK_TRACE_LATER(0, "A " << what << " thread is still in a call at stop: left to end on its own");
        w.state->detached = true;
        ++leftBehind_;
        w.thread.detach();
      }
    }
    pool.clear();
  }
  for (std::thread& t : finished) t.join();
}

bool Dispatcher::beginStop(std::chrono::milliseconds& grace) {
  std::lock_guard<std::mutex> guard(mu_);
  if (stopped_ && !running_ && pool_.aliveLocked() == 0 && !watcher_.joinable() && !answering_ && copiers_.empty())
    return false;
  stopped_ = true;
  stopping_ = true;
  grace = std::chrono::milliseconds(settings_.callTimeoutMs) + std::chrono::seconds(2);
  workCv_.notify_all();
  return true;
}

void Dispatcher::finishStop(std::chrono::milliseconds grace, const std::function<bool(uint64_t)>& standbyHolds) {
  // A call in flight ends within its time-out: wait that long, not forever.
  {
    std::vector<const char*> left;
    std::vector<std::thread> finished;
    std::thread watcher;
    {
      std::unique_lock<std::mutex> lock(mu_);
      finished = pool_.joinLocked(lock, exitCv_, Clock::now() + grace, left);
      for (const char* what : left)
        DVK_TRACE_LATER(0, "A " << what << " thread is still in a call at stop: left to end on its own");
      pool_.wakeWatcher();
      watcher.swap(watcher_);
    }
    for (std::thread& t : finished) t.join();
    if (watcher.joinable()) {
      if (left.empty())
        watcher.join();
      else
        watcher.detach();  // it ends with the threads left behind
    }
  }
  joinPool(copiers_, Clock::now() + grace, "standby copy");

  // What was never sent is answered with its preset, so that its caller
  // hears of it; a call whose copy the attached standby holds is its to run.
  Wakes wakes;
  std::vector<EntryPtr> unanswered;
  {
    std::vector<EntryPtr> left;
    std::lock_guard<std::mutex> guard(mu_);
    running_ = false;
    for (auto& item : lanes_) {
      Lane& lane = *item.second;
      unscheduleLocked(lane);
      takeAllLocked(lane, left);
      lane.unreachable = false;
    }
    const size_t fromLanes = left.size();
    for (EntryPtr& e : held_) left.push_back(std::move(e));
    held_.clear();
    heldByCopy_.clear();
    for (size_t i = 0; i < left.size(); ++i) {
      EntryPtr& e = left[i];
      // A held message with a copy number is the peer instance's call (or
      // one whose copy the standby took before this instance started); one
      // of this instance's own copies is the standby's while it is attached.
      if (e->copy != 0 && (i >= fromLanes || standbyHolds(e->copy))) {
        DVK_TRACE_LATER(0, "Message " << describe(*e) << " not sent: the queue stopped; left to the peer instance");
        e->copy = 0;
        unanswered.push_back(std::move(e));
      } else if (e->msg->hasAnswer() && !CORBA::is_nil(e->msg->caller())) {
        DVK_TRACE_LATER(0, "Message " << describe(*e) << " not sent: the queue stopped; answered with its preset");
        e->caller = nullptr;
        finishLocked(std::move(e), wakes);
      } else {
        DVK_TRACE_LATER(0, "Message " << describe(*e) << " not sent: the queue stopped");
        e->caller = nullptr;
        unanswered.push_back(std::move(e));
      }
    }
    // Lanes of busy servants stay: forgetModule waits on them.
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (it->second->inFlight > 0)
        ++it;
      else
        it = lanes_.erase(it);
    }
    runnable_.clear();
    timers_.clear();
  }
  unanswered.clear();
  answers_.report(wakes.acks, wakes.pending);
  // No answer comes after the dispatchers: let the queued ones go out, for a while.
  answers_.stop(Clock::now() + grace);
  std::vector<EntryPtr> left;
  answers_.takeLeft(left);
  {
    std::lock_guard<std::mutex> guard(mu_);
    answering_ = false;
    for (EntryPtr& e : left) DVK_TRACE_LATER(0, "Answer of " << describe(*e) << " not delivered: the queue stopped");
  }
}

// ---------------------------------------------------------------------------
// Held messages, standby side

void Dispatcher::releaseHeld(const ULongLongList& copies) {
  std::vector<EntryPtr> done;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (CORBA::ULong i = 0; i < copies.length(); ++i) {
      auto it = heldByCopy_.find(copies[i]);
      if (it == heldByCopy_.end()) continue;
      done.push_back(std::move(*it->second));
      held_.erase(it->second);
      heldByCopy_.erase(it);
    }
  }
}

bool Dispatcher::forgetHeldExcept(const ULongLongList& copies, uint64_t from, std::vector<uint64_t>& missing) {
  std::vector<EntryPtr> forgotten;
  std::lock_guard<std::mutex> guard(mu_);
  if (running_) return false;
  std::set<uint64_t> keep;
  for (CORBA::ULong i = 0; i < copies.length(); ++i) keep.insert(copies[i]);
  for (auto it = held_.begin(); it != held_.end();) {
    const uint64_t copy = (*it)->copy;
    if (copy != 0 && copy < from && keep.count(copy) == 0) {
      heldByCopy_.erase(copy);
      forgotten.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  // Copies that never arrived, or that a restarted standby never had.
  for (uint64_t copy : keep)
    if (heldByCopy_.count(copy) == 0) missing.push_back(copy);
  return true;
}

// ---------------------------------------------------------------------------

void Dispatcher::forgetModule(KvoDvkModule* servant, std::vector<EntryPtr>& left) {
  std::unique_lock<std::mutex> lock(mu_);
  idleCv_.wait(lock, [&] {
    for (auto& item : lanes_)
      if (item.first.first == servant && item.second->inFlight > 0) return false;
    return true;
  });
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (it->first.first != servant) {
      ++it;
      continue;
    }
    Lane& lane = *it->second;
    unscheduleLocked(lane);
    takeAllLocked(lane, left);
    it = lanes_.erase(it);
  }
  for (auto it = held_.begin(); it != held_.end();) {
    if ((*it)->msg->servant() == servant) {
      if ((*it)->copy != 0) heldByCopy_.erase((*it)->copy);
      left.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void Dispatcher::setPrinting(bool on, const std::string& what) {
  std::lock_guard<std::mutex> guard(mu_);
  printing_ = on;
  printWhat_ = (what == "all" || what == "*") ? std::string() : what;
}

DvkListLengthList* Dispatcher::dump(bool withContents, const std::vector<const Entry*>& copies,
                                   const std::function<void(DvkListLength&)>& peer) {
  DvkListLengthList_var lists = new DvkListLengthList;
  std::lock_guard<std::mutex> guard(mu_);
  // Every accepted message that is not done is in exactly one list. Counted,
  // not collected: front calls wait for this lock.
  struct Queue {
    const char* name;
    size_t count = 0;
    std::vector<std::string> texts;
    // False once the list has every text it shows.
    bool text(const Entry& e) {
      if (texts.size() >= kDumpTexts) return false;
      texts.push_back(describe(e));
      return true;
    }
  };
  Queue ready{"ready", 0, {}}, wait{"wait", 0, {}}, sending{"sending", 0, {}}, held{"held", 0, {}},
      copied{"copies", 0, {}}, answers{"answers", 0, {}};
  for (auto& item : lanes_) {
    const Lane& lane = *item.second;
    ready.count += lane.readyCount;
    wait.count += lane.waiting.size();
    sending.count += lane.sending.size();
    if (!withContents) continue;
    for (auto& caller : lane.callers)
      for (auto& r : caller.second.ready)
        if (!ready.text(*r.second)) break;
    for (auto& e : lane.waiting)
      if (!wait.text(*e)) break;
    for (const Entry* e : lane.sending)
      if (!sending.text(*e)) break;
  }
  held.count = held_.size();
  copied.count = copies.size();
  if (withContents) {
    for (auto& e : held_)
      if (!held.text(*e)) break;
    for (const Entry* e : copies)
      if (!copied.text(*e)) break;
  }
  answers.texts = answers_.describeQueued(withContents, answers.count);
  Queue* queues[] = {&ready, &wait, &sending, &held, &copied, &answers};
  lists->length(static_cast<CORBA::ULong>(sizeof(queues) / sizeof(queues[0]) + 1));
  CORBA::ULong i = 0;
  for (Queue* queue : queues) {
    DvkListLength& out = lists[i++];
    out.listName = queue->name;
    out.listLength = static_cast<CORBA::Long>(queue->count);
    if (withContents) dumpContents(out, queue->texts, queue->count);
  }
  // The standby instance that receives the copies, when one is attached.
  peer(lists[i]);
  return lists._retn();
}

// ---------------------------------------------------------------------------
// Answers of held copies, standby side

Dispatcher::HeldAnswer Dispatcher::holdAnswer(uint64_t copy, const CORBA::AnySeq& values) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = heldByCopy_.find(copy);
  if (it == heldByCopy_.end()) return HeldAnswer::Unknown;
  Entry& entry = **it->second;
  DvkMessage& message = *entry.msg;
  // The front of this instance built the same answer request, with presets:
  // rebuilt here from its packed values (the ORB's local objects only).
  message.unpack();
  CORBA::Request_ptr answer = message.replyRequest();
  CORBA::NVList_ptr args = CORBA::is_nil(answer) ? CORBA::NVList::_nil() : answer->arguments();
  bool fits = !CORBA::is_nil(args) && args->count() == values.length();
  for (CORBA::ULong i = 0; fits && i < values.length(); ++i) {
    CORBA::TypeCode_var have = args->item(i)->value()->type();
    CORBA::TypeCode_var got = values[i].type();
    fits = have->equivalent(got.in());
  }
  if (fits) {
    // Each value is decoded into the argument in place: a copy of an Any
    // that holds a nil reference could not be sent.
    cdrMemoryStream buffer;
    for (CORBA::ULong i = 0; i < values.length(); ++i) values[i].NP_marshalDataOnly(buffer);
    buffer.rewindInputPtr();
    for (CORBA::ULong i = 0; i < values.length(); ++i) args->item(i)->value()->NP_unmarshalDataOnly(buffer);
    entry.answerOnly = true;
  }
  message.pack();  // it waits again
  return fits ? HeldAnswer::Stored : HeldAnswer::Mismatch;
}

void Dispatcher::connectAnswerPending(std::function<void(uint64_t, CORBA::AnySeq*)> pending) {
  answers_.setAnswerPending(std::move(pending));
}

}  // namespace dvkq
