#pragma once
// The front of the inter-base update server: Dorvek_DbkInterBaseIdl in front of DbkInterBaseIdl.
#include "Dorvek_DbkInterBaseIdl.hh"
#include "DvkFrontCall.h"
#include "DvkFrontDrux.h"
#include "DvkFrontServant.h"

DVK_FRONT_CLASSES(DbkInterBase);

class Dorvek_DbkInterBase_i : public DvkFront<Dorvek_DbkInterBase_i, Dorvek_DbkInterBaseDRUX_TIE> {
 public:
  static const DvkFrontNames Names;
  explicit Dorvek_DbkInterBase_i(const char* objectId) : DvkFront(objectId) {}

  virtual void updateFromInterBase(DVK_FRONT_ARGS, const char* origin, const DbkAddressIdListIdl& addresses,
                                   const StringList& values, CORBA::Char kind);
};
