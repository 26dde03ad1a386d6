#pragma once
// The operator configuration reload front: Dorvek_OpmReloadIdl in front of OpmReloadIdl.
#include "Dorvek_OpmReloadIdl.hh"
#include "DvkFrontCall.h"
#include "DvkFrontDrux.h"
#include "DvkFrontServant.h"

DVK_FRONT_CLASSES(OpmReload);

class Dorvek_OpmReload_i : public DvkFront<Dorvek_OpmReload_i, Dorvek_OpmReloadDRUX_TIE> {
 public:
  static const DvkFrontNames Names;
  explicit Dorvek_OpmReload_i(const char* objectId) : DvkFront(objectId) {}

  virtual void reloadConfigFiles(DVK_FRONT_ARGS, const CORBA::StringSeq& configFiles);
};
