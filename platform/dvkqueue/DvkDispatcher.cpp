// The dispatcher's life: its settings, accepting messages (held until it
// starts, else handed to their destinations), start and stop with what stop
// leaves unsent, forgetting a module, and the dump. Which call goes next is
// in DvkLanes.cpp, one call and its outcome in DvkCall.cpp, waiting for a
// server in DvkWaitQueue.cpp, the messages held on a standby in DvkHeld.cpp,
// the pools' accounting in DvkPool.cpp.
#include "DvkDispatcher.h"

#include <dlfcn.h>
#include <malloc.h>
#include <omniORB4/internal/orbParameters.h>

#include <algorithm>

#include "DvkEngineShared.h"

#include "DvkCallers.h"

namespace dvkq {
namespace {

const CORBA::ULong kLocalDestination = 0;
// Messages accepted before the freed memory is given back once the queue is idle.
const uint64_t kTrimAfter = 10000;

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

}  // namespace

void Dispatcher::connectReplicator(std::function<void(const std::vector<uint64_t>&)> completed,
                                   std::function<void()> copyLoop) {
  answers_.setCompleted(std::move(completed));
  copyLoop_ = std::move(copyLoop);
}

void Dispatcher::connectAnswerPending(std::function<void(uint64_t, CORBA::AnySeq*)> pending) {
  answers_.setAnswerPending(std::move(pending));
}

void Dispatcher::configure(CORBA::ULong waitPeriodSeconds) {
  std::lock_guard<std::mutex> guard(mu_);
  settings_ = Settings::fromEnvironment();
  settings_.waitPeriod = std::chrono::seconds(waitPeriodSeconds);
  configured_ = true;
  applySettingsLocked();
  // A setting, not an event: at the level of the ORB time-out's line.
  DVK_TRACE_LATER(4, "Calls to one server address: up to " << allowConnections()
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

}  // namespace dvkq
