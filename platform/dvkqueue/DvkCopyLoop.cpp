// The online side of the replicator: the copy sender, one thread. It sends
// the copies the standby does not hold, in number order, one at a time, and
// between them the acknowledgements, the answers pending and the end of a
// catch-up; it attaches a given-up standby again when its back-off is over.
#include "DvkCopySender.h"

#include <algorithm>

#include "DvkEngineShared.h"

namespace dvkq {
namespace {

// Acknowledgements and answers go at once when no copy waits, else at the latest after this many.
const size_t kNoteBatch = 64;
// Answer values per call to the standby.
const size_t kAnswersPerCall = 256;

}  // namespace

void CopySender::copyLoop() {
  OrbThread orbThread;
  std::unique_lock<std::mutex> lock(rMu_);
  auto flushUnlocked = [&] {
    TraceLog::Traces traces = TraceLog::take();
    if (traces.empty()) return;
    lock.unlock();
    writeTraces(traces);
    lock.lock();
  };
  while (true) {
    flushUnlocked();
    if (dispatcher_.stoppingNow()) break;
    if (peer_ == Peer::CatchingUp && !attaching_ && toSend_.empty()) {
      caughtUpLocked();
      continue;
    }
    if (peer_ == Peer::GivenUp && !attaching_ && Clock::now() >= probeAt_) {
      // Attached again as soon as it answers.
      lock.unlock();
      attach(true);
      lock.lock();
      continue;
    }
    if (!attachedLocked() || attaching_ || (toSend_.empty() && outbox_.empty())) {
      if (peer_ == Peer::GivenUp && !attaching_)
        copyCv_.wait_until(lock, probeAt_);
      else
        copyCv_.wait(lock);
      continue;
    }
    if (outbox_.size() >= kNoteBatch || toSend_.empty()) {
      // Every acknowledged copy was delivered before its message could finish.
      if (!sendNotes(lock)) giveUpLocked("acknowledgements did not reach it");
      continue;
    }
    sendNextCopyLocked(lock);
  }
  // Last acknowledgements, so that the standby replays as little as possible.
  while (attachedLocked() && !attaching_ && !outbox_.empty() && sendNotes(lock)) {
  }
  // Messages still waiting for their copies (their front calls returned during an attach).
  for (auto& item : pending_) {
    if (!item.second.entry) continue;
    DVK_TRACE_LATER(0, "Message " << describe(*item.second.entry) << " not sent: the queue stopped");
    item.second.entry.reset();
  }
  flushUnlocked();
}

// The first copy the standby misses, sent without the lock: held once its
// call returned, and its message goes on then; any other outcome gives the
// standby up.
void CopySender::sendNextCopyLocked(std::unique_lock<std::mutex>& lock) {
  const uint64_t number = *toSend_.begin();
  toSend_.erase(toSend_.begin());
  auto next = pending_.find(number);
  if (next == pending_.end()) return;
  Pending& copy = next->second;
  copy.sent = true;
  inFlight_ = number;
  inFlightServant_ = copy.servant;
  KvoProcessIdl_var front = copy.servant->standbyFront.get();
  // What the call needs, taken here: the message may be done meanwhile.
  Pending job;
  job.operation = copy.operation;
  const std::string name = copy.name;
  job.name = name;
  job.type = CORBA::TypeCode::_duplicate(copy.type.in());
  job.args = copy.args;
  CopyMarker marker;
  marker.secret = peerSecret_;
  marker.copy = number;
  marker.boundMs = static_cast<uint32_t>(dispatcher_.settings().copyWait.count());
  const uint64_t attachCount = attachCount_;
  lock.unlock();
  const CopyResult result = sendCopy(front.in(), job, number, marker);
  front = KvoProcessIdl::_nil();
  job = Pending();
  lock.lock();
  inFlight_ = 0;
  inFlightServant_ = nullptr;
  copyIdleCv_.notify_all();
  copyDoneCv_.notify_all();
  // Handing a message on may complete it at once: its copy is looked up again after.
  auto it = pending_.find(number);
  if (result == CopyResult::Sent && it != pending_.end()) {
    setHeldLocked(number, it->second, true);
    toSend_.erase(number);
    queueAnswerLocked(number, it->second);
    handOnLocked(number);
  }
  // A copy sent before the last attach carried its secret: that attach
  // decided what the standby misses.
  if (attachCount != attachCount_) {
    it = pending_.find(number);
    if (it != pending_.end() && it->second.held) handOnLocked(number);
    return;
  }
  // A copy that the standby may not hold is never counted as held: it goes
  // as a missing one once the standby is attached again.
  switch (result) {
    case CopyResult::Sent:
      break;
    case CopyResult::NoFront:
      giveUpLocked("no front of it is bound for " + name);
      break;
    case CopyResult::Refused:
      giveUpLocked("it refused a copy");
      break;
    case CopyResult::NotReached:
      giveUpLocked("a copy did not reach it");
      break;
    case CopyResult::Failed:
      giveUpLocked("a copy failed: it may not hold it");
      break;
  }
}

CopySender::CopyResult CopySender::sendCopy(KvoProcessIdl_ptr front, const Pending& copy, uint64_t number,
                                            const CopyMarker& marker) {
  const std::string what = copy.name + " (copy " + std::to_string(number) + ")";
  try {
    if (CORBA::is_nil(front)) return CopyResult::NoFront;
    // A standby that takes longer than the front calls wait for a copy is
    // given up, whether a call waits for this one or not.
    const Settings settings = dispatcher_.settings();
    omniORB::setClientCallTimeout(
        front, std::min<CORBA::ULong>(settings.callTimeoutMs, static_cast<CORBA::ULong>(settings.copyWait.count())));
    CORBA::NVList_var args = decodeArgs(*copy.args);
    CORBA::NamedValue_var result;
    orb()->create_named_value(result.out());
    CORBA::Request_var request;
    front->_create_request(CORBA::Context::_nil(), copy.operation.c_str(), args.in(), result.in(), request.out(), 0);
    request->set_return_type(copy.type.in());
    {
      // Stamped last: the standby measures how late the copy reaches it from here.
      CopyMarker stamped = marker;
      stamped.sentUs = steadyMicros();
      OutgoingCopy outgoing(stamped);
      request->invoke();
    }
    if (CORBA::Exception* failure = request->env()->exception()) {
      CORBA::SystemException* system = CORBA::SystemException::_downcast(failure);
      DVK_TRACE(0, kTraceFile, "Copy of " << what << " to the standby failed: " << exceptionText(*failure));
      if (system && CORBA::NO_PERMISSION::_downcast(system)) return CopyResult::Refused;
      // Unreachable, hung or its connection broken.
      if (system && (callerLost(*system) || CORBA::TIMEOUT::_downcast(system) ||
                     CORBA::TRANSIENT::_downcast(system) || CORBA::COMM_FAILURE::_downcast(system)))
        return CopyResult::NotReached;
      return CopyResult::Failed;
    }
    return CopyResult::Sent;
  } catch (const CORBA::NO_PERMISSION& e) {
    DVK_TRACE(0, kTraceFile, "Copy of " << what << " to the standby failed: " << exceptionText(e));
    return CopyResult::Refused;
  } catch (const CORBA::SystemException& e) {
    DVK_TRACE(0, kTraceFile, "Copy of " << what << " to the standby failed: " << exceptionText(e));
    return CopyResult::NotReached;
  } catch (...) {
    DVK_TRACE(0, kTraceFile, "Copy of " << what << " to the standby failed");
    return CopyResult::Failed;
  }
}

bool CopySender::sendNotes(std::unique_lock<std::mutex>& lock) {
  if (outbox_.empty()) return true;
  const Note::Kind kind = outbox_.front().kind;
  ULongLongList acks;
  std::vector<std::pair<uint64_t, CopyBufferPtr>> answers;
  std::vector<uint64_t> numbers;
  while (!outbox_.empty() && outbox_.front().kind == kind) {
    const Note note = outbox_.front();
    outbox_.pop_front();
    if (kind == Note::CaughtUp) break;
    if (kind == Note::Ack) {
      numbers.push_back(note.copy);
      continue;
    }
    // Answers whose messages are done meanwhile are not sent.
    auto it = pending_.find(note.copy);
    if (it != pending_.end() && it->second.answer) answers.emplace_back(note.copy, it->second.answer);
    if (answers.size() >= kAnswersPerCall) break;
  }
  acks.length(static_cast<CORBA::ULong>(numbers.size()));
  for (CORBA::ULong i = 0; i < acks.length(); ++i) acks[i] = numbers[i];
  DorvekBindingsIdl_var peer = DorvekBindingsIdl::_duplicate(remote_.in());
  OctetList_var secret = octetsOf(peerSecret_);
  const uint64_t attachCount = attachCount_;
  lock.unlock();
  bool reached = true;
  if (!CORBA::is_nil(peer.in())) {
    try {
      if (kind == Note::Ack && acks.length() > 0) {
        peer->copiesCompleted(secret.in(), acks);
      } else if (kind == Note::Answer && !answers.empty()) {
        DvkPendingAnswerList list;
        list.length(static_cast<CORBA::ULong>(answers.size()));
        CORBA::ULong n = 0;
        for (const auto& answer : answers) {
          try {
            // Decoded into the list in place: new values, never copies.
            decodeValues(*answer.second, list[n].values);
            list[n++].copy = answer.first;
          } catch (const CORBA::SystemException&) {
            list[n].values.length(0);
          }
        }
        list.length(n);
        if (n > 0) peer->answersPending(secret.in(), list);
      } else if (kind == Note::CaughtUp) {
        peer->copiesCaughtUp(secret.in());
      }
    } catch (const CORBA::Exception& e) {
      DVK_TRACE(0, kTraceFile, (kind == Note::Ack ? "Acknowledgements" : kind == Note::Answer ? "Pending answers"
                                                                                              : "Catching up")
                                   << " to the standby failed: " << exceptionText(e));
      reached = false;
    }
  }
  answers.clear();
  lock.lock();
  return reached || attachCount != attachCount_;
}

}  // namespace dvkq
