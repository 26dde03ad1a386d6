// A host for the fronts in the end-to-end tests: the platform, the queue
// singletons and the task scheduler and list server fronts, online, with the
// traces of module 9 at levels 0 and 8 on standard error.
//
//   dvkfronthost <environment> <server name> [wait-queue period in seconds]
//
// Prints "ready" on standard output once the fronts are registered and the
// dispatcher runs; runs until it is stopped.
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "DorvekBindings_i.h"
#include "Dorvek_i.h"
#include "KvoDvkModule.h"
#include "Velmorin.h"
#include "dvklst_i.h"
#include "dvktsc_i.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <environment> <server name> [wait-queue period]" << std::endl;
    return 2;
  }
  // Ends with the test that started it, even when that test crashes.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const char* environment = argv[1];
  const CORBA::ULong waitPeriod = argc > 3 ? static_cast<CORBA::ULong>(std::strtoul(argv[3], nullptr, 10)) : 3600;
  if (!Velmorin::Initialize(environment, argv[2]).isValid()) return 1;
  Velmorin::SetTrace(1 << 9, (1 << 0) | (1 << 8));

  DorvekBindings_i* bindings = DorvekBindings_i::GetInstance();
  bindings->initialize(environment, "", "");
  Dorvek_i::GetInstance()->initialize(environment, "", DVK_ENV_ONLINE, 0, bindings, nullptr, nullptr, waitPeriod);
  KvoDvkModule::addTryBind("Tsc", &Dorvek_Tsc_i::bindHook, &Dorvek_Tsc_i::tryBind);
  KvoDvkModule::addTryBind("LstServer", &Dorvek_LstServer_i::bindHook, &Dorvek_LstServer_i::tryBind);
  bindings->createModules();
  Dorvek_i::GetInstance()->startDispatcher();
  std::cout << "ready" << std::endl;

  Velmorin::MainLoop(nullptr, nullptr);
  Dorvek_i::GetInstance()->stopThreads();
  Velmorin::Finalize();
  return 0;
}
