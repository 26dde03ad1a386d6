// The online side of the replicator, its core: accepting messages (numbered,
// their copies encoded, held back until the standby holds their copies while
// it is in step), their completion, the answers pending, start, stop and the
// dump. Attach, give-up and catch-up are in DvkCopyAttach.cpp, the copy
// sender thread in DvkCopyLoop.cpp.
#include "DvkCopySender.h"

#include <omniORB4/cdrStream.h>

#include <cstring>

#include "DvkEngineShared.h"

namespace dvkq {
namespace {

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

}  // namespace

// ---------------------------------------------------------------------------
// The copies' values, encoded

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

// ---------------------------------------------------------------------------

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
  giveUpLocked("no copy taken within " + std::to_string(copyWait.count()) + " ms");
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
// Completions and the answers pending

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

}  // namespace dvkq
