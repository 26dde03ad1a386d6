#pragma once
// Test servants of the queue library: a target server, a recording reply
// object, and a front module built the way the real fronts are.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DvkMessage.h"
#include "KvoDvkModule.h"
#include "QueueTest.hh"

namespace qt {

using std::chrono::seconds;

// QtTarget: records each value on arrival, may hold calls at a closed door
// or fail them; record answers status (0, value) with 2*value and "v<value>".
class Target : public POA_QtTarget {
 public:
  KvoStatusIdl record(CORBA::Long value, CORBA::Long_out twice, CORBA::String_out text) override;
  void plain(CORBA::Long value) override;
  void fire(CORBA::Long value) override;
  void count(CORBA::Long value, CORBA::Long_out total) override;
  KvoStatusIdl foregroundSnapshot() override;
  LongList* received() override;
  void hold(CORBA::Boolean closed) override;
  void failNext(CORBA::Long calls) override;
  // The next calls raise COMM_FAILURE, completed MAYBE: the server died inside them.
  void failNextMaybe(long calls);
  // A call for which `refuse` raises is refused before it runs: it is not
  // recorded. Called with the call's value under the servant's lock; an
  // empty function refuses nothing.
  void setRefusal(std::function<void(CORBA::Long value)> refuse);
  // Called before the servant's lock: a gate may hold one value's calls
  // while the others arrive, or raise.
  void setGate(std::function<void(CORBA::Long value)> gate);
  // Called once a call has run (its value recorded), under the servant's
  // lock: it may raise, as server code does after it has acted.
  void setAfter(std::function<void(CORBA::Long value)> after);
  char* kvo_implementation() override { return CORBA::string_dup("QtTarget"); }
  char* kvo_host() override { return CORBA::string_dup("localhost"); }
  void isAlive() override {}

  std::vector<CORBA::Long> values() const;
  // Waits until at least `count` values arrived; the values by then.
  std::vector<CORBA::Long> waitFor(size_t count, seconds deadline = seconds(30)) const;

 private:
  void arrive(CORBA::Long value);
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<CORBA::Long> values_;
  bool closed_ = false;
  long failing_ = 0;
  long failingMaybe_ = 0;
  std::function<void(CORBA::Long)> refuse_;
  std::function<void(CORBA::Long)> gate_;
  std::function<void(CORBA::Long)> after_;
  long total_ = 0;
};

// One answer as the reply object received it.
struct Answer {
  std::string operation;
  CORBA::ULong index;  // of the tag
  KvoStatusIdl status;
  CORBA::Long number;  // twice or total
  std::string text;
};

class Reply : public POA_QtReply {
 public:
  void recordReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::Long twice,
                   const char* text) override;
  void countReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::Long total) override;
  void foregroundSnapshotReply(const KvoMessageTag& tag, const KvoStatusIdl& status) override;
  char* kvo_implementation() override { return CORBA::string_dup("QtReply"); }
  char* kvo_host() override { return CORBA::string_dup("localhost"); }
  void isAlive() override {}

  // Every answer is recorded, then raises a system exception.
  void raiseOnAnswer(bool raise);
  std::vector<Answer> answers() const;
  std::vector<Answer> waitFor(size_t count, seconds deadline = seconds(30)) const;

 private:
  void add(Answer answer);
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Answer> answers_;
  bool raise_ = false;
};

// Activates a servant in POA 0 under a private id; new reference.
CORBA::Object_ptr activate(PortableServer::Servant servant, const std::string& id);

// One call as a front queues it.
struct Call {
  // record (type 0), count (type 1 with an out value), plain (type 1), fire (type 2),
  // foregroundSnapshot (type 0, no value)
  const char* operation;
  CORBA::Long value;
  KvoPriorityLevels priority = 0;
  KvoProcessIdl_ptr reply = KvoProcessIdl::_nil();  // borrowed; nil: no answer request
  bool callback = true;
  CORBA::ULong index = 0;  // tag index
};
KvoMessageTag tagOf(const Call& call);
// The message the front would build; standbyArgs taken over (may be nil).
DvkMessage* makeMessage(KvoDvkModule* servant, const Call& call, CORBA::NVList_ptr standbyArgs = CORBA::NVList::_nil());
void queue(KvoDvkModule* servant, const Call& call);

// The test module's front, built like a real one: it resolves its server as
// <env>/<implementation>/<object name or QtTarget>, binds the peer's front by
// its bind key, and queues each call of its front operation.
class Module : public KvoDvkModule, public virtual POA_QtFront {
 public:
  explicit Module(const char* objectId) : KvoDvkModule(objectId) {}
  ~Module() override = default;

  int connectToServer(const CORBA::ULong& destination) override;
  int setStandByUp(const char* environment, const char* host) override;
  int connectAttempts() const;

  void record(KvoProcessIdl_ptr replyObject, CORBA::ULong forwardedValue, CORBA::UShort priority,
              const KvoMessageTag& tag, const KvoTimeValIdl& time, CORBA::Long value) override;
  KvoStatusIdl foregroundSnapshot(KvoProcessIdl_ptr replyObject, CORBA::ULong forwardedValue,
                                  const KvoMessageTag& tag, const KvoTimeValIdl& time, CORBA::Long flag) override;
  char* kvo_implementation() override { return KvoDvkModule::kvo_implementation(); }
  char* kvo_host() override { return KvoDvkModule::kvo_host(); }
  void isAlive() override { KvoDvkModule::isAlive(); }

  // Create function for addTryBind: the front registered as "QtFront" in POA 0.
  static KvoDvkModule* create(const char* objectId);

 private:
  mutable std::mutex lock_;
  int attempts_ = 0;
};

}  // namespace qt
