// ORB wrapper: POAs, names in the naming service, DII factories, destinations.
#include "VelmoORB.h"

#include <omniORB4/Naming.hh>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

VelmoORB* VelmoORB::inst = nullptr;

namespace {

const char* const kPoaNames[2] = {"DvkPOA0", "DvkPOA1"};

// An empty environment still needs a context of its own.
std::string contextName(const std::string& environment) {
  return environment.empty() ? std::string("_default") : environment;
}

CosNaming::Name makeName(const std::vector<std::string>& ids) {
  CosNaming::Name name;
  name.length(static_cast<CORBA::ULong>(ids.size()));
  for (CORBA::ULong i = 0; i < name.length(); ++i) {
    name[i].id = CORBA::string_dup(ids[i].c_str());
    name[i].kind = CORBA::string_dup("");
  }
  return name;
}

std::vector<std::string> splitList(const char* text) {
  std::vector<std::string> items;
  if (!text || !*text) return items;
  std::string s(text);
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    items.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// The child context <id> of parent, created when missing (then *created is set).
CosNaming::NamingContext_ptr ensureContext(CosNaming::NamingContext_ptr parent, const std::string& id,
                                           bool* created = nullptr) {
  CosNaming::Name name = makeName({id});
  try {
    CosNaming::NamingContext_ptr made = parent->bind_new_context(name);
    if (created) *created = true;
    return made;
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    CORBA::Object_var obj = parent->resolve(name);
    CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(obj);
    if (CORBA::is_nil(ctx)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    return ctx._retn();
  }
}

// Where an implementation is bound: "<name>@<where>" names the environment it
// runs in, so it lives in that environment's context as <name>; in this
// environment (or with nothing after the "@", or no "@" at all) that is this
// environment's context. "AscManager@<env>" and "AscManager" are then one name
// for whoever runs in <env>.
struct Place {
  std::string environment;
  std::string implementation;
};

Place placeOf(const std::string& environment, const std::string& implementation) {
  const size_t at = implementation.find('@');
  if (at == std::string::npos) return {environment, implementation};
  const std::string where = implementation.substr(at + 1);
  return {where.empty() ? environment : where, implementation.substr(0, at)};
}

// <environment>/<implementation>/<objectName>; an unknown name is OBJECT_NOT_EXIST.
CORBA::Object_ptr resolvePath(CosNaming::NamingContext_ptr root, const std::string& environment,
                              const std::string& implementation, const std::string& objectName) {
  try {
    return root->resolve(makeName({environment, implementation, objectName}));
  } catch (const CosNaming::NamingContext::NotFound&) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  } catch (const CosNaming::NamingContext::CannotProceed&) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  } catch (const CosNaming::NamingContext::InvalidName&) {
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
}

}  // namespace

struct VelmoORB::Impl {
  PortableServer::POA_var poa[2];
  std::mutex lock;
  CosNaming::NamingContext_var naming;
  // Names resolved so far, so that an object can be looked up again in another environment.
  std::map<std::pair<std::string, std::string>, CORBA::Object_var> resolved;
  // The context of this process's server name, when this process created it.
  CosNaming::NamingContext_var createdServerContext;

