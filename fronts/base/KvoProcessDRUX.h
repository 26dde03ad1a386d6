#pragma once
// Servant base of KvoProcessIdl; its three operations are left to a derived class.
#include "KvoProcessIdl.hh"
#include "KvoServantBase.h"

KVO_SERVANT_NAMES(KvoProcessDRUXNames, "KvoProcessDRUX", "KvoProcessIdl", "KvoProcess");

class KvoProcessDRUX : public KvoServantBase<POA_KvoProcessIdl, KvoProcessDRUXNames> {
 public:
  using KvoServantBase<POA_KvoProcessIdl, KvoProcessDRUXNames>::KvoServantBase;
};
