#pragma once
// The application-state manager front: Dorvek_AscManagerIdl in front of the
// application-state agent's AscAgentIdl. Its one operation, foregroundSnapshot,
// has a shape of its own: no priority, a flag that lets the call be copied to
// the standby, a status returned at once, the process marked online before the
// call is queued.
#include <string>

#include "Dorvek_AscManagerIdl.hh"
#include "DvkFrontCall.h"
#include "DvkFrontDrux.h"
#include "DvkFrontServant.h"

DVK_FRONT_CLASSES(AscManager);

class Dorvek_AscManager_i : public DvkFront<Dorvek_AscManager_i, Dorvek_AscManagerDRUX_TIE> {
 public:
  static const DvkFrontNames Names;
  explicit Dorvek_AscManager_i(const char* objectId) : DvkFront(objectId) {}

  // The frame's, after a level-8 trace naming the object id.
  static KvoDvkModule* tryBind(const char* objectId);

  // Queues AscAgentIdl::foregroundSnapshot with priority 1 and returns (0, 0),
  // or the preset (1, 915) when a reply object was given and its answer
  // request could not be made: that caller would wait for an answer that
  // never comes.
  virtual KvoStatusIdl foregroundSnapshot(KvoProcessIdl_ptr replyObject, CORBA::ULong forwardedValue,
                                          const KvoMessageTag& tag, const KvoTimeValIdl& time,
                                          CORBA::Long flag);

 protected:
  // The agent is always "AscAgentIdl", and the peer's front is bound as
  // "AscManager", whatever the object id names.
  std::string targetObjectName() const override { return "AscAgentIdl"; }
  std::string standbyBindKey() const override { return "AscManager"; }
  const char* failureLead() const override { return " "; }
  void traceStandByUp(const char* firstText, const char* secondText) const override;
  void reportRefusedBind() const override;
};
