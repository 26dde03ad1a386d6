// The queue engine: lanes, dispatcher pool, wait queues, answers, standby copies.
#include "DvkEngine.h"

#include <dlfcn.h>
#include <malloc.h>
#include <omniORB4/minorCode.h>
#include <omniORB4/omniORB.h>
#include <omniORB4/internal/orbParameters.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "Dorvek_i.h"
#include "DvkCallers.h"
#include "DvkCopyContext.h"
#include "DvkModules.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace dvkq {
namespace {

const CORBA::ULong kLocalDestination = 0;
const size_t kAckBatch = 64;
// Messages accepted before the freed memory is given back once the queue is idle.
const uint64_t kTrimAfter = 10000;

unsigned long envNumber(const char* name, unsigned long fallback, unsigned long low, unsigned long high) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value < low || value > high) return fallback;
  return value;
}

std::string exceptionText(const CORBA::Exception& e) {
  if (VelmoORB::inst) return VelmoORB::inst->exceptionToString(e);
  return e._name();
}

std::string describe(const DvkMessage& m) {
  std::ostringstream text;
  const KvoMessageTag& tag = m.tag();
  auto s = [](const char* v) { return v ? v : ""; };
  text << m.moduleName() << "." << m.operationName() << " tag=" << s(tag.environment.in()) << "/"
       << s(tag.name.in()) << "/" << tag.pid << "/" << tag.time << "/" << tag.index;
  return text.str();
}

std::string describe(const Entry& e) {
  return describe(*e.msg) + " priority=" + std::to_string(static_cast<unsigned>(e.priority));
}

// The server cannot be reached now: the call did not run and may be retried.
// A call that timed out, or whose connection broke after it was sent
// (completion MAYBE), may have run, so it is not retried.
bool isUnreachable(const CORBA::SystemException& e) {
  if (e.completed() != CORBA::COMPLETED_NO) return false;
  if (CORBA::TRANSIENT::_downcast(&e)) return e.minor() != omni::TRANSIENT_CallTimedout;
  return CORBA::COMM_FAILURE::_downcast(&e) || CORBA::OBJECT_NOT_EXIST::_downcast(&e);
}

// The connection broke or timed out while the call was out: it may have run.
bool mayHaveRun(const CORBA::SystemException& e) {
  if (CORBA::TIMEOUT::_downcast(&e)) return true;
  if (CORBA::TRANSIENT::_downcast(&e) && e.minor() == omni::TRANSIENT_CallTimedout) return true;
  return (CORBA::COMM_FAILURE::_downcast(&e) || CORBA::TRANSIENT::_downcast(&e)) &&
         e.completed() != CORBA::COMPLETED_NO;
}

// The caller's reply object did not take the answer in time, or its
// connection broke: it may be hung or gone.
bool callerLost(const CORBA::SystemException& e) {
  return mayHaveRun(e) || isUnreachable(e);
}

// A trace entry kept for later: the text is made only when the level is on.
#define DVK_TRACE_LATER(level, expr)                   \
  do {                                                 \
    if (Velmorin::IsModuleEnable(9, (level))) {        \
      std::ostringstream text_;                        \
      text_ << expr;                                   \
      traceLocked((level), text_.str());               \
    }                                                  \
  } while (0)

thread_local bool tlsUnreplicated = false;  // this thread builds a call without standby arguments

bool hasOutValues(CORBA::NVList_ptr list) {
  if (CORBA::is_nil(list)) return false;
  for (CORBA::ULong i = 0; i < list->count(); ++i) {
    if (list->item(i)->flags() & (CORBA::ARG_OUT | CORBA::ARG_INOUT)) return true;
  }
  return false;
}

// Result type of a front operation, for the standby copy. Front operations
// return nothing, but the state manager front's foregroundSnapshot answers a
// status; a typed standby result value says so as well.
CORBA::TypeCode_ptr copyResultType(const DvkMessage& m) {
  CORBA::NamedValue_ptr result = m.standbyResult();
  if (!CORBA::is_nil(result) && result->value()) {
    CORBA::TypeCode_var type = result->value()->type();
    if (type->kind() != CORBA::tk_null) return CORBA::TypeCode::_duplicate(type.in());
  }
  if (std::string(m.operationName()) == "foregroundSnapshot") return CORBA::TypeCode::_duplicate(_tc_KvoStatusIdl);
  return CORBA::TypeCode::_duplicate(CORBA::_tc_void);
}

