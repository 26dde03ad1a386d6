#pragma once
// The standby side of the replicator: the copies that the online instance
// sends are held (by the dispatcher, which does not run them) until the
// online instance says they are done, and replayed at failover. A copy is
// taken only with the secret of the current attach; the copies are stale
// (and the standby says so) from the moment the online instance gave it up,
// or a copy reached it later than the online instance waits for one, until
// it has them all again.
//
// It runs under the replicator's lock (rMu_, shared with the online side),
// taken before the dispatcher's.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DorvekBindingsIdl.hh"
#include "DorvekIdl.hh"
#include "DvkCopyContext.h"
#include "DvkDispatcher.h"
#include "DvkEntry.h"

namespace dvkq {

class StandbyCopies {
 public:
  // lock: the replicator's.
  StandbyCopies(Dispatcher& dispatcher, std::mutex& lock);

  // A call with a copy marker: held as a copy, or refused (NO_PERMISSION,
  // traced) when this instance does not take it (forged, of another attach,
  // taken already in this attach, or this instance is online or stopped).
  void take(EntryPtr entry, const IncomingMarker& marker);
  // Going online: no copy is taken any more; a stale standby says so.
  void failoverLocked();

  // The attach: false when this instance is online.
  bool keepCopies(const ULongLongList& copies, uint64_t from, bool stale, const std::string& unbound,
                  uint64_t sentAt, std::vector<uint64_t>& missing, CopySecret& secret);
  void copiesCompleted(const OctetList& secret, const ULongLongList& copies);
  void answersPending(const OctetList& secret, const DvkPendingAnswerList& answers);
  void copiesCaughtUp(const OctetList& secret);

  // dump's record "stale".
  void dumpStaleLocked(DvkListLength& stale, bool withContents) const;

 private:
  // Everything named ...Locked runs with rMu_ held.
  static void traceLocked(unsigned short level, std::string text) { TraceLog::keep(level, std::move(text)); }
  bool takeOnceLocked(uint64_t copy);
  bool authenticLocked(const OctetList& secret, const char* what);
  void staleLocked(const std::string& why);

  Dispatcher& dispatcher_;
  std::mutex& rMu_;  // guards what follows

  bool standbyAttached_ = false;
  CopySecret standbySecret_{};
  int64_t clockOffsetUs_ = 0;  // least (arrival - sending time) seen: the clocks' offset plus the least transit
  bool stale_ = false;
  std::string staleWhy_;
  // The copies this attach may still bring, so that none is taken twice:
  // those this standby said it misses, and new ones above the newest taken.
  std::set<uint64_t> missing_;
  uint64_t firstNew_ = 0;  // the first number of the new copies
  uint64_t lastNew_ = 0;   // the newest new copy taken
  std::string unboundTold_;  // the fronts said to be missing since the last complete attach
};

}  // namespace dvkq