  CosNaming::NamingContext_ptr namingRoot(CORBA::ORB_ptr orb) {
    std::lock_guard<std::mutex> guard(lock);
    if (CORBA::is_nil(naming)) {
      CORBA::Object_var obj;
      try {
        obj = orb->resolve_initial_references("NameService");
      } catch (const CORBA::ORB::InvalidName&) {
        // No ORBInitRef for the naming service.
        throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
      }
      naming = CosNaming::NamingContext::_unchecked_narrow(obj);
      if (CORBA::is_nil(naming)) throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
    }
    return CosNaming::NamingContext::_duplicate(naming);
  }
};

VelmoORB* VelmoORB::create(CORBA::ORB_ptr orb, const char* environment, const char* serverName) {
  if (inst) return inst;
  inst = new VelmoORB(orb, environment, serverName);
  return inst;
}

void VelmoORB::destroy() {
  if (!inst) return;
  VelmoORB* wrapper = inst;
  inst = nullptr;
  CORBA::ORB_var orb = CORBA::ORB::_duplicate(wrapper->orb_);
  delete wrapper;
  try {
    orb->destroy();
  } catch (const CORBA::Exception&) {
    // destroy from inside an upcall: the ORB goes with the process
  }
}

VelmoORB::VelmoORB(CORBA::ORB_ptr orb, const char* environment, const char* serverName)
    : impl_(new Impl),
      orb_(CORBA::ORB::_duplicate(orb)),
      env_(environment ? environment : ""),
      server_(serverName ? serverName : "") {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) == 0) host_ = host;
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = root->the_POAManager();
    CORBA::PolicyList policies;
    policies.length(2);
    policies[0] = root->create_lifespan_policy(PortableServer::PERSISTENT);
    policies[1] = root->create_id_assignment_policy(PortableServer::USER_ID);
    for (int i = 0; i < 2; ++i) impl_->poa[i] = root->create_POA(kPoaNames[i], manager, policies);
    for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
    manager->activate();
  } catch (...) {
    delete impl_;
    throw;
  }
}

VelmoORB::~VelmoORB() { delete impl_; }

PortableServer::POA_ptr VelmoORB::getPOA(CORBA::Octet index) {
  if (index > 1) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  return PortableServer::POA::_duplicate(impl_->poa[index]);
}

int VelmoORB::resolveObject(CORBA::Object_out obj, const char* implementation, const char* objectName, int) {
  obj = CORBA::Object::_nil();
  if (!implementation || !objectName) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  CosNaming::NamingContext_var root = impl_->namingRoot(orb_);
  const Place place = placeOf(env_, implementation);
  CORBA::Object_var found = resolvePath(root, contextName(place.environment), place.implementation, objectName);
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->resolved[{place.implementation, objectName}] = CORBA::Object::_duplicate(found);
  }
  obj = found._retn();
  return 1;
}

std::string VelmoORB::bindingName(const char* implementation, const char* objectName) const {
  const Place place = placeOf(env_, implementation ? implementation : "");
  return contextName(place.environment) + "/" + place.implementation + "/" + (objectName ? objectName : "");
}

const char* VelmoORB::getHostName() { return host_.c_str(); }

const char* VelmoORB::getImplementationName() { return server_.c_str(); }

std::string VelmoORB::exceptionToString(const CORBA::Exception& e) {
  const CORBA::SystemException* sys = CORBA::SystemException::_downcast(&e);
  if (!sys) return e._rep_id();
  const char* completed = sys->completed() == CORBA::COMPLETED_YES ? "YES"
                          : sys->completed() == CORBA::COMPLETED_NO ? "NO"
                                                                     : "MAYBE";
  char minor[16];
  std::snprintf(minor, sizeof minor, "0x%08lx", static_cast<unsigned long>(sys->minor()));
  return std::string("CORBA::") + sys->_name() + " (minor " + minor + ", completed " + completed + ")";
}

void VelmoORB::createList(CORBA::Long count, CORBA::NVList_out list) { orb_->create_list(count, list); }

void VelmoORB::createNamedValue(CORBA::NamedValue_out value) { orb_->create_named_value(value); }

CORBA::ULong VelmoORB::getLocalDestination() { return 0; }

char* VelmoORB::registerServant(const char* name, PortableServer::Servant servant, CORBA::Octet poaIndex) {
  if (!name || !*name || !servant || poaIndex > 1) throw CORBA::UNKNOWN(0, CORBA::COMPLETED_NO);
  PortableServer::POA_ptr poa = impl_->poa[poaIndex];
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name);
  try {
    // An id already in use (or a servant already active) is reported, never replaced.
    poa->activate_object_with_id(oid, servant);
  } catch (...) {
    throw CORBA::UNKNOWN(0, CORBA::COMPLETED_NO);
  }
  // A name that cannot be bound is reported, but the object stays active:
  // whoever holds its reference (the queue library, a peer instance) uses it.
  try {
    CORBA::Object_var ref = poa->id_to_reference(oid);
    bindObject(server_.c_str(), name, ref);
  } catch (...) {
    throw CORBA::UNKNOWN(0, CORBA::COMPLETED_NO);
  }
  size_t n = std::strlen(name);
  char* id = new char[n + 1];
  std::memcpy(id, name, n + 1);
  return id;
}

