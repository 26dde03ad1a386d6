// The standby side of the replicator: the copies the online instance sends
// (held until they are done), the secret of its attach, and whether they are
// stale.
#include "DvkStandbyCopies.h"

#include "DvkEngineShared.h"

namespace dvkq {

StandbyCopies::StandbyCopies(Dispatcher& dispatcher, std::mutex& lock) : dispatcher_(dispatcher), rMu_(lock) {}

// A copy from the online instance: held, or refused. It never returns
// without holding the copy: the online instance counts it as held then.
void StandbyCopies::take(EntryPtr entry, const IncomingMarker& marker) {
  std::lock_guard<std::mutex> guard(rMu_);
  std::string refusal;
  if (!marker.wellFormed)
    refusal = "its copy marker is malformed";
  else if (dispatcher_.runningNow())
    refusal = "it carries a copy marker and this instance is online";
  else if (dispatcher_.stoppedNow())
    refusal = "it carries a copy marker and the queue of this standby is stopped";
  else if (!standbyAttached_)
    refusal = "it carries a copy marker and no online instance has attached this standby";
  else if (!sameSecret(marker.marker.secret, standbySecret_))
    refusal = "its copy marker is not from the online instance that attached this standby";
  else if (!takeOnceLocked(marker.marker.copy))
    refusal = "its copy " + std::to_string(marker.marker.copy) + " was taken already in this attach";
  if (!refusal.empty()) {
    // Never taken as a copy, never dropped in silence: the sender learns it.
    DVK_TRACE_LATER(0, "Call " << describe(*entry) << " refused: " << refusal);
    entry.reset();  // releasing lists and requests makes no call
    throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  }
  // The online instance gives its standby up when a copy is not taken within
  // the bound: a copy that arrives later than that was given up on.
  const int64_t transit = static_cast<int64_t>(steadyMicros() - marker.marker.sentUs);
  const int64_t late = transit - clockOffsetUs_;
  if (late > static_cast<int64_t>(marker.marker.boundMs) * 1000) {
    staleLocked("a copy arrived " + std::to_string(late / 1000) + " ms after it was sent, past the " +
                std::to_string(marker.marker.boundMs) + " ms the online instance waits for one");
  } else if (transit < clockOffsetUs_) {
    clockOffsetUs_ = transit;
  }
  const uint64_t number = marker.marker.copy;
  entry->copy = number;
  if (!dispatcher_.hold(std::move(entry))) DVK_TRACE_LATER(8, "Copy " << number << " arrived again: the one held stays");
}

// A copy number comes once per attach: one that this standby said it misses,
// or a new one, and the new ones in increasing order (the online instance
// sends its copies in number order). So a copy sent again is refused whether
// it is still held or was forgotten as done.
bool StandbyCopies::takeOnceLocked(uint64_t copy) {
  if (copy >= firstNew_) {
    if (copy <= lastNew_) return false;
    lastNew_ = copy;
    return true;
  }
  return missing_.erase(copy) == 1;
}

void StandbyCopies::failoverLocked() {
  if (!dispatcher_.runningNow() && standbyAttached_) {
    if (stale_)
      DVK_TRACE_LATER(0, "Failover to a stale standby (" << staleWhy_
                             << "): it replays the copies it holds; the calls that the online instance accepted "
                                "after giving it up are not among them");
    // Online from here: no copy is taken any more.
    standbyAttached_ = false;
    stale_ = false;
    staleWhy_.clear();
  }
}

// A standby whose copies are stale (given up and not caught up again) says so.
void StandbyCopies::dumpStaleLocked(DvkListLength& stale, bool withContents) const {
  stale.listName = "stale";
  stale.listLength = stale_ ? 1 : 0;
  if (withContents && stale_) {
    stale.contents.length(1);
    stale.contents[0] = staleWhy_.c_str();
  }
}

bool StandbyCopies::keepCopies(const ULongLongList& copies, uint64_t from, bool stale, const std::string& unbound,
                               uint64_t sentAt, std::vector<uint64_t>& missing, CopySecret& secret) {
  TraceFlush flush;
  secret = newCopySecret();
  std::lock_guard<std::mutex> guard(rMu_);
  // An online instance keeps no copies: it is no standby to attach.
  if (!dispatcher_.forgetHeldExcept(copies, from, missing)) return false;
  // Copies of an earlier attach (another instance, or before a give-up) are refused from here.
  standbySecret_ = secret;
  standbyAttached_ = true;
  missing_ = std::set<uint64_t>(missing.begin(), missing.end());
  firstNew_ = from;
  lastNew_ = 0;
  clockOffsetUs_ = static_cast<int64_t>(steadyMicros() - sentAt);
  if (stale) {
    staleLocked("the online instance gave this standby up; it sends the copies this standby misses");
  } else if (stale_) {
    stale_ = false;
    staleWhy_.clear();
  }
  // Level 0 says events: an attach that completed, or fronts still missing,
  // once for as long as the same fronts are (the online instance tries again
  // and again meanwhile).
  if (!unbound.empty()) {
    if (unbound != unboundTold_) DVK_TRACE_LATER(0, "not attached yet: front(s) " << unbound << " not bound");
    unboundTold_ = unbound;
    return true;
  }
  unboundTold_.clear();
  DVK_TRACE_LATER(0, "Attached by the online instance: " << copies.length() - missing.size()
                                                         << " held copy(ies) kept, " << missing.size()
                                                         << " to be sent again"
                                                         << (stale ? "; its copies are stale until they are" : ""));
  return true;
}

bool StandbyCopies::authenticLocked(const OctetList& secret, const char* what) {
  CopySecret given{};
  if (standbyAttached_ && secretOf(secret, given) && sameSecret(given, standbySecret_)) return true;
  DVK_TRACE_LATER(0, what << " refused: not from the online instance that attached this standby");
  return false;
}

void StandbyCopies::staleLocked(const std::string& why) {
  if (!stale_) DVK_TRACE_LATER(0, "The copies of this standby are stale: " << why);
  stale_ = true;
  staleWhy_ = why;
}

void StandbyCopies::copiesCompleted(const OctetList& secret, const ULongLongList& copies) {
  TraceFlush flush;
  std::lock_guard<std::mutex> guard(rMu_);
  if (!authenticLocked(secret, "Acknowledgements")) return;
  dispatcher_.releaseHeld(copies);  // the held messages are the dispatcher's
}

void StandbyCopies::answersPending(const OctetList& secret, const DvkPendingAnswerList& answers) {
  TraceFlush flush;
  std::lock_guard<std::mutex> guard(rMu_);
  if (!authenticLocked(secret, "Pending answers")) return;
  for (CORBA::ULong i = 0; i < answers.length(); ++i) {
    switch (dispatcher_.holdAnswer(answers[i].copy, answers[i].values)) {
      case Dispatcher::HeldAnswer::Stored:
        break;
      case Dispatcher::HeldAnswer::Unknown:
        DVK_TRACE_LATER(8, "Answer of copy " << answers[i].copy << ": no such copy held");
        break;
      case Dispatcher::HeldAnswer::Mismatch:
        DVK_TRACE_LATER(0, "Answer of copy " << answers[i].copy
                                             << " does not fit its answer request: the copy stays a call");
        break;
    }
  }
}

void StandbyCopies::copiesCaughtUp(const OctetList& secret) {
  TraceFlush flush;
  std::lock_guard<std::mutex> guard(rMu_);
  if (!authenticLocked(secret, "Catching up")) return;
  if (!stale_) return;
  stale_ = false;
  staleWhy_.clear();
  DVK_TRACE_LATER(0, "The copies of this standby are up to date again");
}

}  // namespace dvkq
