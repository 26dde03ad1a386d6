#pragma once
// The replicator of the queue engine: the standby copies of the queued
// calls. Its two sides are classes of their own: the online side
// (CopySender, DvkCopySender.h: copy numbers, the copy sender, attach,
// catch-up, acknowledgements, give-up) and the standby side (StandbyCopies,
// DvkStandbyCopies.h: the copies held, the marker checks, staleness, replay
// at failover). An instance plays one side at a time; this class hands each
// call of the engine to its side.
//
// Its own lock (rMu_, shared by both sides), taken before the dispatcher's,
// never inside it: the dispatcher reports completed copies after releasing
// its own.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "DorvekBindingsIdl.hh"
#include "DorvekIdl.hh"
#include "DvkCopyContext.h"
#include "DvkCopySender.h"
#include "DvkDispatcher.h"
#include "DvkEntry.h"
#include "DvkStandbyCopies.h"

namespace dvkq {

class Replicator {
 public:
  explicit Replicator(Dispatcher& dispatcher);

  // Settings of the dispatcher, and copy numbers that never repeat.
  void configure(CORBA::ULong waitPeriodSeconds);
  // 1 when the call being built must carry standby arguments (see Engine).
  int standbyArgsWanted();
  // An accepted message; marker: the copy marker of the front call that made
  // it. A call whose marker this instance does not take (forged, of another
  // attach, or this instance is online) raises NO_PERMISSION, traced.
  void insert(EntryPtr entry, const IncomingMarker& marker);
  void start();
  // Asks the threads to end; false when they are gone already.
  bool beginStop(std::chrono::milliseconds& grace);

  // Online side.
  int peerBound() const;
  void attachPeer(const std::string& environment, const std::string& host);
  DorvekBindingsIdl_ptr remoteBindings();  // borrowed
  // See CopySender::answerPending.
  void answerPending(uint64_t copy, CORBA::AnySeq* values);

  // Standby side. keepCopies is the attach: false when this instance is online.
  bool keepCopies(const ULongLongList& copies, uint64_t from, bool stale, const std::string& unbound,
                  uint64_t sentAt, std::vector<uint64_t>& missing, CopySecret& secret);
  void copiesCompleted(const OctetList& secret, const ULongLongList& copies);
  void answersPending(const OctetList& secret, const DvkPendingAnswerList& answers);
  void copiesCaughtUp(const OctetList& secret);

  // At stop: the attached standby holds the copy and will run its call.
  // Asked under the dispatcher's lock: takes a leaf lock of its own only.
  bool standbyHolds(uint64_t copy) const;
  // Forgets the copies of the servant's messages, once none is on its way;
  // takes those that wait for their copies.
  void forgetModule(KvoDvkModule* servant, std::vector<EntryPtr>& left);
  DvkListLengthList* dump(bool withContents);

 private:
  std::mutex rMu_;
  CopySender online_;
  StandbyCopies standby_;
};

}  // namespace dvkq
