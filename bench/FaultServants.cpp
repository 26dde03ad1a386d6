#include "FaultServants.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "BenchServants.h"
#include "Dorvek_TscIdl.hh"
#include "KvoMessageTag.hh"
#include "KvoProcessIdl.hh"
#include "StopOnSignals.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace dvkfaults {

int64_t MonotonicNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

namespace {

using dvkbench::Param;
using dvkbench::TypedList;

// The target operations the scenarios send, with the parameters a dynamic
// servant decodes (in the target's order) and whether a status is returned.
struct Operation {
  std::string name;
  std::vector<Param> params;
  bool status;
};

struct Module {
  std::string name;
  std::vector<Operation> operations;
};

const std::vector<Module>& modules() {
  const CORBA::Flags in = CORBA::ARG_IN, out = CORBA::ARG_OUT;
  static const std::vector<Module> all = {
      {"LstServer", {{"deleteStateList", {{in, CORBA::_tc_string}, {in, CORBA::_tc_ushort}}, true}}},
      // unsubscribeIdList: two-way, returns nothing; read: a status and an out string.
      {"Ols",
       {{"read", {{in, CORBA::_tc_string}, {in, CORBA::_tc_string}, {out, CORBA::_tc_string}}, true},
        {"unsubscribeIdList", {{in, CORBA::_tc_long}, {in, CORBA::_tc_string}}, false}}},
      {"Sec", {{"loadUserProfile", {{in, CORBA::_tc_string}}, true}}},
      {"Dss", {{"unlockScenario", {{in, CORBA::_tc_long}}, true}}},
  };
  return all;
}

const Module* findModule(const std::string& name) {
  for (const Module& m : modules())
    if (m.name == name) return &m;
  return nullptr;
}

// What an answer carries after the tag and the status, by answer operation.
std::vector<CORBA::TypeCode_ptr> answerValues(const std::string& answer, bool& known) {
  known = true;
  if (answer == "getDatesReply") return {CORBA::_tc_ulong, CORBA::_tc_LongSeq};
  if (answer == "readReply") return {CORBA::_tc_string};
  known = answer == "setDatesReply" || answer == "deleteStateListReply" || answer == "loadUserProfileReply" ||
          answer == "unlockScenarioReply";
  return {};
}

// isAlive and the implementation and host names, which every platform object serves.
bool serveProcessOperation(CORBA::ServerRequest_ptr request) {
  const std::string op = request->operation();
  if (op != "isAlive" && op != "kvo_implementation" && op != "kvo_host") return false;
  CORBA::NVList_ptr none = TypedList({});
  request->arguments(none);
  if (op != "isAlive") {
    CORBA::Any result;
    result <<= "stand-in";
    request->set_result(result);
  }
  return true;
}

class TargetServant : public dvkbench::ProcessServant {
 public:
  TargetServant(const Module& module, std::map<std::string, unsigned> delays, bool logEvents)
      : ProcessServant("IDL:" + TargetInterface(module.name) + ":1.0"),
        module_(module),
        delays_(std::move(delays)),
        logEvents_(logEvents) {}

  void invoke(CORBA::ServerRequest_ptr request) override {
    const Clock::time_point arrived = Clock::now();
    if (serveProcessOperation(request)) return;
    const std::string name = request->operation();
    const Operation* op = nullptr;
    for (const Operation& o : module_.operations)
      if (o.name == name) op = &o;
    if (!op) throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
    CORBA::NVList_ptr args = TypedList(op->params);  // the request takes the list over
    request->arguments(args);
    for (CORBA::ULong i = 0; i < args->count(); ++i)
      if (op->params[i].mode == CORBA::ARG_OUT) *args->item(i)->value() <<= "";  // only strings are out here
    auto delay = delays_.find(name);
    if (delay != delays_.end()) std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
    if (op->status) {
      CORBA::Any result;
      result <<= KvoStatusIdl{0, 0};
      request->set_result(result);
    }
    if (logEvents_) {
      std::lock_guard<std::mutex> hold(printLock_);
      std::printf("event %s %lld %lld\n", name.c_str(), static_cast<long long>(MonotonicNs(arrived)),
                  static_cast<long long>(MonotonicNs(Clock::now())));
      std::fflush(stdout);
    }
  }

 private:
  const Module& module_;
  const std::map<std::string, unsigned> delays_;
  const bool logEvents_;
  std::mutex printLock_;
};

// A client's own reply interface, derived from KvoProcessIdl: dorvek knows
// nothing of it but its base.
const char* const kReplyInterface = "IDL:DvkFaultsReplyIdl:1.0";

class ReplyServant : public dvkbench::ProcessServant {
 public:
  ReplyServant(AnswerLog& log, unsigned delayMs) : ProcessServant(kReplyInterface), log_(log), delayMs_(delayMs) {}

  void invoke(CORBA::ServerRequest_ptr request) override {
    if (serveProcessOperation(request)) return;
    bool known = false;
    const std::vector<CORBA::TypeCode_ptr> values = answerValues(request->operation(), known);
    if (!known) throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
    CORBA::NVList_ptr args = TypedList(dvkbench::AnswerParams(values));
    request->arguments(args);
    const KvoMessageTag* tag = nullptr;
    const KvoStatusIdl* status = nullptr;
    if ((*args->item(0)->value() >>= tag) && (*args->item(1)->value() >>= status)) log_.received(tag->index, *status);
    if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
  }

