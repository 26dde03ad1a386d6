// The queue engine: its settings from the environment, and the facade that
// hands each call to its parts (the dispatcher, the answer path and the
// replicator, in their files).
#include "DvkEngine.h"

#include <algorithm>
#include <cstdlib>

#include "DvkClosedConnections.h"
#include "DvkCopyContext.h"
#include "DvkEngineShared.h"

namespace dvkq {
namespace {

// Returns fallback when the variable is unset, empty, has anything after its digits, or falls
// outside [low, high]. For example, "250ms" or a dispatcher count of "0" (below low 1) both give
// fallback. A number too large for strtoul yields ULONG_MAX, which exceeds every high used here,
// so it falls back too.
unsigned long envNumber(const char* name, unsigned long fallback, unsigned long low, unsigned long high) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value < low || value > high) return fallback;
  return value;
}

}  // namespace

// Each setting keeps the default of a fresh Settings unless its variable holds a valid number; the
// limits differ per setting.
Settings Settings::fromEnvironment() {
  Settings s;
  s.callTimeoutMs = envNumber("KVO_DVK_CALL_TIMEOUT_MS", s.callTimeoutMs, 1, 3600 * 1000);
  s.dispatchers = envNumber("KVO_DVK_DISPATCHERS", s.dispatchers, 1, 256);
  s.answerSenders = envNumber("KVO_DVK_ANSWER_SENDERS", s.answerSenders, 1, 256);
  s.inflight = envNumber("KVO_DVK_INFLIGHT", s.inflight, 1, 256);
  // Unlike the others, 0 is allowed here. With 0, packNew's test readyTotal >= packAfter always
  // holds, so every inserted message is packed.
  s.packAfter = envNumber("KVO_DVK_PACK_AFTER", s.packAfter, 0, 1000000000);
  s.retryMax = std::chrono::milliseconds(envNumber("KVO_DVK_RETRY_MAX_MS", s.retryMax.count(), 1, 3600 * 1000));
  // Read after retryMax so the first back-off never exceeds the largest. For example,
  // KVO_DVK_RETRY_MAX_MS=50 cuts a larger default first delay to 50 ms.
  s.retryFirst = std::min(s.retryFirst, s.retryMax);
  s.copyWait = std::chrono::milliseconds(envNumber("KVO_DVK_COPY_WAIT_MS", s.copyWait.count(), 1, 3600 * 1000));
  s.slowAfter = std::chrono::milliseconds(envNumber("KVO_DVK_SLOW_MS", s.slowAfter.count(), 1, 3600 * 1000));
  return s;
}

Engine& Engine::instance() {
  // Never destroyed: detached threads and late servant destructors may still reach it.
  static Engine* engine = new Engine;
  return *engine;
}

void Engine::configure(CORBA::ULong waitPeriodSeconds) {
  TraceFlush flush;
  watchClosedConnections();
  replicator_.configure(waitPeriodSeconds);
}

Settings Engine::settings() const { return dispatcher_.settings(); }

void Engine::setSettings(const Settings& settings) { dispatcher_.setSettings(settings); }

bool Engine::running() const { return dispatcher_.running(); }

int Engine::standbyArgsWanted() { return replicator_.standbyArgsWanted(); }

int Engine::peerBound() const { return replicator_.peerBound(); }

void Engine::insert(DvkMessage* message, const KvoTimeValIdl& time, KvoPriorityLevels priority) {
  if (!message) return;
  // A message that will wait is packed here, on the thread that built its
  // lists (which frees them); one that goes out at once is not.
  if (dispatcher_.packNew()) message->pack();
  // The acceptance time is taken here, before the replicator and the dispatcher see the entry.
  EntryPtr entry(new Entry);
  entry->msg.reset(message);
  entry->priority = priority;
  entry->time = time;
  entry->accepted = Clock::now();
  // Every message goes through the replicator first; the dispatcher is reached only through it.
  replicator_.insert(std::move(entry), incomingMarker());
}

void Engine::start() {
  TraceFlush flush;
  replicator_.start();
}

void Engine::stop() {
  TraceFlush flush;
  std::chrono::milliseconds grace;
  // The replicator's beginStop both asks for the stop and fills grace. When it returns false there
  // is nothing to join, and grace is left unset and unused.
  if (!replicator_.beginStop(grace)) return;
  // The lambda lets the dispatcher skip the preset answer for messages whose copy the standby
  // already holds.
  dispatcher_.finishStop(grace, [this](uint64_t copy) { return replicator_.standbyHolds(copy); });
}

void Engine::attachPeer(const std::string& environment, const std::string& host) {
  TraceFlush flush;
  replicator_.attachPeer(environment, host);
}

DorvekBindingsIdl_ptr Engine::remoteBindings() { return replicator_.remoteBindings(); }

bool Engine::keepCopies(const ULongLongList& copies, uint64_t from, bool stale, const std::string& unbound,
                        uint64_t sentAt, std::vector<uint64_t>& missing, CopySecret& secret) {
  TraceFlush flush;
  return replicator_.keepCopies(copies, from, stale, unbound, sentAt, missing, secret);
}

void Engine::copiesCompleted(const OctetList& secret, const ULongLongList& copies) {
  TraceFlush flush;
  replicator_.copiesCompleted(secret, copies);
}

void Engine::answersPending(const OctetList& secret, const DvkPendingAnswerList& answers) {
  TraceFlush flush;
  replicator_.answersPending(secret, answers);
}

void Engine::copiesCaughtUp(const OctetList& secret) {
  TraceFlush flush;
  replicator_.copiesCaughtUp(secret);
}

void Engine::forgetModule(KvoDvkModule* servant) {
  TraceFlush flush;
  std::vector<EntryPtr> left;
  // The replicator's part first, under its own lock.
  replicator_.forgetModule(servant, left);
  // Runs after the replicator, so left collects both parts' messages. The dispatcher's part waits
  // until no call of this servant is in flight.
  dispatcher_.forgetModule(servant, left);
  // The leftover messages get no answer here; each one is only traced, at level 0.
  for (EntryPtr& e : left) DVK_TRACE(0, kTraceFile, "Message " << describe(*e) << " dropped: its module is gone");
}

void Engine::setPrinting(bool on, const std::string& what) { dispatcher_.setPrinting(on, what); }

DvkListLengthList* Engine::dump(bool withContents) {
  TraceFlush flush;
  // The dump starts at the replicator, not the dispatcher.
  return replicator_.dump(withContents);
}

}  // namespace dvkq
