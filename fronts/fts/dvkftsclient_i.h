#pragma once
// The front of the file transfer clients: Dorvek_FtsClientIdl in front of
// FtsClientIdl.
#include "Dorvek_FtsClientIdl.hh"
#include "DvkFrontCall.h"
#include "DvkFrontDrux.h"
#include "DvkFrontServant.h"

DVK_FRONT_CLASSES(FtsClient);

class Dorvek_FtsClient_i : public DvkFront<Dorvek_FtsClient_i, Dorvek_FtsClientDRUX_TIE> {
 public:
  static const DvkFrontNames Names;
  explicit Dorvek_FtsClient_i(const char* objectId) : DvkFront(objectId) {}

  virtual void notify(DVK_FRONT_ARGS, CORBA::ULongLong clientArg, const KvoStatusIdl& status);
};
