// Application-state library: manager client, agent, and the process's AscIdl server.
#include "Asc.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AscIdl.hh"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

const char* const kFile = "Asc.cpp";
const int kModule = 9;

// Hosts and environments whose two settings disagree in length.
const TefStatus kAscUnequalLists(1, 2);

struct TextList {
  bool set = false;  // the variable exists (an empty value is an empty list)
  std::vector<std::string> items;
};

TextList readList(const char* variable) {
  TextList list;
  const char* value = std::getenv(variable);
  if (!value) return list;
  list.set = true;
  if (!*value) return list;
  std::string s(value);
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    list.items.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list;
}

std::string thisHost() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  return host;
}

// Both lists as the manager hands them out: the unset one repeats its default
// as often as the other has entries; none set means this host and the current
// environment.
TefStatus readTable(std::vector<std::string>& hosts, std::vector<std::string>& envs) {
  TextList h = readList("KVO_ASC_HOSTS");
  TextList e = readList("KVO_ASC_ENVS");
  if (h.set && e.set && h.items.size() != e.items.size()) return kAscUnequalLists;
  size_t n = h.set ? h.items.size() : e.set ? e.items.size() : 1;
  hosts = h.set ? h.items : std::vector<std::string>(n, thisHost());
  envs = e.set ? e.items : std::vector<std::string>(n, Velmorin::GetEnvironmentName());
  return KvoTefValid;
}

// Entries malloc'ed, the array new[]'ed, as the callers free them.
TefStatus handOut(const std::vector<std::string>& items, char**& list, short& count) {
  list = nullptr;
  count = 0;
  if (items.size() > 0x7FFF) return KvoTefError;
  list = new char*[items.size() + 1];
  for (size_t i = 0; i < items.size(); ++i) list[i] = ::strdup(items[i].c_str());
  list[items.size()] = nullptr;
  count = static_cast<short>(items.size());
  return KvoTefValid;
}

TefStatus failedList(TefStatus status, char**& list, short& count) {
  list = nullptr;
  count = 0;
  return status;
}

}  // namespace

// ---------------------------------------------------------------- AscManager

AscManager::AscManager() = default;
AscManager::~AscManager() = default;

TefStatus AscManager::shutdown() {
  KvoGetTraceFunction(kModule)(4, __LINE__, kFile, "application-state manager: shutdown");
  return KvoTefValid;
}

TefStatus AscManager::getStatus() {
  const char* value = std::getenv("KVO_ASC_MANAGER_STATUS");
  if (!value || !*value) return KvoTefValid;
  char* end = nullptr;
  long major = std::strtol(value, &end, 10);
  long minor = (end && *end == ',') ? std::strtol(end + 1, nullptr, 10) : 0;
  return TefStatus(static_cast<int32_t>(major), static_cast<int32_t>(minor));
}

TefStatus AscManager::getHosts(const char*, char**& hosts, short& count) {
  std::vector<std::string> h, e;
  TefStatus s = readTable(h, e);
  return s.isValid() ? handOut(h, hosts, count) : failedList(s, hosts, count);
}

TefStatus AscManager::getEnvs(const char*, char**& environments, short& count) {
  std::vector<std::string> h, e;
  TefStatus s = readTable(h, e);
  return s.isValid() ? handOut(e, environments, count) : failedList(s, environments, count);
}

// ---------------------------------------------------------------- AscAgent

AscAgent::AscAgent() = default;
AscAgent::~AscAgent() = default;

TefStatus AscAgent::deactivate() {
  KvoGetTraceFunction(kModule)(4, __LINE__, kFile, "application-state agent: deactivate");
  return KvoTefValid;
}

// ---------------------------------------------------------------- AscServer

namespace {

// Servant of AscIdl. It outlives its AscServer while a call is still running
// (the ORB holds a reference), so it reaches the state manager and the
// snapshot writer only through a link that the server cuts on destruction.
class AscServant : public virtual POA_AscIdl {
 public:
  explicit AscServant(AscStateMgr* mgr) : mgr_(mgr) {}

