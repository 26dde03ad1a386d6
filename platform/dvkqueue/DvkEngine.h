#pragma once
// The queue engine behind KvoDvkModule, Dorvek_i and DorvekBindings_i: a
// facade over its three parts, each a class with its own lock, always taken
// in this order: the replicator's (Replicator, DvkReplicator.h), the
// dispatcher's (Dispatcher, DvkDispatcher.h), the answer path's (AnswerPath,
// DvkAnswers.h); a thread keeps the traces it makes under these locks
// (TraceLog) and writes them once it has released them.
//
// Every accepted message goes to its destination (module servant and
// destination number), and there to the lane of its caller (its reply object;
// calls without one share a lane). A caller lane sends one call at a time, the
// most urgent first (lower priority value first, first in first out within a
// priority), so a caller's calls to one server keep their order; up to
// Settings::inflight calls of different callers are in flight to one
// destination, the most urgent caller's first. Reachability, back-off and the
// wait queue are the destination's. A pool of dispatcher threads serves the
// destinations; a thread held up by a slow server is replaced (PartyPool,
// DvkPool.h). Answers go out one lane per caller, in order: from the
// dispatcher that finished the call when that caller's answers are idle (at
// most half of the dispatchers at once), else from their own pool, so a slow
// or dead caller never holds up the dispatchers; a slow or failing caller may
// hold only part of that pool (a failing one parked with back-off), so it
// delays only its own answers.
//
// Until the dispatcher starts (a standby instance, or an online one early in
// its start-up) messages are held in arrival order. Once a standby instance
// has been attached, each message is copied to it (one ordered sender), the
// copies of completed messages are acknowledged in small batches, and a
// standby given up is attached again as soon as it answers.
#include <cstdint>
#include <string>
#include <vector>

#include "DorvekBindingsIdl.hh"
#include "DorvekIdl.hh"
#include "DvkAnswers.h"
#include "DvkDispatcher.h"
#include "DvkEntry.h"
#include "DvkMessage.h"
#include "DvkReplicator.h"
#include "KvoDvkModule.h"

namespace dvkq {

class Engine {
 public:
  static Engine& instance();

  // Dorvek_i::initialize: the wait period (seconds) and the environment's tunables.
  void configure(CORBA::ULong waitPeriodSeconds);
  Settings settings() const;
  void setSettings(const Settings& settings);  // tests

  // KvoDvkModule::needStandbyArgs: 1 when the call must carry standby
  // arguments. A call built without them is counted until insert takes it,
  // so that an attach never completes between the two.
  int standbyArgsWanted();
  // KvoDvkModule::insertMsg.
  void insert(DvkMessage* message, const KvoTimeValIdl& time, KvoPriorityLevels priority);
  // Starts the dispatcher on what is held (startDispatcher, going online).
  void start();
  // Ends the threads; what is left is traced and dropped.
  void stop();
  bool running() const;

  // Standby replication, online side.
  int peerBound() const;
  void attachPeer(const std::string& environment, const std::string& host);
  DorvekBindingsIdl_ptr remoteBindings();  // borrowed
  // Standby side (DorvekBindingsIdl).
  bool keepCopies(const ULongLongList& copies, uint64_t from, bool stale, const std::string& unbound,
                  uint64_t sentAt, std::vector<uint64_t>& missing, CopySecret& secret);
  void copiesCompleted(const OctetList& secret, const ULongLongList& copies);
  void answersPending(const OctetList& secret, const DvkPendingAnswerList& answers);
  void copiesCaughtUp(const OctetList& secret);

  // A module servant is being destroyed: nothing may refer to it afterwards.
  void forgetModule(KvoDvkModule* servant);

  void setPrinting(bool on, const std::string& what);
  DvkListLengthList* dump(bool withContents);

 private:
  Engine() = default;

  AnswerPath answers_;
  Dispatcher dispatcher_{answers_};
  Replicator replicator_{dispatcher_};
};

}  // namespace dvkq
