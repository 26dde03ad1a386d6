// Base of every front servant: registration, destinations, queueing.
#include "KvoDvkModule.h"

#include <algorithm>
#include <map>
#include <vector>

#include "DvkEngine.h"
#include "DvkModules.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace dvkq {

// Passed as the file argument of every DVK_TRACE call in this file.
const char* const kTraceFile = "dvkqueue";

namespace {

// The lock, the registry and the created list are heap-allocated and never freed, so they stay
// usable while other static objects are being destroyed. All three share this one lock.
std::mutex& registryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<Registration>& registry() {
  static std::vector<Registration>* list = new std::vector<Registration>;
  return *list;
}
std::vector<CreatedModule>& created() {
  static std::vector<CreatedModule>* list = new std::vector<CreatedModule>;
  return *list;
}

}  // namespace

// Returns a copy taken under the lock, so the caller can walk it while other threads keep
// registering.
std::vector<Registration> registrations() {
  std::lock_guard<std::mutex> guard(registryLock());
  return registry();
}

// Duplicates are not checked: a servant recorded twice is listed twice until forgetCreated removes
// all of its entries at once.
void recordCreated(KvoDvkModule* servant, const std::string& name) {
  std::lock_guard<std::mutex> guard(registryLock());
  created().push_back(CreatedModule{servant, name});
}

std::vector<CreatedModule> createdModules() {
  std::lock_guard<std::mutex> guard(registryLock());
  return created();
}

// Does nothing when no ORB instance exists. The id from the ORB is copied into id_ under lock_,
// with a null id becoming empty, and the returned buffer is then freed. A CORBA::UNKNOWN is only
// traced, and id_ keeps its previous value.
void PoaRegistration::registerAs(const char* name, PortableServer::Servant servant) {
  if (!VelmoORB::inst) return;
  try {
    char* id = VelmoORB::inst->registerServant(name, servant, 0);
    std::lock_guard<std::mutex> guard(lock_);
    id_ = id ? id : "";
    delete[] id;
  } catch (const CORBA::UNKNOWN&) {
    DVK_TRACE(0, kTraceFile, name << " could not be registered");
  }
}

// The id is taken out under the lock and the ORB is called after the lock is released. A second
// call therefore finds an empty id and returns. An UNKNOWN exception from the ORB is swallowed.
void PoaRegistration::unregister() {
  std::string id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id.swap(id_);
  }
  if (id.empty() || !VelmoORB::inst) return;
  try {
    VelmoORB::inst->unregisterServant(id.c_str(), 0);
  } catch (const CORBA::UNKNOWN&) {
  }
}

// Returns a new CORBA string that the caller must free; it is empty when no ORB instance exists.
char* hostName() { return CORBA::string_dup(VelmoORB::inst ? VelmoORB::inst->getHostName() : ""); }

char* implementationName() {
  return CORBA::string_dup(VelmoORB::inst ? VelmoORB::inst->getImplementationName() : "");
}

namespace {
// Removes every entry for this servant, so createdModules calls made after the destructor no
// longer list it.
void forgetCreated(KvoDvkModule* servant) {
  std::lock_guard<std::mutex> guard(registryLock());
  auto& list = created();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [servant](const CreatedModule& m) { return m.servant == servant; }),
             list.end());
}
}  // namespace

}  // namespace dvkq

// ---------------------------------------------------------------------------

KvoProcessIdl_ptr KvoSharedRef::get() const {
  // Duplicates under the lock, so the caller owns a reference that stays valid even if set
  // replaces ref_ right afterwards.
  std::lock_guard<std::mutex> guard(lock_);
  return KvoProcessIdl::_duplicate(ref_.in());
}

// The previous reference moves into old and is released when old leaves scope, after the lock is
// dropped, so the release never runs under lock_.
void KvoSharedRef::set(KvoProcessIdl_ptr taken) {
  KvoProcessIdl_var old;
  {
    std::lock_guard<std::mutex> guard(lock_);
    old = ref_._retn();
    ref_ = taken;
  }
}

bool KvoSharedRef::isNil() const {
  std::lock_guard<std::mutex> guard(lock_);
  return CORBA::is_nil(ref_.in());
}

// ---------------------------------------------------------------------------

