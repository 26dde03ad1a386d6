// Client of a process's AscIdl, as the platform's application-state control calls it.
//
//   ascctl -e <env> -n <server> getState | setState <state> | snapshot <dir> | failOver | switchOver
//
// Prints the state (getState) or the status "major,minor" (snapshot, and
// failOver/switchOver, which bring a standby dorvek online through its
// DorvekIdl: it sends the copies it holds, then serves as the online instance).
// Exit code 0 when the call went through, 1 on a CORBA failure, 2 on bad usage.
#include <unistd.h>

#include <iostream>
#include <string>

#include "AscIdl.hh"
#include "DorvekIdl.hh"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

const char* const kUsage =
    "usage: ascctl -e <env> -n <server> getState | setState <state> | snapshot <dir> | failOver | switchOver\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string environment, server;
  bool haveEnvironment = false;
  GetOpt opt(argc, argv, "e:n:");
  for (int c; (c = opt()) != -1;) {
    if (c == 'e') {
      environment = opt.optarg;
      haveEnvironment = true;
    } else if (c == 'n') {
      server = opt.optarg;
    } else {
      return usage();
    }
  }
  int rest = argc - opt.optind;
  if (!haveEnvironment || server.empty() || rest < 1) return usage();
  std::string command = argv[opt.optind];
  const char* argument = rest > 1 ? argv[opt.optind + 1] : nullptr;
  bool needsArgument = command == "setState" || command == "snapshot";
  const bool takeover = command == "failOver" || command == "switchOver";
  if ((command != "getState" && !takeover && !needsArgument) || (needsArgument ? rest != 2 : rest != 1)) return usage();

  std::string self = "ascctl-" + std::to_string(::getpid());
  if (!Velmorin::Initialize(environment.c_str(), self.c_str()).isValid()) {
    std::cerr << "ascctl: cannot start the ORB" << std::endl;
    return 1;
  }
  int code = 0;
  try {
    CORBA::Object_var obj;
    if (takeover) {
      VelmoORB::inst->resolveObject(obj.out(), server.c_str(), "DorvekIdl", 0);
      DorvekIdl_var dorvek = DorvekIdl::_narrow(obj);
      if (CORBA::is_nil(dorvek)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
      KvoStatusIdl status = command == "failOver" ? dorvek->Dorvek_failOver() : dorvek->Dorvek_switchOver();
      std::cout << status.major << "," << status.minor << std::endl;
      Velmorin::Finalize();
      return 0;
    }
    VelmoORB::inst->resolveObject(obj.out(), server.c_str(), "AscIdl", 0);
    AscIdl_var asc = AscIdl::_narrow(obj);
    if (CORBA::is_nil(asc)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    if (command == "getState") {
      CORBA::String_var state;
      asc->getState(state.out());
      std::cout << state.in() << std::endl;
    } else if (command == "setState") {
      asc->setState(argument);
    } else {
      KvoStatusIdl status = asc->foregroundSnapshot(argument);
      std::cout << status.major << "," << status.minor << std::endl;
    }
  } catch (const CORBA::Exception& e) {
    std::cerr << "ascctl: " << command << ": " << VelmoORB::inst->exceptionToString(e) << std::endl;
    code = 1;
  }
  Velmorin::Finalize();
  return code;
}