  void setSnapshotFunction(AscForegroundSnapshotFunction fn, void* data) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    snapshot_ = fn;
    snapshotData_ = data;
  }
  void detach() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    mgr_ = nullptr;
    snapshot_ = nullptr;
  }

  void getState(CORBA::String_out state) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const char* current = mgr_ ? mgr_->getState() : nullptr;
    state = CORBA::string_dup(current ? current : "");
  }
  void setState(const char* state) override {
    // The manager may end the process here (Velmorin::Exit does not wait for this call).
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (mgr_) mgr_->setState(state);
  }
  KvoStatusIdl foregroundSnapshot(const char* directory) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TefStatus s = snapshot_ ? snapshot_(directory, snapshotData_) : KvoTefError;
    KvoStatusIdl status;
    status.major = static_cast<CORBA::Short>(s.getMajor());
    status.minor = static_cast<CORBA::Short>(s.getMinor());
    return status;
  }
  KvoStatusIdl backgroundSnapshot(AscAgentIdl_ptr, const char*) override {
    // Not offered by this process: say so rather than report a snapshot never taken.
    KvoStatusIdl status;
    status.major = static_cast<CORBA::Short>(KvoTefError.getMajor());
    status.minor = static_cast<CORBA::Short>(KvoTefError.getMinor());
    return status;
  }
  void setTrace(CORBA::Long, CORBA::Long) override {}
  void setTraceOutput(CORBA::Long, const char*) override {}
  void setUserTrace(CORBA::Long, CORBA::Long) override {}
  void dump() override {}
  void snapshotCompleted(const KvoStatusIdl&) override {}
  void sendEvent(CORBA::Long, CORBA::Long, const char*, const char*, const char*) override {}
  void sendAsyncEvent(CORBA::Long, CORBA::Long, const char*, const char*, const char*) override {}

  char* kvo_implementation() override { return CORBA::string_dup(Velmorin::GetServerName()); }
  char* kvo_host() override { return CORBA::string_dup(VelmoORB::inst ? VelmoORB::inst->getHostName() : ""); }
  void isAlive() override {}

 private:
  std::recursive_mutex lock_;  // a snapshot writer may ask for the state
  AscStateMgr* mgr_;
  AscForegroundSnapshotFunction snapshot_ = nullptr;
  void* snapshotData_ = nullptr;
};

const CORBA::Octet kAscPoa = 1;
const char* const kAscName = "AscIdl";

}  // namespace

struct AscServer::Impl {
  AscServant* servant = nullptr;
  char* objectId = nullptr;
};

AscServer::AscServer(AscStateMgr* stateMgr) : impl_(new Impl) {
  impl_->servant = new AscServant(stateMgr);
  if (!VelmoORB::inst) return;
  try {
    impl_->objectId = VelmoORB::inst->registerServant(kAscName, impl_->servant, kAscPoa);
  } catch (const CORBA::Exception& e) {
    std::string text = VelmoORB::inst->exceptionToString(e);
    KvoGetTraceFunction(kModule)(0, __LINE__, kFile, "cannot register %s: %s", kAscName, text.c_str());
  }
}

AscServer::~AscServer() {
  impl_->servant->detach();
  if (impl_->objectId && VelmoORB::inst) {
    try {
      VelmoORB::inst->unregisterServant(impl_->objectId, kAscPoa);
    } catch (const CORBA::Exception&) {
      // already gone with the ORB
    }
  }
  delete[] impl_->objectId;
  impl_->servant->_remove_ref();
  delete impl_;
}

TefStatus AscServer::registerForegroundSnapshot(AscForegroundSnapshotFunction function, void* data) {
  impl_->servant->setSnapshotFunction(function, data);
  return KvoTefValid;
}
