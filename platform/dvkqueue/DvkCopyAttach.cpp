// The online side of the replicator: attach, give-up, attaching again and
// the end of a catch-up. An attach binds every front of the standby and tells
// it which copies to keep; until every front is bound, or while the standby
// cannot be reached, it is given up and attached again with back-off by the
// copy sender.
#include "DvkCopySender.h"

#include <algorithm>
#include <cstdlib>

#include "DvkEngineShared.h"

namespace dvkq {
namespace {

thread_local bool tlsUnreplicated = false;  // this thread builds a call without standby arguments

long long msOf(std::chrono::milliseconds ms) { return static_cast<long long>(ms.count()); }

}  // namespace

// ---------------------------------------------------------------------------
// Calls built without standby arguments while an attach begins

int CopySender::standbyArgsWanted() {
  if (argsWanted_.load()) return 1;
  // Counted before the flag is read again: an attach that sets the flag
  // after this read sees the count and waits for the insert.
  if (!tlsUnreplicated) {
    tlsUnreplicated = true;
    unreplicated_.fetch_add(1);
  }
  if (argsWanted_.load()) {
    releaseUnreplicated();
    return 1;
  }
  return 0;
}

// Without rMu_ unless an attach waits: the count and the flag are sequentially
// consistent, so an attach that set its flag after this decrement sees it.
void CopySender::releaseUnreplicated() {
  if (!tlsUnreplicated) return;
  tlsUnreplicated = false;
  if (unreplicated_.fetch_sub(1) == 1 && attachWaiting_.load()) {
    std::lock_guard<std::mutex> guard(rMu_);  // the attach is asleep on its condition, or sees the count
    unreplicatedCv_.notify_all();
  }
}

void CopySender::releaseUnreplicatedLocked() {
  if (!tlsUnreplicated) return;
  tlsUnreplicated = false;
  if (unreplicated_.fetch_sub(1) == 1 && attachWaiting_.load()) unreplicatedCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Give-up

// The standby holds up the front calls, or cannot be reached: calls go on,
// numbered, their copies kept until it is attached again (the sender tries
// with back-off). The copy on its way may have reached it.
void CopySender::giveUpLocked(const std::string& why) {
  if (!attachedLocked()) return;
  setGivenUpLocked(why, dispatcher_.settings().retryFirst);
  DVK_TRACE_LATER(0, "Standby instance " << peerName_ << " given up (" << why
                                         << "): its copies are stale until it is attached again");
}

void CopySender::setGivenUpLocked(const std::string& why, std::chrono::milliseconds backoff) {
  peer_ = Peer::GivenUp;
  givenUpWhy_ = why;
  peerBoundNow_ = false;
  if (inFlight_ != 0) {
    auto it = pending_.find(inFlight_);
    if (it != pending_.end()) it->second.sent = true;
  }
  toSend_.clear();  // the next attach learns what the standby misses
  releaseEntriesLocked();
  // An attach under way has told the standby what to keep: the completions
  // since then are its to acknowledge (it clears them itself if it fails).
  if (!attaching_) {
    collecting_ = false;
    outbox_.clear();
  }
  probeBackoff_ = backoff;
  probeAt_ = Clock::now() + probeBackoff_;
  copyCv_.notify_all();
  copyDoneCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Attach

void CopySender::attachPeer(const std::string& environment, const std::string& host) {
  {
    std::lock_guard<std::mutex> guard(rMu_);
    environment_ = environment;
    host_ = host;
  }
  attach(false);
}

// An attach in three steps: what the standby is told is taken under rMu_;
// the standby is reached and its fronts bound without it; then its answer
// decides: not attached (not reached, not a standby), given up until every
// front is bound, or attached.
bool CopySender::attach(bool probe) {
  TraceFlush flush;
  AttachRequest request;
  {
    std::lock_guard<std::mutex> guard(rMu_);
    if (!beginAttachLocked(probe, request)) return false;
  }
  AttachReply reply;
  callStandby(request, reply);

  std::unique_lock<std::mutex> lock(rMu_);
  attaching_ = false;
  copyCv_.notify_all();
  if (!reply.failure.empty()) {
    notAttachedLocked(lock, probe, reply);
    return false;
  }
  const bool first = peer_ == Peer::None;
  if (first) wantStandbyArgsLocked(lock);
  secretOf(reply.secret.in(), peerSecret_);
  ++attachCount_;
  peerName_ = reply.peerName;
  if (!reply.unbound.empty()) {
    notAllBoundLocked(reply);
    return false;
  }
  completeAttachLocked(request, reply, first);
  return true;
}

bool CopySender::beginAttachLocked(bool probe, AttachRequest& request) {
  if (attaching_ || (probe && peer_ != Peer::GivenUp)) return false;
  attaching_ = true;
  // The completions so far show in what the standby keeps; those from
  // here are acknowledged once the attach completes.
  collecting_ = true;
  request.saved.swap(outbox_);
  request.keep.length(static_cast<CORBA::ULong>(pending_.size()));
  CORBA::ULong i = 0;
  for (const auto& item : pending_) request.keep[i++] = item.first;
  request.from = nextCopy_;
  request.stale = peer_ == Peer::GivenUp || peer_ == Peer::CatchingUp;
  request.environment = environment_;
  request.host = host_;
  return true;
}

// Resolves the standby's bindings, binds the fronts to its fronts and tells
// it what to keep. No lock held: these are calls to the standby.
void CopySender::callStandby(const AttachRequest& request, AttachReply& reply) {
  const char* peer = std::getenv("KVO_DVK_PEER");
  const std::string peerName = peer ? peer : "";
  reply.peerName = peerName;
  reply.named = !peerName.empty() && VelmoORB::inst;
  std::string& failure = reply.failure;
  try {
    if (peerName.empty()) {
      failure = "no peer instance named (KVO_DVK_PEER)";
    } else if (!VelmoORB::inst) {
      failure = "the platform is not initialised";
    } else {
      CORBA::Object_var object;
      DorvekBindingsIdl_var bindings;
      if (VelmoORB::inst->resolveObject(object.out(), peerName.c_str(), "DorvekBindingsIdl", 0) == 1)
        bindings = DorvekBindingsIdl::_narrow(object.in());
      else
        bindings = DorvekBindingsIdl::_unchecked_narrow(object.in());
      if (CORBA::is_nil(bindings.in())) {
        failure = "no bindings of the peer instance " + peerName;
      } else {
        omniORB::setClientCallTimeout(bindings.in(), dispatcher_.settings().callTimeoutMs);
        {
          std::lock_guard<std::mutex> guard(rMu_);
          if (!CORBA::is_nil(remote_.in())) retiredRemotes_.push_back(remote_._retn());
          remote_ = DorvekBindingsIdl::_duplicate(bindings.in());
        }
        // The fronts first: a standby whose fronts cannot all be bound yet
        // (it is still creating them) is told that its copies are stale.
        reply.unbound = bindFronts(request.environment, request.host);
        const KvoStatusIdl status =
            bindings->keepCopies(request.keep, request.from, request.stale || !reply.unbound.empty(),
                                 reply.unbound.c_str(), steadyMicros(), reply.missing.out(), reply.secret.out());
        if (status.major != 0) {
          failure = "the peer instance " + peerName + " is not a standby (" + std::to_string(status.major) + "," +
                    std::to_string(status.minor) + ")";
        } else if (reply.secret->length() != CopySecret().size()) {
          failure = "the peer instance " + peerName + " agreed no secret";
        }
      }
    }
  } catch (const CORBA::Exception& e) {
    failure = "peer instance " + peerName + " not reached: " + exceptionText(e);
  } catch (...) {
    failure = "peer instance " + peerName + " not reached";
  }
}

// The standby was not reached, or is no standby: an attached one is given
// up; a standby announced and not up yet is given up from the start; a
// given-up one is tried again after a longer back-off.
void CopySender::notAttachedLocked(std::unique_lock<std::mutex>& lock, bool probe, const AttachReply& reply) {
  const std::string& failure = reply.failure;
  collecting_ = false;
  outbox_.clear();
  if (attachedLocked()) {
    // Announced again and not attached: a standby that restarted holds none
    // of the copies, so it is in step no longer; attached again once it answers.
    DVK_TRACE_LATER(0, "standbyEnvironmentUp: " << failure);
    giveUpLocked(failure);
    return;
  }
  if (peer_ == Peer::None && reply.named) {
    // Announced, and not up yet (a standby announced as soon as it starts
    // serves its bindings a little later): given up from the start, so
    // that the calls from here are numbered and their copies kept for it,
    // and attached as soon as it answers.
    wantStandbyArgsLocked(lock);
    if (peer_ != Peer::None) return;  // attached meanwhile
    peerName_ = reply.peerName;
    setGivenUpLocked(failure, dispatcher_.settings().retryFirst);
    dispatcher_.startCopier();  // it attaches the standby
    DVK_TRACE_LATER(0, "standbyEnvironmentUp: " << failure << "; tried again in " << msOf(probeBackoff_)
                                                << " ms");
    return;
  }
  if (peer_ == Peer::GivenUp) {
    givenUpWhy_ = failure;
    probeBackoff_ = longerBackoffLocked();
    probeAt_ = Clock::now() + probeBackoff_;
  }
  if (probe)
    DVK_TRACE_LATER(4, "Standby instance " << reply.peerName << " not attached again yet (" << failure
                                           << "): next try in " << msOf(probeBackoff_) << " ms");
  else
    DVK_TRACE_LATER(0, "standbyEnvironmentUp: " << failure);
}

// Not in step until every front is bound: given up (the standby knows
// that it is stale), the copies kept, and attached again with back-off.
void CopySender::notAllBoundLocked(const AttachReply& reply) {
  const bool again = peer_ == Peer::GivenUp;
  collecting_ = false;
  setGivenUpLocked("front(s) " + reply.unbound + " not bound yet",
                   again ? longerBackoffLocked() : dispatcher_.settings().retryFirst);
  dispatcher_.startCopier();  // it attaches the standby again
  if (again)
    DVK_TRACE_LATER(4, "Standby instance " << reply.peerName << " not attached again yet (" << givenUpWhy_
                                           << "): next try in " << msOf(probeBackoff_) << " ms");
  else
    DVK_TRACE_LATER(0, "Standby instance " << reply.peerName << " not attached (" << givenUpWhy_
                                           << "): its copies are stale until it is; next try in "
                                           << msOf(probeBackoff_) << " ms");
}

// Attached: what the standby misses goes first, in number order: the copies
// it does not hold (never sent, lost with a restart, on their way when it was
// given up) and those of the calls accepted during the attach.
void CopySender::completeAttachLocked(const AttachRequest& request, const AttachReply& reply, bool first) {
  std::set<uint64_t> lost;
  const ULongLongList& missing = reply.missing.in();
  for (CORBA::ULong i = 0; i < missing.length(); ++i) lost.insert(missing[i]);
  toSend_.clear();
  std::vector<uint64_t> heldAlready;  // waiting for their copies, which reached the standby before the attach
  for (auto& item : pending_) {
    Pending& copy = item.second;
    copy.answerQueued = false;
    setHeldLocked(item.first, copy, item.first < request.from && lost.count(item.first) == 0);
    if (copy.held) {
      copy.sent = true;
      if (copy.entry) heldAlready.push_back(item.first);
    } else {
      toSend_.insert(item.first);
    }
  }
  outbox_.erase(std::remove_if(outbox_.begin(), outbox_.end(), [](const Note& n) { return n.kind != Note::Ack; }),
                outbox_.end());
  // Catching up while a call went on without its copy: until the standby
  // holds those, calls do not wait for theirs.
  const bool behind =
      std::any_of(toSend_.begin(), toSend_.end(), [&](uint64_t n) { return !pending_.at(n).entry; });
  peer_ = behind ? Peer::CatchingUp : Peer::InSync;
  for (uint64_t copy : heldAlready) handOnLocked(copy);
  if (behind) releaseEntriesLocked();
  peerBoundNow_ = true;
  collecting_ = false;
  size_t answers = 0;
  for (auto& item : pending_) {
    queueAnswerLocked(item.first, item.second);
    answers += item.second.answerQueued ? 1 : 0;
  }
  staleTold_ = request.stale;
  if (request.stale && peer_ == Peer::InSync) outbox_.push_back(Note{Note::CaughtUp, 0});
  probeBackoff_ = dispatcher_.settings().retryFirst;
  dispatcher_.startCopier();  // the thread pools are the dispatcher's
  copyCv_.notify_all();
  copyDoneCv_.notify_all();
  if (first)
    DVK_TRACE_LATER(0, "Standby instance " << reply.peerName << " attached: queued calls are copied to it");
  else
    DVK_TRACE_LATER(0, "Standby instance " << reply.peerName << " attached again: " << toSend_.size()
                                           << " copy(ies) it misses go first, " << answers
                                           << " pending answer(s) with them");
}

// The standby holds the copy of every pending call again: front calls wait
// for their copies from here, and a standby told it was stale learns that it
// is not any more.
void CopySender::caughtUpLocked() {
  peer_ = Peer::InSync;
  if (staleTold_) outbox_.push_back(Note{Note::CaughtUp, 0});
  copyDoneCv_.notify_all();
  DVK_TRACE_LATER(0, "Standby instance " << peerName_ << " caught up: it holds the copy of every pending call");
}

// A given-up standby that an attempt did not attach either waits longer for the next.
std::chrono::milliseconds CopySender::longerBackoffLocked() const {
  return std::min(probeBackoff_ * 2, dispatcher_.settings().retryMax);
}

// From here front calls carry standby arguments; those built without them
// just before are accepted before the attach completes, so that no call is
// accepted without a copy while the standby is attached.
void CopySender::wantStandbyArgsLocked(std::unique_lock<std::mutex>& lock) {
  argsWanted_ = true;
  attachWaiting_ = true;
  const bool drained = unreplicatedCv_.wait_for(lock, dispatcher_.settings().copyWait,
                                                [&] { return unreplicated_.load() <= 0; });
  attachWaiting_ = false;
  if (!drained)
    DVK_TRACE_LATER(0, "standbyEnvironmentUp: " << unreplicated_.load()
                                                << " front call(s) built without standby arguments not queued yet");
}

// Binds every front to the same front of the standby, anew: a reference of
// an earlier attach may name a front of a process that is gone, and a front
// that its peer does not have yet keeps its old reference. The names of the
// fronts left unbound, or empty.
std::string CopySender::bindFronts(const std::string& environment, const std::string& host) {
  std::string unbound;
  for (const CreatedModule& module : createdModules()) {
    module.servant->standbyFront.clear();
    int bound = 0;
    try {
      bound = module.servant->setStandByUp(environment.c_str(), host.c_str());
    } catch (const CORBA::Exception& e) {
      DVK_TRACE(0, kTraceFile, "setStandByUp of " << module.name << " failed: " << exceptionText(e));
    } catch (...) {
      DVK_TRACE(0, kTraceFile, "setStandByUp of " << module.name << " failed");
    }
    if (bound == 1) continue;
    unbound += (unbound.empty() ? "" : ", ") + module.name;
  }
  return unbound;
}

DorvekBindingsIdl_ptr CopySender::remoteBindings() {
  std::lock_guard<std::mutex> guard(rMu_);
  return remote_.in();
}

}  // namespace dvkq