 private:
  AnswerLog& log_;
  const unsigned delayMs_;
};

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

std::string TargetInterface(const std::string& module) { return module + "Idl"; }

void AnswerLog::received(CORBA::ULong index, const KvoStatusIdl& status) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(lock_);
  answers_[index] = Answer{now, status};
  ++count_;
  changed_.notify_all();
}

bool AnswerLog::waitFor(uint64_t count, Clock::time_point deadline) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_until(hold, deadline, [&] { return count_ >= count; });
}

std::map<CORBA::ULong, AnswerLog::Answer> AnswerLog::answers() const {
  std::lock_guard<std::mutex> hold(lock_);
  return answers_;
}

CORBA::Object_ptr ActivateReplyObject(const std::string& name, AnswerLog& log, unsigned delayMs) {
  PortableServer::POA_var root = dvkbench::ActiveRootPoa();
  PortableServer::POAManager_var manager = root->the_POAManager();
  CORBA::PolicyList none;
  PortableServer::POA_var poa = root->create_POA(name.c_str(), manager.in(), none);
  return dvkbench::ActivateDynamic(poa.in(), new ReplyServant(log, delayMs));
}

int RunDsiServer(const std::string& environment, const std::string& serverName, const std::string& module,
                 const std::map<std::string, unsigned>& delays, bool logEvents) {
  const Module* shape = findModule(module);
  if (!shape) {
    std::fprintf(stderr, "no stand-in server for module %s\n", module.c_str());
    return 2;
  }
  StopOnSignals stop;
  if (!Velmorin::Initialize(environment.c_str(), serverName.c_str()).isValid()) {
    std::fprintf(stderr, "%s server: cannot initialise the platform\n", module.c_str());
    return 1;
  }
  TargetServant* servant = new TargetServant(*shape, delays, logEvents);
  try {
    delete[] VelmoORB::inst->registerServant(TargetInterface(module).c_str(), servant, 0);
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "%s server: cannot register: %s\n", module.c_str(),
                 VelmoORB::inst->exceptionToString(e).c_str());
    Velmorin::Finalize();
    return 1;
  }
  ready();
  stop.start();
  Velmorin::MainLoop(nullptr, nullptr);
  Velmorin::Finalize();
  servant->_remove_ref();
  return 0;
}

int RunCallerHost(const std::string& environment, const std::string& dorvekServer, int count, unsigned delayMs,
                  unsigned intervalMs, long calls) {
  const std::string name = "FaultCallers" + std::to_string(::getpid());
  if (!Velmorin::Initialize(environment.c_str(), name.c_str()).isValid()) {
    std::fprintf(stderr, "callers: cannot initialise the platform\n");
    return 1;
  }
  Velmorin::SetORBTimeout(60000);
  Dorvek_TscIdl_var front;  // needed only by callers that call
  if (calls > 0) {
    try {
      CORBA::Object_var obj;
      VelmoORB::inst->resolveObject(obj.out(), dorvekServer.c_str(), "Dorvek_TscIdl", 0);
      front = Dorvek_TscIdl::_narrow(obj.in());
    } catch (const CORBA::Exception& e) {
      std::fprintf(stderr, "callers: no front: %s\n", VelmoORB::inst->exceptionToString(e).c_str());
      return 1;
    }
    if (CORBA::is_nil(front.in())) return 1;
  }
  // The logs live as long as the process: the ORB may deliver answers until it ends.
  auto* logs = new std::vector<AnswerLog>(static_cast<size_t>(count));
  std::vector<KvoProcessIdl_var> replies;
  for (int i = 0; i < count; ++i) {
    CORBA::Object_var ref = ActivateReplyObject("caller" + std::to_string(i), (*logs)[i], delayMs);
    CORBA::String_var ior = VelmoORB::inst->orb()->object_to_string(ref.in());
    std::printf("ior %s\n", ior.in());
    replies.push_back(KvoProcessIdl::_unchecked_narrow(ref.in()));
  }
  ready();
  for (int i = 0; i < count && calls > 0; ++i) {
    std::thread([&front, &replies, i, calls, intervalMs, environment] {
      omni_thread::create_dummy();
      KvoMessageTag tag;
      tag.environment = environment.c_str();
      tag.name = "faultcaller";
      tag.pid = static_cast<CORBA::ULong>(::getpid());
      tag.time = static_cast<CORBA::ULong>(::time(nullptr));
      tag.nbPhysEnvRunning = 0;
      const KvoTimeValIdl time{tag.time, 0};
      Clock::time_point next = Clock::now();
      for (long k = 1; k <= calls; ++k) {
        tag.index = static_cast<CORBA::ULong>(k);
        try {
          front->getDates(replies[i].in(), 0, 10, tag, time, 1);
        } catch (const CORBA::Exception& e) {
          std::fprintf(stderr, "callers: a call failed: %s\n", VelmoORB::inst->exceptionToString(e).c_str());
        }
        next += std::chrono::milliseconds(intervalMs);
        std::this_thread::sleep_until(next);
      }
      omni_thread::release_dummy();
    }).detach();
  }
  Velmorin::MainLoop(nullptr, nullptr);  // until killed
  return 0;
}

}  // namespace dvkfaults
