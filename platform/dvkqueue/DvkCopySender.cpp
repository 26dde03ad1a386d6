// The online side of the replicator: standby copies, their acknowledgements
// and the answers pending on the online instance, attach, give-up and
// attaching again.
#include "DvkCopySender.h"

#include <omniORB4/cdrStream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "DvkEngineShared.h"

namespace dvkq {
namespace {

// Acknowledgements and answers go at once when no copy waits, else at the latest after this many.
const size_t kNoteBatch = 64;
// Answer values per call to the standby.
const size_t kAnswersPerCall = 256;

thread_local bool tlsUnreplicated = false;  // this thread builds a call without standby arguments

// Result type of a front operation, for the standby copy: the type of the
// standby result value (a front whose operation returns a status types it),
// else nothing.
CORBA::TypeCode_ptr copyResultType(const DvkMessage& m) {
  CORBA::NamedValue_ptr result = m.standbyResult();
  if (!CORBA::is_nil(result) && result->value()) {
    CORBA::TypeCode_var type = result->value()->type();
    if (type->kind() != CORBA::tk_null) return CORBA::TypeCode::_duplicate(type.in());
  }
  return CORBA::TypeCode::_duplicate(CORBA::_tc_void);
}

CopyBufferPtr bufferOf(cdrMemoryStream& out) {
  std::shared_ptr<CopyBuffer> buffer = std::make_shared<CopyBuffer>();
  buffer->size = out.bufSize();
  // new[] aligns the buffer as the stream that reads it needs.
  buffer->data.reset(new char[buffer->size ? buffer->size : 1]);
  std::memcpy(buffer->data.get(), out.bufPtr(), buffer->size);
  return buffer;
}

// The original values are encoded, each with its type: a copy of an Any
// holding a nil reference could not be.
CopyBufferPtr encodeArgs(CORBA::NVList_ptr list) {
  cdrMemoryStream out;
  const CORBA::ULong count = list->count();
  count >>= out;
  for (CORBA::ULong i = 0; i < count; ++i) {
    CORBA::NamedValue_ptr item = list->item(i);
    out.marshalString(item->name() ? item->name() : "");
    static_cast<CORBA::ULong>(item->flags()) >>= out;
    *item->value() >>= out;
  }
  return bufferOf(out);
}

// New values decoded from the buffer, never copies of the old ones.
CORBA::NVList_ptr decodeArgs(const CopyBuffer& buffer) {
  cdrMemoryStream in(buffer.data.get(), buffer.size);
  CORBA::NVList_var list;
  orb()->create_list(0, list.out());
  CORBA::ULong count = 0;
  count <<= in;
  for (CORBA::ULong i = 0; i < count; ++i) {
    CORBA::String_var name = in.unmarshalString();
    CORBA::ULong flags = 0;
    flags <<= in;
    CORBA::Any value;
    value <<= in;
    list->add_value(name.in(), value, flags);
  }
  return list._retn();
}

CopyBufferPtr encodeValues(const CORBA::AnySeq& values) {
  cdrMemoryStream out;
  values >>= out;
  return bufferOf(out);
}

void decodeValues(const CopyBuffer& buffer, CORBA::AnySeq& values) {
  cdrMemoryStream in(buffer.data.get(), buffer.size);
  values <<= in;
}
long long msOf(std::chrono::milliseconds ms) { return static_cast<long long>(ms.count()); }

}  // namespace

CopySender::CopySender(Dispatcher& dispatcher, std::mutex& lock) : dispatcher_(dispatcher), rMu_(lock) {
  dispatcher_.connectReplicator([this](const std::vector<uint64_t>& copies) { completed(copies); },
                                [this] { copyLoop(); });
  dispatcher_.connectAnswerPending([this](uint64_t copy, CORBA::AnySeq* values) { answerPending(copy, values); });
}

void CopySender::configure(CORBA::ULong waitPeriodSeconds) {
  std::lock_guard<std::mutex> guard(rMu_);
  dispatcher_.configure(waitPeriodSeconds);
  // Copy numbers must never repeat across instances: start from the clock.
  if (nextCopy_ == 0) {
    nextCopy_ = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
}

int CopySender::peerBound() const {
  // Asked by every front call: it must not wait for a lock behind the dispatchers.
  return peerBoundNow_.load() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Accepting messages

void CopySender::insert(EntryPtr entry) {
  TraceFlush flush;
  if (!argsWanted_.load() && !dispatcher_.stoppedNow()) {
    // No standby: straight to the dispatcher.
    Wakes wakes;
    dispatcher_.accept(std::move(entry), wakes);
    releaseUnreplicated();
    dispatcher_.wake(wakes);
    if (!wakes.acks.empty()) completed(wakes.acks);
    return;
  }
  // The copy is encoded here, on the thread that built the call, before any lock.
  Pending copy;
  const DvkMessage& message = *entry->msg;
  if (argsWanted_.load() && !CORBA::is_nil(message.standbyArgs()) && message.servant()) {
    try {
      copy.args = encodeArgs(message.standbyArgs());
      copy.servant = message.servant();
      copy.operation = message.operationName();
      copy.name = std::string(message.moduleName()) + "." + copy.operation;
      copy.type = copyResultType(message);
    } catch (const CORBA::Exception& e) {
      copy.args.reset();
      DVK_TRACE(0, kTraceFile, "Message " << describe(*entry) << " not copied: its standby arguments cannot be encoded ("
                                          << exceptionText(e) << ")");
    }
  }
  std::unique_lock<std::mutex> lock(rMu_);
  // Once the message is in a list (or dropped), an attach waiting for it may go on.
  struct Release {
    CopySender& replicator;
    std::unique_lock<std::mutex>& lock;
    ~Release() {
      if (lock.owns_lock())
        replicator.releaseUnreplicatedLocked();
      else
        replicator.releaseUnreplicated();
    }
  } release{*this, lock};
  if (dispatcher_.stoppedNow()) {
    DVK_TRACE_LATER(0, "Message " << describe(*entry) << " dropped: the queue is stopped");
    entry.reset();  // releasing lists and requests makes no call
    return;
  }
  if (!copy.args) {
    Wakes wakes;
    dispatcher_.accept(std::move(entry), wakes);
    completedLocked(wakes.acks);
    releaseUnreplicatedLocked();
    lock.unlock();
    dispatcher_.wake(wakes);
    return;
  }
  // Numbered at acceptance, whether its copy can go now or only once the
  // standby is attached again.
  const uint64_t number = nextCopy_++;
  entry->copy = number;
  Pending& pending = pending_.emplace(number, std::move(copy)).first->second;
  if (peer_ != Peer::InSync) {
    // Catching up or given up: on to the dispatcher at once, its copy kept.
    if (attachedLocked()) {
      toSend_.insert(number);
      copyCv_.notify_one();
    }
    acceptLocked(std::move(entry));
    releaseUnreplicatedLocked();
    if (peer_ != Peer::CatchingUp) return;
    // Its copy goes after those the standby missed. The front call waits for
    // it at most copyWait and never gives the standby up for it: callers
    // slow down to what the sender takes, so that it catches up.
    const std::chrono::milliseconds copyWait = dispatcher_.settings().copyWait;
    copyDoneCv_.wait_until(lock, Clock::now() + copyWait, [&] {
      auto it = pending_.find(number);
      return peer_ != Peer::CatchingUp || it == pending_.end() || it->second.held || dispatcher_.stoppingNow();
    });
    return;
  }
  // In step: the message goes on once the standby holds its copy (the
  // sender hands it to the dispatcher, in number order), and the front call
  // returns then, so that a call acknowledged to its caller is known to both
  // instances; a standby that takes longer than copyWait is given up.
  pending.entry = std::move(entry);
  toSend_.insert(number);
  copyCv_.notify_one();
  const std::chrono::milliseconds copyWait = dispatcher_.settings().copyWait;
  copyDoneCv_.wait_until(lock, Clock::now() + copyWait,
                         [&] { return copySettledLocked(number) || dispatcher_.stoppingNow(); });
  if (copySettledLocked(number)) return;
  auto it = pending_.find(number);
  if (dispatcher_.stoppingNow()) {
    if (inFlight_ == number) return;  // the sender decides
    DVK_TRACE_LATER(0, "Message " << describe(*it->second.entry) << " dropped: the queue is stopped");
    erasePendingLocked(it);  // releasing lists and requests makes no call
    return;
  }
  // An attach under way holds the copies up: not the standby's fault; the
  // sender hands the message on after it.
  if (attaching_) return;
  giveUpLocked("no copy taken within " + std::to_string(msOf(copyWait)) + " ms");
}

// Its message went on to the dispatcher (or is gone).
bool CopySender::copySettledLocked(uint64_t copy) const {
  auto it = pending_.find(copy);
  return it == pending_.end() || !it->second.entry;
}

// The message goes on to the dispatcher; the copies it completes on the way are acknowledged.
void CopySender::acceptLocked(EntryPtr entry) {
  Wakes wakes;
  dispatcher_.accept(std::move(entry), wakes);
  completedLocked(wakes.acks);
  dispatcher_.wake(wakes);
}

// The messages that wait for their copies go on without waiting, in number
// order, under one hold of the dispatcher's lock.
void CopySender::releaseEntriesLocked() {
  std::vector<EntryPtr> entries;
  for (auto& item : pending_)
    if (item.second.entry) entries.push_back(std::move(item.second.entry));
  if (entries.empty()) return;
  Wakes wakes;
  dispatcher_.accept(std::move(entries), wakes);
  completedLocked(wakes.acks);
  dispatcher_.wake(wakes);
  copyDoneCv_.notify_all();
}
// The message whose copy is settled goes on; dropped when the queue stopped
// meanwhile. Its pending copy may be gone afterwards (done at once).
void CopySender::handOnLocked(uint64_t copy) {
  auto it = pending_.find(copy);
  if (it == pending_.end() || !it->second.entry) return;
  EntryPtr entry = std::move(it->second.entry);
  copyDoneCv_.notify_all();
  if (dispatcher_.stoppedNow()) {
    DVK_TRACE_LATER(0, "Message " << describe(*entry) << " dropped: the queue is stopped");
    return;  // releasing lists and requests makes no call
  }
  acceptLocked(std::move(entry));
}

// ---------------------------------------------------------------------------
// Start and stop

void CopySender::startLocked() {
  std::vector<uint64_t> acks;
  dispatcher_.start([this](uint64_t copy) { return pending_.count(copy) != 0; }, acks, peer_ != Peer::None);
  completedLocked(acks);
}

bool CopySender::beginStop(std::chrono::milliseconds& grace) {
  std::lock_guard<std::mutex> guard(rMu_);
  if (!dispatcher_.beginStop(grace)) return false;
  copyCv_.notify_all();
  copyDoneCv_.notify_all();
  return true;
}

bool CopySender::standbyHolds(uint64_t copy) const {
  if (!peerBoundNow_.load()) return false;
  std::lock_guard<std::mutex> guard(holdsMu_);
  return holds_.count(copy) != 0;
}

void CopySender::setHeldLocked(uint64_t copy, Pending& pending, bool held) {
  pending.held = held;
  std::lock_guard<std::mutex> guard(holdsMu_);
  if (held)
    holds_.insert(copy);
  else
    holds_.erase(copy);
}

void CopySender::erasePendingLocked(std::map<uint64_t, Pending>::iterator it) {
  {
    std::lock_guard<std::mutex> guard(holdsMu_);
    holds_.erase(it->first);
  }
  toSend_.erase(it->first);
  pending_.erase(it);
}

void CopySender::forgetModule(KvoDvkModule* servant, std::vector<EntryPtr>& left) {
  std::unique_lock<std::mutex> lock(rMu_);
  copyIdleCv_.wait(lock, [&] { return inFlightServant_ != servant; });
  // Its messages are dropped: the standby forgets their copies.
  std::vector<uint64_t> gone;
  for (auto& item : pending_) {
    if (item.second.servant != servant) continue;
    if (item.second.entry) left.push_back(std::move(item.second.entry));
    gone.push_back(item.first);
  }
  completedLocked(gone);
}

DvkListLengthList* CopySender::dumpLocked(bool withContents) {
  // Messages waiting for their copies, in number order.
  std::vector<const Entry*> copies;
  for (const auto& item : pending_)
    if (item.second.entry) copies.push_back(item.second.entry.get());
  DvkListLengthList_var lists = dispatcher_.dump(withContents, copies, [&](DvkListLength& peer) {
    peer.listName = "peer";
    peer.listLength = attachedLocked() ? 1 : 0;
    if (withContents && peer_ != Peer::None) {
      std::string state;
      switch (peer_) {
        case Peer::InSync:
          state = "attached";
          break;
        case Peer::CatchingUp:
          state = "attached, catching up";
          break;
        default:
          state = "given up (" + givenUpWhy_ + "), " +
                  (attaching_ ? "being attached again" : "attached again as soon as it answers");
      }
      peer.contents.length(2);
      peer.contents[0] = peerName_.c_str();
      peer.contents[1] = state.c_str();
    }
  });
  const CORBA::ULong last = lists->length();
  lists->length(last + 1);
  // The copies the standby misses: kept while it is given up, sent first
  // once it is attached again (their messages are in the lists above).
  DvkListLength& backlog = lists[last];
  backlog.listName = "backlog";
  std::vector<std::string> texts;
  CORBA::Long count = 0;
  for (const auto& item : pending_) {
    if (item.second.held || item.second.entry) continue;
    ++count;
    if (withContents && texts.size() < kDumpTexts) texts.push_back(item.second.name + " copy " + std::to_string(item.first));
  }
  backlog.listLength = count;
  if (withContents) dumpContents(backlog, texts, static_cast<size_t>(count));
  return lists._retn();
}

// ---------------------------------------------------------------------------
// Standby copies, online side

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

void CopySender::completedLocked(const std::vector<uint64_t>& copies) {
  bool erased = false;
  for (uint64_t copy : copies) {
    auto it = pending_.find(copy);
    if (it == pending_.end()) continue;
    const bool mayHold = it->second.sent;
    erasePendingLocked(it);
    erased = true;
    if (mayHold && (attachedLocked() || collecting_)) {
      outbox_.push_back(Note{Note::Ack, copy});
      copyCv_.notify_one();
    }
  }
  if (!erased) return;
  copyDoneCv_.notify_all();  // a front call whose message is done before its copy went
  if (peer_ == Peer::CatchingUp) copyCv_.notify_one();
}

void CopySender::completed(const std::vector<uint64_t>& copies) {
  std::lock_guard<std::mutex> guard(rMu_);
  completedLocked(copies);
}

void CopySender::queueAnswerLocked(uint64_t copy, Pending& pending) {
  if (!attachedLocked() || attaching_ || !pending.held || !pending.answer || pending.answerQueued) return;
  pending.answerQueued = true;
  outbox_.push_back(Note{Note::Answer, copy});
  copyCv_.notify_one();
}

void CopySender::answerPending(uint64_t copy, CORBA::AnySeq* values) {
  std::unique_ptr<CORBA::AnySeq> owned(values);
  if (copy == 0 || !owned) return;
  CopyBufferPtr encoded;
  try {
    encoded = encodeValues(*owned);
  } catch (const CORBA::Exception& e) {
    DVK_TRACE(0, kTraceFile, "Answer values of copy " << copy << " cannot be encoded (" << exceptionText(e)
                                                      << "): after a failover the call runs again");
    return;
  }
  owned.reset();
  std::lock_guard<std::mutex> guard(rMu_);
  auto it = pending_.find(copy);
  if (it == pending_.end()) return;  // done meanwhile, or never copied
  it->second.answer = std::move(encoded);
  queueAnswerLocked(copy, it->second);
}

void CopySender::attachPeer(const std::string& environment, const std::string& host) {
  {
    std::lock_guard<std::mutex> guard(rMu_);
    environment_ = environment;
    host_ = host;
  }
  attach(false);
}

bool CopySender::attach(bool probe) {
  TraceFlush flush;
  ULongLongList keep;
  CORBA::ULongLong from;
  bool stale;
  std::deque<Note> saved;  // what was to be told before: the standby learns it from keep, unless the attach fails
  std::string environment, host;
  {
    std::lock_guard<std::mutex> guard(rMu_);
    if (attaching_ || (probe && peer_ != Peer::GivenUp)) return false;
    attaching_ = true;
    // The completions so far show in what the standby keeps; those from
    // here are acknowledged once the attach completes.
    collecting_ = true;
    saved.swap(outbox_);
    keep.length(static_cast<CORBA::ULong>(pending_.size()));
    CORBA::ULong i = 0;
    for (const auto& item : pending_) keep[i++] = item.first;
    from = nextCopy_;
    stale = peer_ == Peer::GivenUp || peer_ == Peer::CatchingUp;
    environment = environment_;
    host = host_;
  }
  const char* peer = std::getenv("KVO_DVK_PEER");
  const std::string peerName = peer ? peer : "";
  const bool named = !peerName.empty() && VelmoORB::inst;  // a standby to attach, now or later
  std::string failure;
  std::string unbound;  // the fronts not bound to their peers, when not every one is
  ULongLongList_var missing;
  OctetList_var secret;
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
        unbound = bindFronts(environment, host);
        const KvoStatusIdl status = bindings->keepCopies(keep, from, stale || !unbound.empty(), steadyMicros(),
                                                         missing.out(), secret.out());
        if (status.major != 0) {
          failure = "the peer instance " + peerName + " is not a standby (" + std::to_string(status.major) + "," +
                    std::to_string(status.minor) + ")";
        } else if (secret->length() != CopySecret().size()) {
          failure = "the peer instance " + peerName + " agreed no secret";
        }
      }
    }
  } catch (const CORBA::Exception& e) {
    failure = "peer instance " + peerName + " not reached: " + exceptionText(e);
  } catch (...) {
    failure = "peer instance " + peerName + " not reached";
  }

