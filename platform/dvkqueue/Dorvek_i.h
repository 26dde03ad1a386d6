#pragma once
// Queue library: the process singleton, servant of DorvekIdl, owner of the queues.
#include <atomic>
#include "DorvekIdl.hh"

class DorvekBindings_i;
class AscAgent;
class AscManager;
class AscServer;

typedef int DvkEnvironmentState;
enum {
  DVK_ENV_ONLINE = 2,
  DVK_ENV_TEST = 5,
  DVK_ENV_STANDBY = 6
};

class Dorvek_i : public virtual POA_DorvekIdl {
 public:
  static Dorvek_i* GetInstance();

  // Registers DorvekIdl, sets up the queues; returns the initial state name.
  const char* initialize(const char* environment, const char* snapshotPath, DvkEnvironmentState state,
                         int reserved, DorvekBindings_i* bindings, AscAgent* agent, AscManager* manager,
                         CORBA::ULong waitQueuePeriodSeconds);
  void setAscServer(AscServer* server);
  void startDispatcher();
  void stopThreads();
  void _deactivate_servant();

  static std::atomic<CORBA::ULong> CycleNumber;  // dispatch cycles so far
  static void StateOnline();                     // a standby instance goes online

  // DorvekIdl
  KvoStatusIdl Dorvek_failOver() override;
  KvoStatusIdl Dorvek_switchOver() override;
  KvoStatusIdl readSnapshot() override;
  void standbyEnvironmentUp() override;
  void updateTime(KvoProcessIdl_ptr source, KvoProcessIdl_ptr target, const KvoMessageTag& tag,
                  const KvoTimeValIdl& time) override;
  void printMsgOn(const char* what) override;
  void printMsgOff() override;
  KvoStatusIdl dump(DvkListLengthList_out lists, CORBA::Boolean withContents) override;
  char* kvo_implementation() override;
  char* kvo_host() override;
  void isAlive() override;

 private:
  Dorvek_i();
  ~Dorvek_i() override;
  struct Impl;
  Impl* impl_;
  friend class DvkQueueAccess;
};
