#pragma once
// The servant base that every served interface repeats: a template over the
// generated skeleton and the interface's names.
//
//   KVO_SERVANT_NAMES(MyNames, "MyDRUX", "MyIdl", "My");
//   class MyDRUX : public KvoServantBase<POA_MyIdl, MyNames> { using KvoServantBase::KvoServantBase; };
//
// KvoFrontServantBase adds the three KvoProcessIdl operations answered from the
// ORB wrapper; DVK_FRONT_DRUX(Tsc) declares Dorvek_TscDRUX over POA_Dorvek_TscIdl.
#include <omniORB4/CORBA.h>

#include "VelmoORB.h"

namespace kvo_servant_detail {
// Without the ORB wrapper: the constructor's error line on standard error, exit code -1.
void requirePlatform(const char* className);
// The registration failure line on standard error.
void reportRegisterFailure(const char* name, const char* shortName);
// "<objectName>:<interfaceName>"
char* qualifiedName(const char* objectName, const char* interfaceName);
}  // namespace kvo_servant_detail

// Names of one servant base: the class named in the constructor's error line,
// the interface named in the registered name, the short name of the failure line.
#define KVO_SERVANT_NAMES(Tag, ClassName, InterfaceName, ShortName)  \
  struct Tag {                                                       \
    static constexpr const char* className = ClassName;              \
    static constexpr const char* interfaceName = InterfaceName;      \
    static constexpr const char* shortName = ShortName;              \
  }

template <class Skeleton, class Names>
class KvoServantBase : public virtual Skeleton {
 public:
  // POA index 1 whatever the POA; registered as the bare interface name.
  explicit KvoServantBase(PortableServer::POA_ptr poa)
      : poaIndex_(1), poa_(PortableServer::POA::_duplicate(poa)), objectId_(nullptr) {
    kvo_servant_detail::requirePlatform(Names::className);
    name_ = CORBA::string_dup(Names::interfaceName);
  }

  // Registered as "<objectName>:<interfaceName>" in the POA of that index.
  KvoServantBase(const char* objectName, CORBA::Octet poaIndex) : poaIndex_(poaIndex), objectId_(nullptr) {
    kvo_servant_detail::requirePlatform(Names::className);
    poa_ = VelmoORB::inst->getPOA(poaIndex);
    name_ = kvo_servant_detail::qualifiedName(objectName, Names::interfaceName);
  }

  // Registered as the bare interface name in the POA of that index.
  explicit KvoServantBase(CORBA::Octet poaIndex) : poaIndex_(poaIndex), objectId_(nullptr) {
    kvo_servant_detail::requirePlatform(Names::className);
    poa_ = VelmoORB::inst->getPOA(poaIndex);
    name_ = CORBA::string_dup(Names::interfaceName);
  }

  // Leaves the registration in place (see UnregisterRef).
  ~KvoServantBase() override { delete[] objectId_; }

  KvoServantBase(const KvoServantBase&) = delete;
  KvoServantBase& operator=(const KvoServantBase&) = delete;

  PortableServer::POA_ptr _default_POA() override { return PortableServer::POA::_duplicate(poa_); }

  // Registers under the name; a CORBA::UNKNOWN is reported and survived, any
  // other exception reaches the caller.
  void RegisterRef() {
    try {
      char* id = VelmoORB::inst->registerServant(name_, this, poaIndex_);
      delete[] objectId_;
      objectId_ = id;
    } catch (const CORBA::UNKNOWN&) {
      kvo_servant_detail::reportRegisterFailure(name_, Names::shortName);
    }
  }

  // Withdraws the registration when there is one; a CORBA::UNKNOWN is ignored.
  void UnregisterRef() {
    if (!objectId_) return;
    try {
      VelmoORB::inst->unregisterServant(objectId_, poaIndex_);
    } catch (const CORBA::UNKNOWN&) {
    }
    delete[] objectId_;
    objectId_ = nullptr;
  }

  CORBA::Octet poaIndex() const { return poaIndex_; }
  const char* objectId() const { return objectId_; }  // null until registered
  const char* registeredName() const { return name_; }

 protected:
  CORBA::Octet poaIndex_;
  PortableServer::POA_var poa_;
  char* objectId_;
  CORBA::String_var name_;
};

// Servant base of an interface derived from KvoProcessIdl: answers the three
// base operations from the ORB wrapper; the interface's own stay abstract.
template <class Skeleton, class Names>
class KvoFrontServantBase : public KvoServantBase<Skeleton, Names> {
 public:
  using KvoServantBase<Skeleton, Names>::KvoServantBase;

  char* kvo_implementation() override { return CORBA::string_dup(VelmoORB::inst->getImplementationName()); }
  char* kvo_host() override { return CORBA::string_dup(VelmoORB::inst->getHostName()); }
  void isAlive() override {}
};

// Declares the servant base Dorvek_<Module>DRUX of the front Dorvek_<Module>Idl.
#define DVK_FRONT_DRUX(Module)                                                                          \
  KVO_SERVANT_NAMES(Dorvek_##Module##DRUX_Names, "Dorvek_" #Module "DRUX", "Dorvek_" #Module "Idl",      \
                    "Dorvek_" #Module);                                                                 \
  class Dorvek_##Module##DRUX                                                                           \
      : public KvoFrontServantBase<POA_Dorvek_##Module##Idl, Dorvek_##Module##DRUX_Names> {             \
   public:                                                                                              \
    using KvoFrontServantBase<POA_Dorvek_##Module##Idl, Dorvek_##Module##DRUX_Names>::KvoFrontServantBase; \
  }