void writeTraces(const std::vector<std::pair<unsigned short, std::string>>& traces) {
  for (const auto& t : traces) DVK_TRACE(t.first, kTraceFile, t.second);
}

// The ORB opens at most maxGIOPConnectionPerServer connections to one server
// (default 5) and queues the other calls behind them: the calls in flight to
// one destination need a connection each. Read when a server's first
// connection opens.
void allowConnections(unsigned inflight) {
  if (omni::orbParameters::maxGIOPConnectionPerServer < inflight)
    omni::orbParameters::maxGIOPConnectionPerServer = inflight;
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

CORBA::ORB_ptr orb() { return VelmoORB::inst ? VelmoORB::inst->orb() : CORBA::ORB::_nil(); }

// Library threads call into the ORB: give them the ORB's own thread record.
struct OrbThread {
  OrbThread() { omni_thread::create_dummy(); }
  ~OrbThread() { omni_thread::release_dummy(); }
};

}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  s.callTimeoutMs = envNumber("KVO_DVK_CALL_TIMEOUT_MS", s.callTimeoutMs, 1, 3600 * 1000);
  s.dispatchers = envNumber("KVO_DVK_DISPATCHERS", s.dispatchers, 1, 256);
  s.answerSenders = envNumber("KVO_DVK_ANSWER_SENDERS", s.answerSenders, 1, 256);
  s.inflight = envNumber("KVO_DVK_INFLIGHT", s.inflight, 1, 256);
  s.packAfter = envNumber("KVO_DVK_PACK_AFTER", s.packAfter, 0, 1000000000);
  s.retryMax = std::chrono::milliseconds(envNumber("KVO_DVK_RETRY_MAX_MS", s.retryMax.count(), 1, 3600 * 1000));
  s.retryFirst = std::min(s.retryFirst, s.retryMax);
  s.copyWait = std::chrono::milliseconds(envNumber("KVO_DVK_COPY_WAIT_MS", s.copyWait.count(), 1, 3600 * 1000));
  return s;
}

Engine& Engine::instance() {
  // Never destroyed: detached threads and late servant destructors may still reach it.
  static Engine* engine = new Engine;
  return *engine;
}

void Engine::configure(CORBA::ULong waitPeriodSeconds) {
  std::lock_guard<std::mutex> guard(mu_);
  settings_ = Settings::fromEnvironment();
  settings_.waitPeriod = std::chrono::seconds(waitPeriodSeconds);
  configured_ = true;
  applySettingsLocked();
  // Copy numbers must never repeat across instances: start from the clock.
  if (nextCopy_ == 0) {
    nextCopy_ = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
}

// What the settings change outside settings_.
void Engine::applySettingsLocked() {
  allowConnections(settings_.inflight);
  packAfter_ = settings_.packAfter;
}

Settings Engine::settings() const {
  std::lock_guard<std::mutex> guard(mu_);
  return settings_;
}

void Engine::setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> guard(mu_);
  settings_ = settings;
  configured_ = true;
  applySettingsLocked();
}

bool Engine::running() const {
  std::lock_guard<std::mutex> guard(mu_);
  return running_;
}

