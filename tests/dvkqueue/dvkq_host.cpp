// Host of the queue library for tests that need processes of their own.
//
//   dvkq_host target <server>
//       serves a QtTarget bound as <env>/<server>/QtTarget
//   dvkq_host raising <server>
//       a QtTarget as with "target" that raises, once it has recorded a
//       value of 100 to 499, MARSHAL, IMP_LIMIT, NO_MEMORY or BAD_PARAM (by
//       the hundreds), completed NO: server code that fails after it acted
//   dvkq_host targets <server> <server> ...
//       one process serving a QtTarget for each server named, bound as
//       <env>/<server>/QtTarget: modules whose servers share a process
//   dvkq_host hung <server> <count>
//       serves <count> QtReply objects bound as <env>/<server>/Hung<i> that
//       take every answer and never return: callers that hang
//   dvkq_host instance <server> online|standby <wait period in seconds>
//       an instance as the process runs it: the platform, the two queue
//       singletons and the test module "Qt" (front "QtFront"), then the main loop
//
// The environment comes from KVOENV. Prints "ready" on standard output once
// it serves. Ends when killed: it never stops gracefully, like a crash. It
// traces at level 0, and at the level DVKQ_TRACE_LEVEL names too.
//
// An instance given DVKQ_FRONTS_AFTER=<file> serves its bindings and its
// control object, prints "bindings", and creates its fronts only once that
// file exists: an instance announced while it is still creating its fronts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DorvekBindings_i.h"
#include "Dorvek_i.h"
#include "QtServants.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dvkq_host target|raising <server> | targets <server>... | hung <server> <count> |"
               " instance <server> online|standby <seconds>\n");
  return 2;
}

void noHook() {}

class HungReply : public qt::Reply {
 public:
  void recordReply(const KvoMessageTag&, const KvoStatusIdl&, CORBA::Long, const char*) override {
    for (;;) omni_thread::sleep(3600);
  }
};

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const char* server = argv[2];
  const char* env = std::getenv("KVOENV");
  const std::string environment = env ? env : "";
  if (mode != "target" && mode != "raising" && mode != "targets" && !(mode == "hung" && argc == 4) && !(mode == "instance" && argc == 5))
    return usage();
  if (!Velmorin::Initialize(environment.c_str(), server).isValid()) return 1;
  const char* level = std::getenv("DVKQ_TRACE_LEVEL");
  Velmorin::SetTrace(1 << 9, 1 << 0 | (level ? 1 << (std::atoi(level) & 31) : 0));

  if (mode == "target" || mode == "raising") {
    qt::Target* target = new qt::Target;
    // The exceptions' default completion is NO.
    if (mode == "raising")
      target->setAfter([](CORBA::Long value) {
        switch (value / 100) {
          case 1: throw CORBA::MARSHAL();
          case 2: throw CORBA::IMP_LIMIT();
          case 3: throw CORBA::NO_MEMORY();
          case 4: throw CORBA::BAD_PARAM();
          default: break;
        }
      });
    char* id = VelmoORB::inst->registerServant("QtTarget", target, 0);
    delete[] id;
    ready();
    Velmorin::MainLoop(nullptr, nullptr);
    std::_Exit(0);
  }

  if (mode == "targets") {
    for (int i = 2; i < argc; ++i) {
      CORBA::Object_var target = qt::activate(new qt::Target, std::string(argv[i]) + ".target");
      VelmoORB::inst->bindObject(argv[i], "QtTarget", target.in());
    }
    ready();
    Velmorin::MainLoop(nullptr, nullptr);
    std::_Exit(0);
  }

  if (mode == "hung") {
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      char* id = VelmoORB::inst->registerServant(("Hung" + std::to_string(i)).c_str(), new HungReply, 0);
      delete[] id;
    }
    ready();
    Velmorin::MainLoop(nullptr, nullptr);
    std::_Exit(0);
  }

  const bool online = std::strcmp(argv[3], "online") == 0;
  DorvekBindings_i* bindings = DorvekBindings_i::GetInstance();
  bindings->initialize(environment.c_str(), environment.c_str(), VelmoORB::inst->getHostName());
  Dorvek_i::GetInstance()->initialize(environment.c_str(), online ? "" : "snapshot",
                                      online ? DVK_ENV_ONLINE : DVK_ENV_STANDBY, 0, bindings, nullptr, nullptr,
                                      static_cast<CORBA::ULong>(std::strtoul(argv[4], nullptr, 10)));
  KvoDvkModule::addTryBind("Qt", &noHook, &qt::Module::create);
  if (const char* frontsAfter = std::getenv("DVKQ_FRONTS_AFTER")) {
    std::printf("bindings\n");
    std::fflush(stdout);
    while (::access(frontsAfter, F_OK) != 0) omni_thread::sleep(0, 10000000);
  }
  bindings->createModules();
  if (online) Dorvek_i::GetInstance()->startDispatcher();
  ready();
  Velmorin::MainLoop(nullptr, nullptr);
  std::_Exit(0);
}
