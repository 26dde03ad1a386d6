#pragma once
// The bindings object of a stand-in standby instance: answers the online
// instance's tryBind with the peer front chosen for each object name, and
// records every bind key it is asked for.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DorvekBindingsIdl.hh"

class StandbyPeer : public virtual POA_DorvekBindingsIdl {
 public:
  struct Bind {
    std::string server;
    std::string key;
  };
  // The answer to a key "<objectName>|<n>": the status and the peer front
  // (any reference, duplicated). Without an answer the status is (1, 1) and
  // the front nil.
  void answer(const std::string& objectName, const KvoStatusIdl& status, CORBA::Object_ptr front);
  // A system exception instead of an answer.
  void fail(const std::string& objectName);

  std::vector<Bind> binds() const;
  // Waits up to `seconds` until `count` binds arrived.
  std::vector<Bind> waitForBinds(std::size_t count, double seconds) const;

  KvoStatusIdl tryBind(const char* server, const char* key, KvoProcessIdl_out bindings,
                       KvoProcessIdl_out front) override;
  // Takes every copy: nothing missing, a fixed secret.
  KvoStatusIdl keepCopies(const ULongLongList& copies, CORBA::ULongLong from, CORBA::Boolean stale,
                          const char* unbound, CORBA::ULongLong sentAt, ULongLongList_out missing,
                          OctetList_out secret) override;
  void copiesCompleted(const OctetList& secret, const ULongLongList& copies) override;
  void answersPending(const OctetList& secret, const DvkPendingAnswerList& answers) override;
  void copiesCaughtUp(const OctetList& secret) override;
  char* kvo_implementation() override { return CORBA::string_dup("StandbyPeer"); }
  char* kvo_host() override { return CORBA::string_dup("localhost"); }
  void isAlive() override {}

 private:
  struct Answer {
    KvoStatusIdl status{1, 1};
    CORBA::Object_var front;
    bool fail = false;
  };
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::vector<Bind> binds_;
};
