// The dorvek process: start-up, main loop and shutdown.
#include "dorvek.h"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include "AscAgentIdl.hh"
#include "Asc.h"
#include "DorvekBindings_i.h"
#include "DvkFrontServant.h"
#include "Dorvek_i.h"
#include "DvkFrontStatus.h"
#include "Velmorin.h"
#include "VelmorinNaming.h"
#include "VelmoORB.h"
#include "dvkmodules.h"
#include "dvkrUser.h"
#include "dvksignals.h"
#include "dvkstatemgr.h"

namespace {

const char* const kFile = "dorvek.cpp";
const char* const kEmfFile = "dvkerror.emf";
const char* const kModule = "Dvk";

// Identification keywords of the program.
const char* const kIdent[] = {
    "$Program: dorvek $",          "$Version: 1.0 $",
    "$Patch: 0 $",                 "$Revision: process core $",
    "$Component: request front $", "$Build: " __DATE__ " $",
};
// Formats every keyword once when the program starts, as the identification
// tools expect them to be present in the image.
const bool kIdentFormatted = [] {
  char scratch[1000];
  for (const char* id : kIdent) std::snprintf(scratch, sizeof scratch, "# %s\n", id);
  return true;
}();

// The agent's reference, kept for the life of the process.
AscAgentIdl_var agentRef;

// Resets the error level and looks up the entry's format.
const char* entryFormat(const char* errorName) {
  KvoTefTrace::trace()->initializeErrorLevel();
  return KvoTefTrace::trace()->getErrorFormat(kEmfFile, kModule, errorName);
}

}  // namespace

TefStatus KvoDvkLogInit(TefErrorSeverity severity, short line, const char* file) {
  KvoTefLogError(severity, line, file, "Init", nullptr, kModule, entryFormat("Init"));
  return KvoDvkInit;
}

TefStatus KvoDvkLogORB(TefErrorSeverity severity, short line, const char* file, const char* exceptionText) {
  KvoTefLogError(severity, line, file, "ORB", nullptr, kModule, entryFormat("ORB"),
                 exceptionText ? exceptionText : "");
  return KvoDvkORB;
}

TefStatus KvoDvkLogNoManager(TefErrorSeverity severity, short line, const char* file) {
  KvoTefLogError(severity, line, file, "NoManager", nullptr, kModule, entryFormat("NoManager"));
  return KvoDvkNoManager;
}

namespace {

// The agent could not be told: the "ORB" entry with the failure's text, then
// the fatal trace, which operators' log watchers look for.
void reportNoSynchronisation(const std::string& failure, short line) {
  KvoDvkLogORB(TEF_SEVERITY_WARNING, line, kFile, failure.c_str());
  KvoGetTraceFunction(9)(0, line, kFile, "FATAL: fail to synchronize");
}

// The agent is resolved without a time-out; one that fails must not leave
// it so for what follows (the names withdrawn before the exit).
class UnboundedCalls {
 public:
  UnboundedCalls() { Velmorin::SetORBTimeout(Velmorin::INFINITE_TIMEOUT); }
  ~UnboundedCalls() { end(); }
  void end() {
    if (on_) Velmorin::UnSetORBTimeout();
    on_ = false;
  }

 private:
  bool on_ = true;
};

// An agent that is not there, in two lines on standard error: the binding
// looked up, and that the agent must run. Empty for other failures (the
// agent ran and failed the call): the "ORB" entry has them.
std::string agentMissing(const std::string& environmentName, const std::string& agentName,
                         const CORBA::SystemException& e, bool resolved) {
  const std::string binding = VelmoORB::inst->bindingName(agentName.c_str(), "AscAgentIdl");
  std::string first;
  if (!resolved && CORBA::OBJECT_NOT_EXIST::_downcast(&e))
    first = "no application-state agent: " + binding + " is not bound";
  else if (resolved && CORBA::TRANSIENT::_downcast(&e))
    first = "the application-state agent bound as " + binding +
            " cannot be reached: " + VelmoORB::inst->exceptionToString(e);
  else
    return "";
  const std::string environment = environmentName.empty() ? "\"\"" : environmentName;
  return "dorvek: " + first + "\ndorvek: the agent must run before dorvek starts (the stand-in: ascagent -e " +
         environment + ")\n";
}

// Resolves the application-state agent and reports to it. False once a
// failure is logged and traced: the process cannot go on.
bool reportToAgent(const std::string& environmentName, bool online, bool testMode) {
  KvoTraceFunction trace = KvoGetTraceFunction(9);
  const std::string agentName = "AscManager@" + environmentName;
  bool resolved = false;
  try {
    UnboundedCalls unbounded;
    CORBA::Object_var obj;
    const bool mustNarrow = VelmoORB::inst->resolveObject(obj.out(), agentName.c_str(), "AscAgentIdl", 0) == 1;
    resolved = true;  // it is bound: what fails from here is the agent
    if (mustNarrow)
      agentRef = AscAgentIdl::_narrow(obj.in());
    else
      agentRef = AscAgentIdl::_unchecked_narrow(obj.in());
    unbounded.end();
    // A nil agent cannot be told anything: fail as for an unreachable one.
    if (CORBA::is_nil(agentRef.in())) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
    if (!online) {
      trace(0, __LINE__, kFile, "Dorvek Standby");
      KvoStatusIdl ignored = agentRef->synchroniseStandby();
      (void)ignored;
    } else {
      trace(0, __LINE__, kFile, "Dorvek Online");
      if (!testMode) {
        KvoStatusIdl ignored = agentRef->setState("AscManager", KVO_DORVEKISREADY);
        (void)ignored;
      }
    }
  } catch (const CORBA::SystemException& e) {
    reportNoSynchronisation(VelmoORB::inst->exceptionToString(e), __LINE__);
    std::cerr << agentMissing(environmentName, agentName, e, resolved) << std::flush;
    return false;
  } catch (...) {
    reportNoSynchronisation("Non corba exception", __LINE__);
    return false;
  }
  return true;
}

// What start-up registered, withdrawn before a fatal exit as the orderly stop
// withdraws it: a name left behind sends clients to a process that is gone.
void withdrawRegistrations(AscServer* ascServer) {
  DorvekBindings_i::GetInstance()->_deactivate_servant();
  Dorvek_i::GetInstance()->_deactivate_servant();
  delete ascServer;  // its AscIdl
  DvkFrontServant::releaseAll();
  VelmoORB::inst->withdrawServerContext();
}

}  // namespace

