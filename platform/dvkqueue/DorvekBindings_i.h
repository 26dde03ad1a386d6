#pragma once
// Queue library: module creation and the binding of the peer instance's fronts.
#include "DorvekBindingsIdl.hh"

class DorvekBindings_i : public virtual POA_DorvekBindingsIdl {
 public:
  static DorvekBindings_i* GetInstance();

  // Registers DorvekBindingsIdl; keeps the matched environment and host.
  void initialize(const char* environment, const char* matchedEnvironment, const char* matchedHost);
  // Runs every registered create function with its module's object id,
  // skips a null result, then connects each servant to its server.
  void createModules();
  void _deactivate_servant();
  // What initialize was given (new strings).
  char* matchedEnvironment();
  char* matchedHost();

  KvoStatusIdl tryBind(const char* server, const char* key, KvoProcessIdl_out bindings,
                       KvoProcessIdl_out front) override;
  // Standby side of the copies that the online instance sends.
  KvoStatusIdl keepCopies(const ULongLongList& copies, CORBA::ULongLong from, CORBA::Boolean stale,
                          const char* unbound, CORBA::ULongLong sentAt, ULongLongList_out missing,
                          OctetList_out secret) override;
  void copiesCompleted(const OctetList& secret, const ULongLongList& copies) override;
  void answersPending(const OctetList& secret, const DvkPendingAnswerList& answers) override;
  void copiesCaughtUp(const OctetList& secret) override;
  char* kvo_implementation() override;
  char* kvo_host() override;
  void isAlive() override;

 private:
  DorvekBindings_i();
  ~DorvekBindings_i() override;
  struct Impl;
  Impl* impl_;
  friend class DvkQueueAccess;
};