int Engine::peerBound() const {
  // Asked by every front call: it must not wait for mu_ behind the dispatchers.
  return peerBoundNow_.load() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Accepting messages

// Writes, once mu_ is released, what was traced while it was held.
class Engine::TraceFlush {
 public:
  explicit TraceFlush(Engine& engine) : engine_(engine) {}
  ~TraceFlush() { engine_.flushTraces(); }

 private:
  Engine& engine_;
};

void Engine::traceLocked(unsigned short level, std::string text) { traces_.emplace_back(level, std::move(text)); }

void Engine::flushTraces() {
  Traces traces;
  {
    std::lock_guard<std::mutex> guard(mu_);
    traces.swap(traces_);
  }
  writeTraces(traces);
}

int Engine::standbyArgsWanted() {
  if (peerBoundNow_.load()) return 1;
  // Counted before the flag is read again: an attach that sets the flag
  // after this read sees the count and waits for the insert.
  if (!tlsUnreplicated) {
    tlsUnreplicated = true;
    unreplicated_.fetch_add(1);
  }
  if (peerBoundNow_.load()) {
    releaseUnreplicated();
    return 1;
  }
  return 0;
}

void Engine::releaseUnreplicated() {
  if (!tlsUnreplicated) return;
  std::lock_guard<std::mutex> guard(mu_);
  releaseUnreplicatedLocked();
}

void Engine::releaseUnreplicatedLocked() {
  if (!tlsUnreplicated) return;
  tlsUnreplicated = false;
  if (unreplicated_.fetch_sub(1) == 1 && attachWaiting_.load()) unreplicatedCv_.notify_all();
}

void Engine::insert(DvkMessage* message, const KvoTimeValIdl& time, KvoPriorityLevels priority) {
  if (!message) return;
  // A message that will wait is packed here, on the thread that built its
  // lists (which frees them); one that goes out at once is not.
  if (readyTotal_.load(std::memory_order_relaxed) >= packAfter_.load(std::memory_order_relaxed) || !running_.load())
    message->pack();
  EntryPtr entry(new Entry);
  entry->msg.reset(message);
  entry->priority = priority;
  entry->time = time;
  entry->accepted = Clock::now();
  const uint64_t incoming = incomingCopy();

  TraceFlush flush(*this);
  std::unique_lock<std::mutex> lock(mu_);
  // Once the message is in a list (or dropped), an attach waiting for it may go on.
  struct Release {
    Engine& engine;
    std::unique_lock<std::mutex>& lock;
    ~Release() {
      if (lock.owns_lock())
        engine.releaseUnreplicatedLocked();
      else
        engine.releaseUnreplicated();
    }
  } release{*this, lock};
  if (stopped_) {
    dropLocked(std::move(entry), "the queue is stopped");
    return;
  }
  if (incoming != 0 && running_) {
    // The instance that sent the copy performs the call itself.
    dropLocked(std::move(entry), "copy from the peer instance, and this instance is online");
    return;
  }
  if (incoming != 0) {
    entry->copy = incoming;
    holdLocked(std::move(entry));
    return;
  }
  if (!peerBound_ || CORBA::is_nil(message->standbyArgs()) || !message->servant()) {
    Wakes wakes;
    acceptLocked(std::move(entry), wakes);
    releaseUnreplicatedLocked();
    lock.unlock();
    wake(wakes);
    return;
  }
  // Returns once the standby holds its copy, so a call acknowledged to its
  // caller is never known to one instance only; a standby that takes longer
  // than copyWait is given up, as if it had died.
  CopyItemPtr item = std::make_shared<CopyItem>();
  item->entry = std::move(entry);
  copies_.push_back(item);
  copyCv_.notify_one();
  const Clock::time_point deadline = Clock::now() + settings_.copyWait;
  copyDoneCv_.wait_until(lock, deadline, [&] { return item->done || (stopping_ && !item->sending); });
  if (item->done) return;
  if (stopping_ && !item->sending) {
    copies_.erase(std::remove(copies_.begin(), copies_.end(), item), copies_.end());
    dropLocked(std::move(item->entry), "the queue is stopped");
    return;
  }
  giveUpCopiesLocked("no copy taken within " + std::to_string(settings_.copyWait.count()) + " ms");
}

// The standby holds up the front calls: it is given up, and the calls waiting
// for their copies, the one on its way included, are accepted in order
// without one. The copy on its way keeps its number: the standby may hold it.
void Engine::giveUpCopiesLocked(const std::string& why) {
  detachLocked(why.c_str());
  Wakes wakes;
  if (copyItemInFlight_ && !copyItemInFlight_->done) {
    CopyItemPtr inFlight = copyItemInFlight_;
    inFlight->entry->copy = copyInFlightNumber_;
    outstanding_.insert(copyInFlightNumber_);
    copyInFlight_ = nullptr;
    acceptLocked(std::move(inFlight->entry), wakes);
    inFlight->done = true;
  }
  for (CopyItemPtr& item : copies_) {
    acceptLocked(std::move(item->entry), wakes);
    item->done = true;
  }
  copies_.clear();
  copyDoneCv_.notify_all();
  wake(wakes);
}

void Engine::holdLocked(EntryPtr entry) {
  const uint64_t copy = entry->copy;
  held_.push_back(std::move(entry));
  if (copy != 0) heldByCopy_[copy] = std::prev(held_.end());
}

void Engine::acceptLocked(EntryPtr entry, Wakes& wakes) {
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

// The message is done (sent, failed or dropped): acknowledge its copy and answer the caller.
void Engine::finishLocked(EntryPtr entry, Wakes& wakes, DirectAnswer* direct) {
  if (entry->copy != 0) {
    outstanding_.erase(entry->copy);
    if (peerBound_ || collectingAcks_) {
      acks_.push_back(entry->copy);
      copyCv_.notify_one();
    }
  }
  if (!entry->msg->hasAnswer()) return;
  CORBA::Object_ptr caller = entry->msg->caller();
  if (CORBA::is_nil(caller)) return;
  // One answer lane per caller keeps each caller's answers in order.
  AnswerLane* lane = &callerLaneFor(answerLanes_, caller);
  const bool idle = !lane->busy && !lane->parked && lane->queue.empty();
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
    queueAnswerLaneLocked(lane);
    wakes.answers = true;
  }
}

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

void Engine::wake(const Wakes& wakes) {
  if (wakes.dispatcher) workCv_.notify_one();
  if (wakes.answers) answerCv_.notify_one();
}

// After a backlog the allocator keeps the memory the messages used: a
// process that queued for an unreachable server would stay at its peak size.
// Once nothing is left to send or answer, that memory goes back to the system.
bool Engine::trimIfDueLocked(std::unique_lock<std::mutex>& lock) {
  if (acceptedSinceTrim_ < kTrimAfter || !runnable_.empty() || !timers_.empty() || !held_.empty()) return false;
  for (const auto& item : answerLanes_)  // remembered callers without answers do not count
    if (item.second.busy || !item.second.queue.empty()) return false;
  for (const auto& item : lanes_)
    if (item.second->inFlight > 0 || !item.second->empty()) return false;
  acceptedSinceTrim_ = 0;
  lock.unlock();
  giveMemoryBack();
  lock.lock();
  return true;
}

void Engine::dropLocked(EntryPtr entry, const char* why) {
  DVK_TRACE_LATER(0, "Message " << describe(*entry) << " dropped: " << why);
  // Releasing lists and requests makes no call.
  entry.reset();
}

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
    DirectAnswer direct;
    serveLane(lock, *lane, now, wakes, direct);
    idleCv_.notify_all();
    rescheduleLocked(*lane, wakes);
    // This thread takes the lane's next message itself: another dispatcher is
    // woken only for other work.
    if (lane->runQueued && runnable_.size() == 1) wakes.dispatcher = false;
    if (wakes.dispatcher || wakes.answers || !traces_.empty()) {
      Traces traces;
      traces.swap(traces_);
      lock.unlock();
      wake(wakes);
      writeTraces(traces);
      lock.lock();
    }
    if (direct.entry) sendDirectAnswer(lock, direct);
  }
}