  std::unique_lock<std::mutex> lock(rMu_);
  attaching_ = false;
  copyCv_.notify_all();
  if (!failure.empty()) {
    collecting_ = false;
    if (attachedLocked())
      outbox_.insert(outbox_.begin(), saved.begin(), saved.end());
    else
      outbox_.clear();
    if (peer_ == Peer::None && named) {
      // Announced, and not up yet (a standby announced as soon as it starts
      // serves its bindings a little later): given up from the start, so
      // that the calls from here are numbered and their copies kept for it,
      // and attached as soon as it answers.
      wantStandbyArgsLocked(lock);
      if (peer_ != Peer::None) return false;  // attached meanwhile
      peerName_ = peerName;
      setGivenUpLocked(failure, dispatcher_.settings().retryFirst);
      dispatcher_.startCopier();  // it attaches the standby
      DVK_TRACE_LATER(0, "standbyEnvironmentUp: " << failure << "; tried again in " << msOf(probeBackoff_)
                                                  << " ms");
      return false;
    }
    if (peer_ == Peer::GivenUp) {
      givenUpWhy_ = failure;
      probeBackoff_ = std::min(probeBackoff_ * 2, dispatcher_.settings().retryMax);
      probeAt_ = Clock::now() + probeBackoff_;
    }
    if (probe)
      DVK_TRACE_LATER(4, "Standby instance " << peerName << " not attached again yet (" << failure << "): next try in "
                                             << msOf(probeBackoff_) << " ms");
    else
      DVK_TRACE_LATER(0, "standbyEnvironmentUp: " << failure);
    return false;
  }
  const bool first = peer_ == Peer::None;
  if (first) wantStandbyArgsLocked(lock);
  secretOf(secret.in(), peerSecret_);
  ++attachCount_;
  peerName_ = peerName;
  if (!unbound.empty()) {
    // Not in step until every front is bound: given up (the standby knows
    // that it is stale), the copies kept, and attached again with back-off.
    const bool again = peer_ == Peer::GivenUp;
    collecting_ = false;
    setGivenUpLocked("front(s) " + unbound + " not bound yet",
                     again ? std::min(probeBackoff_ * 2, dispatcher_.settings().retryMax)
                           : dispatcher_.settings().retryFirst);
    dispatcher_.startCopier();  // it attaches the standby again
    if (again)
      DVK_TRACE_LATER(4, "Standby instance " << peerName << " not attached again yet (" << givenUpWhy_
                                             << "): next try in " << msOf(probeBackoff_) << " ms");
    else
      DVK_TRACE_LATER(0, "Standby instance " << peerName << " not attached (" << givenUpWhy_
                                             << "): its copies are stale until it is; next try in "
                                             << msOf(probeBackoff_) << " ms");
    return false;
  }
  // What the standby misses goes first, in number order: the copies it does
  // not hold (never sent, lost with a restart, on their way when it was
  // given up) and those of the calls accepted during the attach.
  std::set<uint64_t> lost;
  for (CORBA::ULong i = 0; i < missing->length(); ++i) lost.insert(missing[i]);
  toSend_.clear();
  std::vector<uint64_t> heldAlready;  // waiting for their copies, which reached the standby before the attach
  for (auto& item : pending_) {
    Pending& copy = item.second;
    copy.answerQueued = false;
    setHeldLocked(item.first, copy, item.first < from && lost.count(item.first) == 0);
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
  staleTold_ = stale;
  if (stale && peer_ == Peer::InSync) outbox_.push_back(Note{Note::CaughtUp, 0});
  probeBackoff_ = dispatcher_.settings().retryFirst;
  dispatcher_.startCopier();  // the thread pools are the dispatcher's
  copyCv_.notify_all();
  copyDoneCv_.notify_all();
  if (first)
    DVK_TRACE_LATER(0, "Standby instance " << peerName << " attached: queued calls are copied to it");
  else
    DVK_TRACE_LATER(0, "Standby instance " << peerName << " attached again: " << toSend_.size()
                                           << " copy(ies) it misses go first, " << answers
                                           << " pending answer(s) with them");
  return true;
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
      peer_ = Peer::InSync;
      if (staleTold_) outbox_.push_back(Note{Note::CaughtUp, 0});
      copyDoneCv_.notify_all();
      DVK_TRACE_LATER(0, "Standby instance " << peerName_ << " caught up: it holds the copy of every pending call");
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
    const uint64_t number = *toSend_.begin();
    toSend_.erase(toSend_.begin());
    auto next = pending_.find(number);
    if (next == pending_.end()) continue;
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
      continue;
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
