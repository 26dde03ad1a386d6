#pragma once
// The online side of the replicator. Once a standby instance has been
// announced, every accepted message that carries standby arguments gets a
// copy number, and its copy goes to the standby (one ordered sender); a front
// call returns once the standby holds its copy, waiting at most the copy
// wait. The copies of done messages are acknowledged in small batches, with
// the answers computed and not delivered yet. An attach is complete only
// once every front is bound to its peer. A standby that is not up yet, whose
// fronts cannot all be bound yet, that holds up the front calls or may not
// hold a copy is given up: the copies it misses are kept and it is attached
// again, with back-off, as soon as it can be, then sent what it misses first.
//
// It runs under the replicator's lock (rMu_, shared with the standby side),
// taken before the dispatcher's, never inside it: the dispatcher reports
// completed copies after releasing its own.
//
// Its parts, one file each: DvkCopySender.cpp (accepting messages, their
// copies' completion, the answers pending, start, stop, dump),
// DvkCopyAttach.cpp (attach, give-up, attaching again, the end of a
// catch-up), DvkCopyLoop.cpp (the copy sender thread: copies,
// acknowledgements, answers).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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

// Standby arguments or answer values, encoded: values are never copied (a
// copy of an Any that holds a nil reference cannot be sent), and a buffer
// costs less than the ORB's lists while a copy waits.
struct CopyBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};
using CopyBufferPtr = std::shared_ptr<const CopyBuffer>;
// Standby arguments: each value with its name, flags and type.
CopyBufferPtr encodeArgs(CORBA::NVList_ptr list);
CORBA::NVList_ptr decodeArgs(const CopyBuffer& buffer);
// Answer values.
CopyBufferPtr encodeValues(const CORBA::AnySeq& values);
void decodeValues(const CopyBuffer& buffer, CORBA::AnySeq& values);

class CopySender {
 public:
  // lock: the replicator's.
  CopySender(Dispatcher& dispatcher, std::mutex& lock);

  // Settings of the dispatcher, and copy numbers that never repeat.
  void configure(CORBA::ULong waitPeriodSeconds);
  // 1 when the call being built must carry standby arguments (see Engine).
  int standbyArgsWanted();
  // The call that standbyArgsWanted counted is queued (or refused).
  void releaseUnreplicated();
  // An accepted message without a copy marker.
  void insert(EntryPtr entry);
  // Starts the dispatcher on what is held.
  void startLocked();
  // Asks the threads to end; false when they are gone already.
  bool beginStop(std::chrono::milliseconds& grace);

  int peerBound() const;
  void attachPeer(const std::string& environment, const std::string& host);
  DorvekBindingsIdl_ptr remoteBindings();  // borrowed
  // The answer of a copied message did not go out at once (its caller is
  // slow or its answers are queued): the standby keeps the values, so that
  // after a failover it sends the answer instead of running the call again.
  // values: the answer request's argument values in order (tag, status,
  // out/inout values), made for this call (a copy of an Any that holds a nil
  // reference cannot be encoded). Takes ownership; no engine lock held by
  // the caller.
  void answerPending(uint64_t copy, CORBA::AnySeq* values);

  // At stop: the attached standby holds the copy and will run its call.
  // Asked under the dispatcher's lock: takes a leaf lock of its own only.
  bool standbyHolds(uint64_t copy) const;
  // Forgets the copies of the servant's messages, once none is on its way;
  // takes those that wait for their copies.
  void forgetModule(KvoDvkModule* servant, std::vector<EntryPtr>& left);
  // The dispatcher's lists, then peer (in its place) and backlog.
  DvkListLengthList* dumpLocked(bool withContents);

 private:
  // The copy of a message that is not done.
  struct Pending {
    EntryPtr entry;  // the message while it waits for its copy (attached and in step)
    KvoDvkModule* servant = nullptr;
    std::string operation;
    std::string name;  // "<module>.<operation>", for traces
    CORBA::TypeCode_var type;  // result type of the copy call
    CopyBufferPtr args;         // the standby arguments
    CopyBufferPtr answer;         // the answer values, once its answer is pending
    bool sent = false;         // the standby may hold it: its completion is acknowledged
    bool held = false;         // the standby holds it (as of the current attach)
    bool answerQueued = false;  // its answer values are on their way (current attach)
  };
  // What the sender acknowledges or tells the standby, in this order.
  struct Note {
    enum Kind { Ack, Answer, CaughtUp } kind;
    uint64_t copy;
  };
  // Never attached; attached and every pending copy is held or on its way;
  // attached and sending what it missed; given up.
  enum class Peer { None, InSync, CatchingUp, GivenUp };
  // Sent: the standby holds it. Otherwise it may not: no front of the
  // standby is bound for it, the standby refused it, the call did not reach
  // it, or it failed otherwise.
  enum class CopyResult { Sent, NoFront, Refused, NotReached, Failed };
  using Wakes = Dispatcher::Wakes;
  // What an attach tells the standby, taken as it begins.
  struct AttachRequest {
    ULongLongList keep;  // the pending copies
    uint64_t from = 0;   // the first number of the new ones
    bool stale = false;  // given up or catching up
    std::deque<Note> saved;  // what was to be told before: the standby learns it from keep, unless the attach fails
    std::string environment, host;
  };
  // What came of reaching the standby.
  struct AttachReply {
    std::string peerName;
    bool named = false;    // a standby to attach, now or later
    std::string failure;   // not reached, or no standby; empty: it agreed a secret
    std::string unbound;   // the fronts not bound to their peers, when not every one is
    ULongLongList_var missing;
    OctetList_var secret;
  };