struct KvoDvkModule::State {
  std::mutex lock;
  // Owned references keyed by destination number; getDestination lends them out without
  // duplicating.
  std::map<CORBA::ULong, KvoProcessIdl_var> destinations;
  // getDestination and getMyModuleIdl lend their references: a replaced one
  // stays here until the module goes. A server that comes back under the same
  // reference reuses its entry, so this grows only with new server instances.
  std::vector<KvoProcessIdl_var> retired;
  KvoProcessIdl_var myModuleIdl;
  // Atomic, so setPriority and getPriority need no lock.
  std::atomic<CORBA::UShort> priority{0};
};

// A null id becomes an empty objectId.
KvoDvkModule::KvoDvkModule(const char* id) : objectId(CORBA::string_dup(id ? id : "")), state_(new State) {}

KvoDvkModule::~KvoDvkModule() {
  dvkq::Engine::instance().forgetModule(this);
  dvkq::forgetCreated(this);
  delete state_;
}

// Rejects a null or empty name or a null create function; the hook may be null. A name registered
// twice is appended again, not replaced.
TefStatus KvoDvkModule::addTryBind(const char* moduleName, KvoDvkBindHook hook, KvoDvkCreateFunction create) {
  if (!moduleName || !*moduleName || !create) return KvoTefError;
  std::lock_guard<std::mutex> guard(dvkq::registryLock());
  dvkq::registry().push_back(dvkq::Registration{moduleName, hook, create});
  return KvoTefValid;
}

DorvekBindingsIdl_ptr KvoDvkModule::getRemoteBindings() { return dvkq::Engine::instance().remoteBindings(); }

void KvoDvkModule::setMyModuleIdl(KvoProcessIdl_ptr front) {
  std::lock_guard<std::mutex> guard(state_->lock);
  // A previous non-nil reference goes to retired instead of being released, since callers of
  // getMyModuleIdl may still hold it borrowed.
  if (!CORBA::is_nil(state_->myModuleIdl.in())) state_->retired.push_back(state_->myModuleIdl._retn());
  state_->myModuleIdl = front;
}

KvoProcessIdl_ptr KvoDvkModule::getMyModuleIdl() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  // The borrowed pointer outlives the lock because any replaced reference is kept in retired until
  // the module goes.
  return state_->myModuleIdl.in();
}

KvoProcessIdl_ptr KvoDvkModule::getDestination(const CORBA::ULong& destination) {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto it = state_->destinations.find(destination);
  return it == state_->destinations.end() ? KvoProcessIdl::_nil() : it->second.in();
}

void KvoDvkModule::clearDestination(const CORBA::ULong& destination) {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto it = state_->destinations.find(destination);
  if (it == state_->destinations.end()) return;
  // Retired rather than released, because getDestination callers may still use the borrowed
  // pointer.
  if (!CORBA::is_nil(it->second.in())) state_->retired.push_back(it->second._retn());
  state_->destinations.erase(it);
}

// For example, destination 7 holds A. addDestination(B, 7) retires A and duplicates B. A later
// addDestination(A, 7) finds A in retired and moves it back, leaving B retired. A nil target
// leaves a map entry holding nil, which getDestination returns as nil.
void KvoDvkModule::addDestination(KvoProcessIdl_ptr target, const CORBA::ULong& destination) {
  std::lock_guard<std::mutex> guard(state_->lock);
  KvoProcessIdl_var& slot = state_->destinations[destination];
  if (!CORBA::is_nil(slot.in())) {
    if (!CORBA::is_nil(target) && slot->_is_equivalent(target)) return;
    state_->retired.push_back(slot._retn());
  }
  if (!CORBA::is_nil(target)) {
    // _is_equivalent compares the references locally: no call to the server.
    for (auto it = state_->retired.begin(); it != state_->retired.end(); ++it) {
      if ((*it)->_is_equivalent(target)) {
        slot = it->_retn();
        state_->retired.erase(it);
        return;
      }
    }
  }
  slot = KvoProcessIdl::_duplicate(target);
}

int KvoDvkModule::needStandbyArgs() { return dvkq::Engine::instance().standbyArgsWanted(); }

void KvoDvkModule::insertMsg(DvkMessage* message, const KvoMessageTag&, const KvoTimeValIdl& time,
                             KvoPriorityLevels priority) {
  dvkq::Engine::instance().insert(message, time, priority);
}

void KvoDvkModule::setPriority(CORBA::UShort priority) { state_->priority = priority; }

CORBA::UShort KvoDvkModule::getPriority() const { return state_->priority; }

void KvoDvkModule::isAlive() {}

char* KvoDvkModule::kvo_host() { return dvkq::hostName(); }

char* KvoDvkModule::kvo_implementation() { return dvkq::implementationName(); }
