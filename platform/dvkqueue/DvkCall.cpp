// One call to a server and what its outcome does: the dispatcher takes the
// next message of a lane, checks the server first after an idle gap or a
// broken connection, sends the call without a lock, and then answers it, or
// keeps it waiting (unreachable, put off until later, its connection closed
// for it) or answers it with its preset (may have run, refused for itself,
// failed). How a failure is read is in DvkEngineShared.h.
#include "DvkDispatcher.h"

#include <omniORB4/internal/orbParameters.h>

#include <algorithm>

#include "DvkEngineShared.h"

#include "Dorvek_i.h"

namespace dvkq {
namespace {

// Expired messages dropped under one hold of the lock: front calls wait for it.
const size_t kDropBatch = 256;
// Attempts of a call whose connection closed for it while its server answers
// other calls: it never reached a servant, so it may go again.
const unsigned kMaxRefusals = 3;

// ARG_INOUT is ARG_IN | ARG_OUT: modes are compared, never masked.
bool hasOutValues(CORBA::NVList_ptr list) {
  if (CORBA::is_nil(list)) return false;
  for (CORBA::ULong i = 0; i < list->count(); ++i) {
    const CORBA::Flags mode = list->item(i)->flags() & (CORBA::ARG_IN | CORBA::ARG_OUT | CORBA::ARG_INOUT);
    if (mode == CORBA::ARG_OUT || mode == CORBA::ARG_INOUT) return true;
  }
  return false;
}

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
  // While a call checks the server, the lane's others wait for the check.
  if (lane.checking || (!reconnect && lane.inFlight >= settings_.inflight)) return;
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
  Try how;
  how.reconnect = reconnect;
  how.probe = !lane.unreachable;
  // Connections that stayed idle may have died with the server's process, and
  // after one broke the others likely did: a call written on a dead one is
  // lost, yet counts as one that may have run. So such a call checks first,
  // as does every new attempt on a server that could not be reached.
  how.check = reconnect || lane.checkFirst || (lane.inFlight == 0 && now - lane.lastDone >= settings_.slowAfter);
  lane.checking = how.check;
  ++lane.inFlight;
  lane.retrying = reconnect;
  lane.sending.push_back(entry.get());
  // Other callers' calls may take the destination's other slots meanwhile.
  if (!reconnect) {
    Wakes more;
    rescheduleLocked(lane, more);
  }
  // This thread goes into a call: another takes the lane's next call, or
  // waits for the timers if none does (only one dispatcher waits for them).
  const bool wakeAnother = lane.runQueued || timersUnwatchedLocked();
  // A server known to be slow has this thread counted as lost at once.
  pool_.beginCallLocked(self, &lane, kServer, lane.slow);
  lock.unlock();
  if (wakeAnother) workCv_.notify_one();
  ++Dorvek_i::CycleNumber;
  const Clock::time_point started = Clock::now();
  Outcome outcome = attempt(lane, *entry, how);
  lock.lock();
  lane.slow = pool_.endCallLocked(self);
  --lane.inFlight;
  if (reconnect) lane.retrying = false;
  lane.sending.erase(std::find(lane.sending.begin(), lane.sending.end(), entry.get()));
  now = Clock::now();
  lane.lastDone = now;
  // A check that failed: the outcome below decides for the lane.
  if (how.check && !how.checked) lane.checking = false;
  if (how.broken) lane.checkFirst = true;
  if (outcome == Outcome::Reached) lane.lastReply = now;
  // A call that does not reach a server that answers other calls meanwhile
  // is this call's problem, not the server's.
  if (outcome == Outcome::Unreachable && !reconnect && lane.lastReply > started)
    outcome = how.later ? Outcome::Later : Outcome::Refused;
  if (outcome == Outcome::Later) {
    // The server asked for later: the call waits with back-off, like one for
    // an unreachable server, within the wait period, and its caller's next
    // calls stay behind it; the server's other callers go on.
    startWaitLocked(lane, *entry, now);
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
    startWaitLocked(lane, *entry, now);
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

// The server's connections stayed idle, or one of them broke: they may have
// died with its process, and a call written on a dead one is lost although
// it counts as one that may have run. A locate request has no side effect:
// each one that fails on a dead connection closes it, so the checks go on
// until one gets through or the server cannot be reached, at most once for
// every connection the ORB may hold to it. No lock is held.
Dispatcher::Outcome Dispatcher::checkServer(Lane& lane, Entry& entry, KvoProcessIdl_ptr target, Try& how) {
  const unsigned most = omni::orbParameters::maxGIOPConnectionPerServer + 1;
  unsigned broken = 0;
  Outcome outcome = Outcome::Unreachable;
  for (unsigned k = 0; k < most; ++k) {
    try {
      outcome = target->_non_existent() ? Outcome::Unreachable : Outcome::Reached;
      if (outcome == Outcome::Unreachable)
        DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " did not reach its server: it has no such object");
      break;
    } catch (const CORBA::SystemException& e) {
      if (CORBA::COMM_FAILURE::_downcast(&e) || brokenConnection(e)) {
        ++broken;  // a dead connection, closed now
        continue;
      }
      if (isUnreachable(e) || mayHaveRun(e) || CORBA::OBJECT_NOT_EXIST::_downcast(&e)) {
        DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " did not reach its server (checked before it was sent): "
                                         << exceptionText(e));
        how.later = saysLater(e);
        outcome = Outcome::Unreachable;
      } else {
        outcome = Outcome::Reached;  // the check tells nothing: the call goes as it would have
      }
      break;
    }
  }
  if (broken > 0)
    DVK_TRACE(0, kTraceFile, "Server of module " << lane.servant->objectId.in() << ": " << broken
                                                 << " broken connection(s) closed before call " << describe(entry));
  if (outcome != Outcome::Reached) {
    try {
      lane.servant->clearDestination(lane.destination);
    } catch (...) {
    }
    return outcome;
  }
  // The lane's other calls may go now.
  std::unique_lock<std::mutex> lock(mu_);
  how.checked = true;
  lane.checking = false;
  lane.checkFirst = false;
  Wakes wakes;
  rescheduleLocked(lane, wakes);
  lock.unlock();
  wake(wakes);
  return Outcome::Reached;
}

// Sends one message to its server. No lock is held.
Dispatcher::Outcome Dispatcher::attempt(Lane& lane, Entry& entry, Try& how) {
  KvoDvkModule* servant = lane.servant;
  const CORBA::ULong destination = lane.destination;
  DvkMessage& m = *entry.msg;
  const CORBA::ULong timeoutMs = settings().callTimeoutMs;
  KvoProcessIdl_var target;
  // A call that did not reach its server: the server may still answer others.
  auto notReached = [&](const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " did not reach its server: " << exceptionText(e));
    how.later = saysLater(e);
    if (how.probe && !CORBA::is_nil(target.in()) && serverAnswers(target.in()))
      return how.later ? Outcome::Later : Outcome::Refused;
    try {
      servant->clearDestination(destination);
    } catch (...) {
    }
    return Outcome::Unreachable;
  };
  // A call its server's code, or an ORB on the way, refused (completed NO):
  // server code raises these after it has acted as well, so it never goes again.
  auto refused = [&](const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " refused by its server or its ORB (" << e._name()
                                     << ", completed NO): answered with its preset, not sent again");
    return Outcome::Failed;
  };
  auto mayHaveRunNow = [&](const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Call " << describe(entry) << " may have run, not sent again: " << exceptionText(e));
    how.broken = brokenConnection(e);
    servant->clearDestination(destination);
    return Outcome::MayHaveRun;
  };
  try {
    m.unpack();
    if (how.reconnect) {
      servant->clearDestination(destination);
      if (servant->connectToServer(destination) == 0) return Outcome::Unreachable;
    }
    target = KvoProcessIdl::_duplicate(servant->getDestination(destination));
    if (CORBA::is_nil(target.in()) && !how.reconnect) {
      if (servant->connectToServer(destination) == 0) return Outcome::Unreachable;
      target = KvoProcessIdl::_duplicate(servant->getDestination(destination));
    }
    if (CORBA::is_nil(target.in())) return Outcome::Unreachable;
    omniORB::setClientCallTimeout(target.in(), timeoutMs);
    if (how.check) {
      const Outcome checked = checkServer(lane, entry, target.in(), how);
      if (checked != Outcome::Reached) return checked;
    }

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
      if (system && refusedForItself(*system)) return refused(*system);
      if (system && mayHaveRun(*system)) return mayHaveRunNow(*system);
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
    if (refusedForItself(e)) return refused(e);
    if (mayHaveRun(e)) return mayHaveRunNow(e);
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

}  // namespace dvkq