  // Everything named ...Locked runs with rMu_ held.
  static void traceLocked(unsigned short level, std::string text) { TraceLog::keep(level, std::move(text)); }
  bool attachedLocked() const { return peer_ == Peer::InSync || peer_ == Peer::CatchingUp; }

  // DvkCopySender.cpp: accepting messages, completions, answers pending.
  bool copySettledLocked(uint64_t copy) const;
  void acceptLocked(EntryPtr entry);
  void handOnLocked(uint64_t copy);
  void releaseEntriesLocked();
  void setHeldLocked(uint64_t copy, Pending& pending, bool held);
  void erasePendingLocked(std::map<uint64_t, Pending>::iterator it);
  void completedLocked(const std::vector<uint64_t>& copies);
  void completed(const std::vector<uint64_t>& copies);
  void queueAnswerLocked(uint64_t copy, Pending& pending);

  // DvkCopyAttach.cpp: attach, give-up, attaching again, catch-up.
  void releaseUnreplicatedLocked();
  void giveUpLocked(const std::string& why);
  // Given up, whatever the state: attached again after backoff.
  void setGivenUpLocked(const std::string& why, std::chrono::milliseconds backoff);
  // The attach: the first, one asked for again, or the sender's probe.
  // Complete only once every front is bound to its peer.
  bool attach(bool probe);
  // False when an attach is under way, or a probe finds the standby not given up.
  bool beginAttachLocked(bool probe, AttachRequest& request);
  void callStandby(const AttachRequest& request, AttachReply& reply);
  void notAttachedLocked(std::unique_lock<std::mutex>& lock, bool probe, const AttachReply& reply);
  void notAllBoundLocked(const AttachReply& reply);
  void completeAttachLocked(const AttachRequest& request, const AttachReply& reply, bool first);
  std::chrono::milliseconds longerBackoffLocked() const;
  // The end of a catch-up: in step again.
  void caughtUpLocked();
  void wantStandbyArgsLocked(std::unique_lock<std::mutex>& lock);
  std::string bindFronts(const std::string& environment, const std::string& host);

  // DvkCopyLoop.cpp: the copy sender.
  void copyLoop();
  void sendNextCopyLocked(std::unique_lock<std::mutex>& lock);
  CopyResult sendCopy(KvoProcessIdl_ptr front, const Pending& copy, uint64_t number, const CopyMarker& marker);
  // Sends the notes at the head of the outbox that go in one call; false when the standby is not reached.
  bool sendNotes(std::unique_lock<std::mutex>& lock);

  Dispatcher& dispatcher_;

  // Guards what follows down to unreplicatedCv_.
  std::mutex& rMu_;
  std::condition_variable copyCv_;      // the copy sender
  std::condition_variable copyDoneCv_;  // front calls waiting for their copies
  std::condition_variable copyIdleCv_;  // the copy sender left a servant

  Peer peer_ = Peer::None;
  std::atomic<bool> argsWanted_{false};    // peer_ != None, read without rMu_ by every front call
  std::atomic<bool> peerBoundNow_{false};  // attachedLocked(), read without rMu_
  bool attaching_ = false;
  bool collecting_ = false;  // an attach is under way: completions are acknowledged after it
  bool staleTold_ = false;   // the last attach told the standby its copies are stale
  uint64_t attachCount_ = 0;  // attaches so far: a copy sent before the last one carried an old secret
  std::string peerName_;
  std::string givenUpWhy_;  // for dump
  std::string environment_, host_;  // given to the fronts' setStandByUp at each attach
  CopySecret peerSecret_{};
  std::map<uint64_t, Pending> pending_;
  std::set<uint64_t> toSend_;  // pending copies the standby does not hold yet, sent in number order
  uint64_t inFlight_ = 0;      // the copy on its way
  KvoDvkModule* inFlightServant_ = nullptr;
  std::deque<Note> outbox_;
  uint64_t nextCopy_ = 0;
  Clock::time_point probeAt_;
  std::chrono::milliseconds probeBackoff_{0};
  DorvekBindingsIdl_var remote_;
  std::vector<DorvekBindingsIdl_var> retiredRemotes_;  // borrowed by fronts: kept alive

  // The copies the standby holds, for standbyHolds: kept with Pending::held
  // under rMu_, read under a leaf lock (holdsMu_) of their own.
  mutable std::mutex holdsMu_;
  std::set<uint64_t> holds_;

  // Front calls built without standby arguments and not inserted yet; the
  // first attach waits for them (bounded by copyWait).
  std::atomic<int> unreplicated_{0};
  std::atomic<bool> attachWaiting_{false};
  std::condition_variable unreplicatedCv_;
};

}  // namespace dvkq