void VelmoORB::unregisterServant(const char* objectId, CORBA::Octet poaIndex) {
  if (!objectId || poaIndex > 1) throw CORBA::UNKNOWN(0, CORBA::COMPLETED_NO);
  bool failed = false;
  try {
    unbindObject(server_.c_str(), objectId);
  } catch (...) {
    failed = true;
  }
  try {
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(objectId);
    impl_->poa[poaIndex]->deactivate_object(oid);
  } catch (...) {
    failed = true;
  }
  if (failed) throw CORBA::UNKNOWN(0, CORBA::COMPLETED_NO);
}

int VelmoORB::getObjectForDestination(CORBA::ULong destination, CORBA::Object_ptr obj, CORBA::Object_out out) {
  out = CORBA::Object::_nil();
  if (destination == getLocalDestination()) {
    out = CORBA::Object::_duplicate(obj);
    return 0;
  }
  // The environment of destination n is the n-th entry of KVO_DESTINATIONS.
  std::vector<std::string> destinations = splitList(std::getenv("KVO_DESTINATIONS"));
  if (destination > destinations.size() || CORBA::is_nil(obj))
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  std::pair<std::string, std::string> names;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (auto& entry : impl_->resolved) {
      if (obj->_is_equivalent(entry.second)) {
        names = entry.first;
        known = true;
        break;
      }
    }
  }
  if (!known) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);  // not found through this wrapper
  CosNaming::NamingContext_var root = impl_->namingRoot(orb_);
  std::string environment = contextName(destinations[destination - 1]);
  out = resolvePath(root, environment, names.first, names.second);
  return 1;
}

void VelmoORB::bindObject(const char* implementation, const char* objectName, CORBA::Object_ptr obj) {
  if (!implementation || !objectName) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  CosNaming::NamingContext_var root = impl_->namingRoot(orb_);
  const Place place = placeOf(env_, implementation);
  try {
    CosNaming::NamingContext_var envContext = ensureContext(root, contextName(place.environment));
    bool created = false;
    CosNaming::NamingContext_var implContext = ensureContext(envContext, place.implementation, &created);
    const Place own = placeOf(env_, server_);
    if (created && place.environment == own.environment && place.implementation == own.implementation) {
      std::lock_guard<std::mutex> guard(impl_->lock);
      impl_->createdServerContext = CosNaming::NamingContext::_duplicate(implContext);
    }
    implContext->rebind(makeName({objectName}), obj);
  } catch (const CORBA::UserException&) {
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);  // an invalid name or a name taken by a non-context
  }
}

void VelmoORB::unbindObject(const char* implementation, const char* objectName) {
  if (!implementation || !objectName) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  CosNaming::NamingContext_var root = impl_->namingRoot(orb_);
  const Place place = placeOf(env_, implementation);
  try {
    root->unbind(makeName({contextName(place.environment), place.implementation, objectName}));
  } catch (const CosNaming::NamingContext::NotFound&) {
    // already gone
  } catch (const CORBA::UserException&) {
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
}

void VelmoORB::withdrawServerContext() {
  CosNaming::NamingContext_var created;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    created = impl_->createdServerContext._retn();
  }
  if (CORBA::is_nil(created)) return;
  const Place own = placeOf(env_, server_);
  try {
    CosNaming::NamingContext_var root = impl_->namingRoot(orb_);
    const CosNaming::Name name = makeName({contextName(own.environment), own.implementation});
    CORBA::Object_var bound = root->resolve(name);
    if (!bound->_is_equivalent(created)) return;  // another context took the name since
    // destroy refuses a context that holds a name (NotEmpty), in one step on
    // the naming service: a name bound there meanwhile keeps it.
    created->destroy();
    root->unbind(name);
  } catch (const CORBA::Exception&) {
    // not empty, already gone, or the naming service away: the context stays
  }
}