int dvkMain(int argc, char** argv) {
  (void)kIdentFormatted;
  // First, before any thread starts: SIGTERM and SIGINT go to its waiter only.
  DvkStopSignals stopSignals;
  std::string serverName, environmentName, snapshotPath;
  int32_t moduleMask = 0, levelMask = 0, testMode = 0;
  uint32_t collectionPeriod = 0;
  parseOptions(argc, argv, serverName, environmentName, snapshotPath, moduleMask, levelMask, testMode,
               collectionPeriod);

  if (Velmorin::Initialize(environmentName.c_str(), serverName.c_str()).getMajor() == 1) std::exit(-1);

  const bool online = snapshotPath.empty() || Velmorin::IsInTrainingMode() != 0;
  KvoDvkLogInit(TEF_SEVERITY_WARNING, __LINE__, kFile);
  Velmorin::SetTrace(moduleMask, levelMask);
  Velmorin::SetModule(9);
  KvoTraceFunction trace = KvoGetTraceFunction(9);
  trace(1, __LINE__, kFile, "snapshot path \"%s\"", snapshotPath.c_str());

  AscManager manager;
  if (manager.getStatus().getMajor() == 1) {
    KvoDvkLogNoManager(TEF_SEVERITY_ERROR, __LINE__, kFile);
    std::exit(-1);
  }

  char** hosts = nullptr;
  char** environments = nullptr;
  short nbHosts = 0;
  short nbEnvironments = 0;
  TefStatus status = manager.getHosts(nullptr, hosts, nbHosts);
  if (status == KvoTefError || nbHosts <= 0) {
    std::cerr << "Cannot get hosts !!  status=" << status.getMajor() << "," << status.getMinor()
              << " nbHosts=" << nbHosts << std::endl;
    std::exit(-1);
  }
  manager.getEnvs(nullptr, environments, nbEnvironments);
  std::string matchedEnvironment, matchedHost;
  int match = dvkFindEnvironment(hosts, nbHosts, environments, nbEnvironments, environmentName.c_str());
  if (match >= 0) {
    matchedEnvironment = environments[match];
    matchedHost = hosts[match];
  }
  // Each list is freed by its own count: the manager may return them unequal.
  dvkFreeList(environments, nbEnvironments);
  dvkFreeList(hosts, nbHosts);

  DvkEnvironmentState environmentState = testMode ? DVK_ENV_TEST : (online ? DVK_ENV_ONLINE : DVK_ENV_STANDBY);
  trace(4, __LINE__, kFile, "Environment state is %d", static_cast<int>(environmentState));

  // Every name of the process goes into the naming service: without it no
  // front could register, so say that once, and how to mend it, and stop.
  // The agent is reached through it too: its failure is logged as one.
  std::string namingFailure;
  const std::string namingProblem = KvoNamingServiceProblem("dorvek", &namingFailure);
  if (!namingProblem.empty()) {
    reportNoSynchronisation(namingFailure, __LINE__);
    std::cerr << namingProblem << std::flush;
    std::exit(-1);
  }

  DorvekBindings_i* bindings = DorvekBindings_i::GetInstance();
  bindings->initialize(environmentName.c_str(), matchedEnvironment.c_str(), matchedHost.c_str());
  AscAgent agent;
  const char* initial = Dorvek_i::GetInstance()->initialize(environmentName.c_str(), snapshotPath.c_str(),
                                                           environmentState, 0, bindings, &agent, &manager,
                                                           collectionPeriod);
  std::string initialState = initial ? initial : "";

  registerModules();
  KvoDvkrUserInit();
  bindings->createModules();

  DvkStateMgr* stateMgr = new DvkStateMgr(&manager, &agent, initialState.c_str());
  AscServer* ascServer = new AscServer(stateMgr);
  Dorvek_i::GetInstance()->setAscServer(ascServer);
  ascServer->registerForegroundSnapshot(writeForegroundSnapshot, nullptr);

  if (!reportToAgent(environmentName, online, testMode != 0)) {
    withdrawRegistrations(ascServer);
    std::exit(-1);
  }

  if (online) Dorvek_i::GetInstance()->startDispatcher();
  // A stop signal takes the path of the state "down" (one that came during
  // start-up takes it now).
  stopSignals.arm([stateMgr](int signal) { stateMgr->stopOnSignal(signal); });
  Velmorin::MainLoop(nullptr, nullptr);
  stopSignals.disarm();

  delete ascServer;
  delete static_cast<AscStateMgr*>(stateMgr);
  // The fronts the bindings created, now that no dispatcher uses them.
  DvkFrontServant::releaseAll();
  DorvekBindings_i::GetInstance()->_remove_ref();
  Dorvek_i::GetInstance()->_remove_ref();
  Velmorin::Finalize();
  return 0;
}
