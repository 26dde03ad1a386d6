// The queue engine: settings, accepting messages, start and stop, dump; its
// parts are the dispatcher, the answer path and the replicator (their files).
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
#include "DvkEngineShared.h"

namespace dvkq {
namespace {

const CORBA::ULong kLocalDestination = 0;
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
  std::lock_guard<std::mutex> replicator(rMu_);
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
  answers_.configure(settings_);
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

void Engine::traceLocked(unsigned short level, std::string text) {
  std::lock_guard<std::mutex> guard(traceMu_);
  traces_.emplace_back(level, std::move(text));
}

Engine::Traces Engine::takeTraces() {
  Traces traces;
  std::lock_guard<std::mutex> guard(traceMu_);
  traces.swap(traces_);
  return traces;
}

void Engine::flushTraces() {
  writeTraces(takeTraces());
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
  if (incoming == 0 && !peerBoundNow_.load() && !stopped_.load()) {
    // No standby: straight to the dispatcher. A call given up on its copy
    // just before is accepted before its front call returns, so before this one.
    Wakes wakes;
    {
      std::lock_guard<std::mutex> guard(mu_);
      acceptLocked(std::move(entry), wakes);
    }
    releaseUnreplicated();
    wake(wakes);
    if (!wakes.acks.empty()) completed(wakes.acks);
    return;
  }
  std::unique_lock<std::mutex> lock(rMu_);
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
    std::lock_guard<std::mutex> guard(mu_);
    holdLocked(std::move(entry));
    return;
  }
  if (!peerBound_ || CORBA::is_nil(message->standbyArgs()) || !message->servant()) {
    Wakes wakes;
    {
      std::lock_guard<std::mutex> guard(mu_);
      acceptLocked(std::move(entry), wakes);
    }
    completedLocked(wakes.acks);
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
  const Clock::time_point deadline = Clock::now() + settings().copyWait;
  copyDoneCv_.wait_until(lock, deadline, [&] { return item->done || (stopping_ && !item->sending); });
  if (item->done) return;
  if (stopping_ && !item->sending) {
    copies_.erase(std::remove(copies_.begin(), copies_.end(), item), copies_.end());
    dropLocked(std::move(item->entry), "the queue is stopped");
    return;
  }
  giveUpCopiesLocked("no copy taken within " + std::to_string(settings().copyWait.count()) + " ms");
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
void Engine::finishLocked(EntryPtr entry, Wakes& wakes, AnswerPath::Direct* direct) {
  if (entry->copy != 0) wakes.acks.push_back(entry->copy);
  if (!entry->msg->hasAnswer()) return;
  answers_.post(std::move(entry), direct);
}

void Engine::wake(const Wakes& wakes) {
  if (wakes.dispatcher) workCv_.notify_one();
}

// After a backlog the allocator keeps the memory the messages used: a
// process that queued for an unreachable server would stay at its peak size.
// Once nothing is left to send or answer, that memory goes back to the system.
bool Engine::trimIfDueLocked(std::unique_lock<std::mutex>& lock) {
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

void Engine::dropLocked(EntryPtr entry, const char* why) {
  DVK_TRACE_LATER(0, "Message " << describe(*entry) << " dropped: " << why);
  // Releasing lists and requests makes no call.
  entry.reset();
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
  std::lock_guard<std::mutex> replicator(rMu_);  // the replicator's lock first, always
  std::lock_guard<std::mutex> guard(mu_);
  if (running_) return;
  if (leftBehind_ > 0 || answers_.leftBehind() > 0) {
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
  for (EntryPtr& e : held) {
    if (outstanding_.count(e->copy) == 0) e->copy = 0;
    acceptLocked(std::move(e), none);
  }
  completedLocked(none.acks);
  for (unsigned i = 0; i < settings_.dispatchers; ++i) spawnLocked(dispatchers_, &Engine::dispatcherLoop);
  answers_.setIdleHook([this] {
    std::unique_lock<std::mutex> lock(mu_);
    trimIfDueLocked(lock);
  });
  answers_.start();
  answering_ = true;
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
    std::lock_guard<std::mutex> replicator(rMu_);
    std::lock_guard<std::mutex> guard(mu_);
    if (stopped_ && !running_ && dispatchers_.empty() && !answering_ && copiers_.empty()) return;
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
  answers_.stop(Clock::now() + grace);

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
    answers_.takeLeft(left);
    answering_ = false;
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

void Engine::forgetModule(KvoDvkModule* servant) {
  std::vector<EntryPtr> left;
  {
    // The replicator's part first, under its own lock.
    std::unique_lock<std::mutex> replicator(rMu_);
    copyIdleCv_.wait(replicator, [&] { return copyServant_ != servant; });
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
  }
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
  std::lock_guard<std::mutex> replicator(rMu_);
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
  size_t answerCount = 0;
  const std::vector<std::string> answerTexts = answers_.describeQueued(withContents, answerCount);
  lists->length(static_cast<CORBA::ULong>(queues.size() + 1));
  CORBA::ULong i = 0;
  for (auto& queue : queues) {
    DvkListLength& out = lists[i++];
    out.listName = queue.first;
    const bool answers = std::string(queue.first) == "answers";
    out.listLength = static_cast<CORBA::Long>(answers ? answerCount : queue.second.size());
    if (withContents) {
      const size_t n = answers ? answerTexts.size() : queue.second.size();
      out.contents.length(static_cast<CORBA::ULong>(n));
      for (CORBA::ULong k = 0; k < n; ++k)
        out.contents[k] = (answers ? answerTexts[k] : describe(*queue.second[k])).c_str();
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