void Engine::serveLane(std::unique_lock<std::mutex>& lock, Lane& lane, Clock::time_point now, Wakes& wakes,
                       DirectAnswer& direct) {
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

// ---------------------------------------------------------------------------
// Answers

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
      else if (!answerParked_.empty())
        answerCv_.wait_until(lock, answerParked_.begin()->first);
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

// ---------------------------------------------------------------------------
// Start and stop

void Engine::spawnLocked(std::vector<Worker>& pool, void (Engine::*body)()) {
  Worker worker;
  worker.state = std::make_shared<WorkerState>();
  std::shared_ptr<WorkerState> state = worker.state;
  worker.thread = std::thread([this, body, state] {
    (this->*body)();
    std::lock_guard<std::mutex> guard(mu_);
    state->finished = true;
    if (state->detached) --leftBehind_;
    exitCv_.notify_all();
  });
  pool.push_back(std::move(worker));
}

void Engine::start() {
  TraceFlush flush(*this);
  std::lock_guard<std::mutex> guard(mu_);
  if (running_) return;
  if (leftBehind_ > 0) {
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
  answersStopping_ = false;
  // What was held goes out in the order it arrived; standby copy numbers
  // meant nothing to this instance's own standby. A copy that this instance
  // sent itself (its standby attached before the start) keeps its number:
  // its completion is acknowledged, else the standby would replay it.
  const size_t count = held_.size();
  std::list<EntryPtr> held;
  held.swap(held_);
  heldByCopy_.clear();
  Wakes none;  // the threads start below and look for work before they wait
  for (EntryPtr& e : held) {
    if (outstanding_.count(e->copy) == 0) e->copy = 0;
    acceptLocked(std::move(e), none);
  }
  for (unsigned i = 0; i < settings_.dispatchers; ++i) spawnLocked(dispatchers_, &Engine::dispatcherLoop);
  for (unsigned i = 0; i < settings_.answerSenders; ++i) spawnLocked(answerers_, &Engine::answerLoop);
  if (peerBound_ && copiers_.empty()) spawnLocked(copiers_, &Engine::copyLoop);
  DVK_TRACE_LATER(0, "Dispatcher started with " << count << " held message(s)");
}

void Engine::joinPool(std::vector<Worker>& pool, Clock::time_point deadline, const char* what) {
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

void Engine::stop() {
  TraceFlush flush(*this);
  std::chrono::milliseconds grace;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (stopped_ && !running_ && dispatchers_.empty() && answerers_.empty() && copiers_.empty()) return;
    stopped_ = true;
    stopping_ = true;
    grace = std::chrono::milliseconds(settings_.callTimeoutMs) + std::chrono::seconds(2);
    workCv_.notify_all();
    copyCv_.notify_all();
    copyDoneCv_.notify_all();
  }
  // A call in flight ends within its time-out: wait that long, not forever.
  joinPool(dispatchers_, Clock::now() + grace, "dispatcher");
  joinPool(copiers_, Clock::now() + grace, "standby copy");
  // No answer comes after the dispatchers: let the queued ones go out, for a while.
  Clock::time_point answerDeadline;
  {
    std::lock_guard<std::mutex> guard(mu_);
    answersStopping_ = true;
    answerDeadline_ = answerDeadline = Clock::now() + grace;
    answerCv_.notify_all();
  }
  joinPool(answerers_, answerDeadline + std::chrono::seconds(1), "answer");

  std::vector<EntryPtr> left;
  {
    std::lock_guard<std::mutex> guard(mu_);
    running_ = false;
    for (auto& item : lanes_) {
      Lane& lane = *item.second;
      unscheduleLocked(lane);
      takeAllLocked(lane, left);
      lane.unreachable = false;
    }
    for (EntryPtr& e : held_) left.push_back(std::move(e));
    held_.clear();
    heldByCopy_.clear();
    // An answer sender left behind still uses its lane: it ends it itself.
    for (auto it = answerLanes_.begin(); it != answerLanes_.end();) {
      for (EntryPtr& e : it->second.queue) left.push_back(std::move(e));
      it->second.queue.clear();
      if (it->second.busy)
        ++it;
      else
        it = answerLanes_.erase(it);
    }
    answerReady_.clear();
    answerSuspect_.clear();
    answerParked_.clear();
    for (auto& item : answerLanes_) item.second.parked = false;
    for (EntryPtr& e : left) DVK_TRACE_LATER(0, "Message " << describe(*e) << " not sent: the queue stopped");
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
  left.clear();
}

// ---------------------------------------------------------------------------
// Standby copies, online side

void Engine::attachPeer(const std::string& environment, const std::string& host) {
  TraceFlush flush(*this);
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (attaching_) return;
    attaching_ = true;
  }
  const char* peer = std::getenv("KVO_DVK_PEER");
  std::string peerName = peer ? peer : "";
  bool attached = false;
  try {
    if (peerName.empty()) {
      DVK_TRACE(0, kTraceFile, "standbyEnvironmentUp: no peer instance named (KVO_DVK_PEER)");
    } else if (!VelmoORB::inst) {
      DVK_TRACE(0, kTraceFile, "standbyEnvironmentUp: the platform is not initialised");
    } else {
      CORBA::Object_var object;
      DorvekBindingsIdl_var bindings;
      if (VelmoORB::inst->resolveObject(object.out(), peerName.c_str(), "DorvekBindingsIdl", 0) == 1)
        bindings = DorvekBindingsIdl::_narrow(object.in());
      else
        bindings = DorvekBindingsIdl::_unchecked_narrow(object.in());
      if (CORBA::is_nil(bindings.in())) {
        DVK_TRACE(0, kTraceFile, "standbyEnvironmentUp: no bindings of the peer instance " << peerName);
      } else {
        omniORB::setClientCallTimeout(bindings.in(), settings().callTimeoutMs);
        ULongLongList keep;
        CORBA::ULongLong from;
        {
          std::lock_guard<std::mutex> guard(mu_);
          if (!CORBA::is_nil(remote_.in())) retiredRemotes_.push_back(remote_._retn());
          remote_ = DorvekBindingsIdl::_duplicate(bindings.in());
          // From here completions are remembered: the acknowledgements follow keepCopies.
          collectingAcks_ = true;
          acks_.clear();
          keep.length(static_cast<CORBA::ULong>(outstanding_.size() + (copyInFlight_ ? 1 : 0)));
          CORBA::ULong i = 0;
          for (uint64_t n : outstanding_) keep[i++] = n;
          if (copyInFlight_) keep[i++] = copyInFlightNumber_;
          from = nextCopy_;
        }
        const KvoStatusIdl status = bindings->keepCopies(keep, from);
        if (status.major != 0) {
          DVK_TRACE(0, kTraceFile, "standbyEnvironmentUp: the peer instance " << peerName
                                   << " is not a standby (" << status.major << "," << status.minor << ")");
        } else {
          for (const CreatedModule& module : createdModules()) {
            try {
              module.servant->setStandByUp(environment.c_str(), host.c_str());
            } catch (const CORBA::Exception& e) {
              DVK_TRACE(0, kTraceFile, "setStandByUp of " << module.name << " failed: " << exceptionText(e));
            } catch (...) {
              DVK_TRACE(0, kTraceFile, "setStandByUp of " << module.name << " failed");
            }
          }
          attached = true;
        }
      }
    }
  } catch (const CORBA::Exception& e) {
    DVK_TRACE(0, kTraceFile, "standbyEnvironmentUp: peer instance " << peerName << " not reached: "
                             << exceptionText(e));
  } catch (...) {
    DVK_TRACE(0, kTraceFile, "standbyEnvironmentUp: peer instance " << peerName << " not reached");
  }
  std::unique_lock<std::mutex> lock(mu_);
  attaching_ = false;
  if (!attached) {
    if (!peerBound_) {
      collectingAcks_ = false;
      acks_.clear();
    }
    return;
  }
  // From here front calls carry standby arguments; those built without them
  // just before are accepted before the attach completes, so that no call is
  // accepted without a copy while the standby is attached.
  if (!peerBound_) {
    peerBoundNow_ = true;
    attachWaiting_ = true;
    const bool drained = unreplicatedCv_.wait_for(lock, settings_.copyWait, [&] { return unreplicated_.load() <= 0; });
    attachWaiting_ = false;
    if (!drained)
      DVK_TRACE_LATER(0, "standbyEnvironmentUp: " << unreplicated_.load()
                                                  << " front call(s) built without standby arguments not queued yet");
  }
  peerBound_ = true;
  peerBoundNow_ = true;
  peerName_ = peerName;
  if (!stopped_ && copiers_.empty()) spawnLocked(copiers_, &Engine::copyLoop);
  copyCv_.notify_all();
  DVK_TRACE_LATER(0, "Standby instance " << peerName << " attached: queued calls are copied to it");
}

DorvekBindingsIdl_ptr Engine::remoteBindings() {
  std::lock_guard<std::mutex> guard(mu_);
  return remote_.in();
}

void Engine::detachLocked(const char* why) {
  if (!peerBound_) return;
  peerBound_ = false;
  peerBoundNow_ = false;
  // An attach under way has told the standby what to keep: the completions
  // since then are its to acknowledge (it clears them itself if it fails).
  if (!attaching_) {
    collectingAcks_ = false;
    acks_.clear();
  }
  DVK_TRACE_LATER(0, "Standby instance " << peerName_ << " given up (" << why << "): calls are no longer copied");
}

void Engine::copyLoop() {
  OrbThread orbThread;
  std::unique_lock<std::mutex> lock(mu_);
  auto flushUnlocked = [&] {
    if (traces_.empty()) return;
    Traces traces;
    traces.swap(traces_);
    lock.unlock();
    writeTraces(traces);
    lock.lock();
  };
  while (true) {
    flushUnlocked();
    copyCv_.wait(lock, [&] { return stopping_ || !copies_.empty() || (peerBound_ && !acks_.empty()); });
    if (stopping_) break;
    const bool ackFirst = peerBound_ && (acks_.size() >= kAckBatch || (copies_.empty() && !acks_.empty()));
    if (ackFirst) {
      // Every acknowledged copy was delivered before its message could finish.
      std::vector<uint64_t> acks;
      acks.swap(acks_);
      lock.unlock();
      sendAcknowledgements(std::move(acks));
      lock.lock();
      continue;
    }
    if (copies_.empty()) continue;
    CopyItemPtr item = copies_.front();
    copies_.pop_front();
    if (!peerBound_) {
      Wakes wakes;
      acceptLocked(std::move(item->entry), wakes);
      wake(wakes);
      item->done = true;
      copyDoneCv_.notify_all();
      continue;
    }
    item->sending = true;
    copyItemInFlight_ = item;
    copyInFlight_ = item->entry.get();
    copyServant_ = item->entry->msg->servant();
    const uint64_t copy = nextCopy_++;
    copyInFlightNumber_ = copy;
    CopyJob job;
    const DvkMessage& m = *item->entry->msg;
    job.front = m.servant()->standbyFront.get();
    job.operation = m.operationName();
    job.args = CORBA::NVList::_duplicate(m.standbyArgs());
    job.result = CORBA::NamedValue::_duplicate(m.standbyResult());
    job.type = copyResultType(m);
    job.description = describe(*item->entry);
    lock.unlock();
    const CopyResult result = sendCopy(job, copy);
    job = CopyJob();
    lock.lock();
    copyServant_ = nullptr;
    copyInFlight_ = nullptr;
    copyItemInFlight_.reset();
    idleCv_.notify_all();
    if (item->done) {
      // Given up while the copy was on its way: the message went on without it.
      if (result == CopyResult::PeerDown) detachLocked("a copy did not reach it");
      continue;
    }
    if (result != CopyResult::NotSent) {
      item->entry->copy = copy;
      outstanding_.insert(copy);
    }
    if (result == CopyResult::PeerDown) detachLocked("a copy did not reach it");
    if (stopped_) {
      dropLocked(std::move(item->entry), "the queue is stopped");
    } else {
      Wakes wakes;
      acceptLocked(std::move(item->entry), wakes);
      wake(wakes);
    }
    item->done = true;
    copyDoneCv_.notify_all();
  }
  // Last acknowledgements, so that the standby replays as little as possible.
  if (peerBound_ && !acks_.empty()) {
    std::vector<uint64_t> acks;
    acks.swap(acks_);
    lock.unlock();
    sendAcknowledgements(std::move(acks));
    lock.lock();
  }
  flushUnlocked();
}

Engine::CopyResult Engine::sendCopy(const CopyJob& job, uint64_t copy) {
  try {
    if (CORBA::is_nil(job.front.in())) {
      DVK_TRACE(8, kTraceFile, "No standby front for " << job.description << ": not copied");
      return CopyResult::NotSent;
    }
    omniORB::setClientCallTimeout(job.front.in(), settings().callTimeoutMs);
    CORBA::NamedValue_var result = CORBA::NamedValue::_duplicate(job.result.in());
    if (CORBA::is_nil(result.in())) orb()->create_named_value(result.out());
    CORBA::Request_var request;
    job.front->_create_request(CORBA::Context::_nil(), job.operation.c_str(), job.args.in(), result.in(),
                               request.out(), 0);
    request->set_return_type(job.type.in());
    {
      OutgoingCopy marker(copy);
      request->invoke();
    }
    if (CORBA::Exception* failure = request->env()->exception()) {
      CORBA::SystemException* system = CORBA::SystemException::_downcast(failure);
      DVK_TRACE(0, kTraceFile, "Copy of " << job.description << " to the standby failed: "
                                          << exceptionText(*failure));
      // Unreachable, hung or its connection broken: give the standby up.
      // Otherwise it may hold the copy.
      if (system && (callerLost(*system) || CORBA::TIMEOUT::_downcast(system) ||
                     CORBA::TRANSIENT::_downcast(system) || CORBA::COMM_FAILURE::_downcast(system)))
        return CopyResult::PeerDown;
    }
    return CopyResult::Sent;
  } catch (const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Copy of " << job.description << " to the standby failed: " << exceptionText(e));
    return CopyResult::PeerDown;
  } catch (...) {
    DVK_TRACE(0, kTraceFile, "Copy of " << job.description << " to the standby failed");
    return CopyResult::PeerDown;
  }
}

void Engine::sendAcknowledgements(std::vector<uint64_t> copies) {
  DorvekBindingsIdl_var peer;
  {
    std::lock_guard<std::mutex> guard(mu_);
    peer = DorvekBindingsIdl::_duplicate(remote_.in());
  }
  if (CORBA::is_nil(peer.in()) || copies.empty()) return;
  ULongLongList list(static_cast<CORBA::ULong>(copies.size()));
  list.length(static_cast<CORBA::ULong>(copies.size()));
  for (CORBA::ULong i = 0; i < list.length(); ++i) list[i] = copies[i];
  try {
    peer->copiesCompleted(list);
  } catch (const CORBA::Exception& e) {
    DVK_TRACE(0, kTraceFile, "Acknowledgements to the standby failed: " << exceptionText(e));
    std::lock_guard<std::mutex> guard(mu_);
    detachLocked("acknowledgements did not reach it");  // its trace goes out with the copy sender's
  }
}

// ---------------------------------------------------------------------------
// Standby copies, standby side

void Engine::copiesCompleted(const ULongLongList& copies) {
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

bool Engine::keepCopies(const ULongLongList& copies, uint64_t from) {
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
  return true;
}

// ---------------------------------------------------------------------------

void Engine::forgetModule(KvoDvkModule* servant) {
  std::vector<EntryPtr> left;
  std::unique_lock<std::mutex> lock(mu_);
  idleCv_.wait(lock, [&] {
    if (copyServant_ == servant) return false;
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
  for (auto it = copies_.begin(); it != copies_.end();) {
    CopyItem* item = it->get();
    if (item->entry->msg->servant() == servant) {
      left.push_back(std::move(item->entry));
      item->done = true;
      it = copies_.erase(it);
    } else {
      ++it;
    }
  }
  copyDoneCv_.notify_all();
  lock.unlock();
  for (EntryPtr& e : left) DVK_TRACE(0, kTraceFile, "Message " << describe(*e) << " dropped: its module is gone");
}

void Engine::setPrinting(bool on, const std::string& what) {
  std::lock_guard<std::mutex> guard(mu_);
  printing_ = on;
  printWhat_ = (what == "all" || what == "*") ? std::string() : what;
}

DvkListLengthList* Engine::dump(bool withContents) {
  DvkListLengthList_var lists = new DvkListLengthList;
  std::lock_guard<std::mutex> guard(mu_);
  // Every accepted message that is not done is in exactly one list.
  std::vector<std::pair<const char*, std::vector<const Entry*>>> queues = {
      {"ready", {}}, {"wait", {}}, {"sending", {}}, {"held", {}}, {"copies", {}}, {"answers", {}}};
  for (auto& item : lanes_) {
    for (auto& caller : item.second->callers)
      for (auto& r : caller.second.ready) queues[0].second.push_back(r.second.get());
    for (auto& e : item.second->waiting) queues[1].second.push_back(e.get());
    for (Entry* e : item.second->sending) queues[2].second.push_back(e);
  }
  for (auto& e : held_) queues[3].second.push_back(e.get());
  if (copyInFlight_) queues[4].second.push_back(copyInFlight_);
  for (const CopyItemPtr& item : copies_)
    if (item->entry) queues[4].second.push_back(item->entry.get());
  for (auto& item : answerLanes_)
    for (auto& e : item.second.queue) queues[5].second.push_back(e.get());
  lists->length(static_cast<CORBA::ULong>(queues.size() + 1));
  CORBA::ULong i = 0;
  for (auto& queue : queues) {
    DvkListLength& out = lists[i++];
    out.listName = queue.first;
    out.listLength = static_cast<CORBA::Long>(queue.second.size());
    if (withContents) {
      out.contents.length(static_cast<CORBA::ULong>(queue.second.size()));
      for (CORBA::ULong k = 0; k < queue.second.size(); ++k) out.contents[k] = describe(*queue.second[k]).c_str();
    }
  }
  // The standby instance that receives the copies, when one is attached.
  DvkListLength& peer = lists[i];
  peer.listName = "peer";
  peer.listLength = peerBound_ ? 1 : 0;
  if (withContents && peerBound_) {
    peer.contents.length(1);
    peer.contents[0] = peerName_.c_str();
  }
  return lists._retn();
}

}  // namespace dvkq
