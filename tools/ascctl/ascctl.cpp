// Client of a process's AscIdl, as the platform's application-state control
// calls it, and of dorvek's DorvekIdl, as an operator does.
//
//   ascctl -e <env> -n <server> getState | setState <state> | snapshot <dir> | failOver | switchOver
//                               | dump [text] | printMsgOn [what] | printMsgOff
//
// Prints the state (getState) or the status "major,minor" (snapshot, and
// failOver/switchOver, which bring a standby dorvek online through its
// DorvekIdl: it sends the copies it holds, then serves as the online instance).
// dump prints the status, then "<list> <length>" per list of dorvek's queue
// and, with "text", each message of the list on a line of its own below it,
// indented; printMsgOn (a module, "Module.operation", or all: "all", "*" or
// nothing) and printMsgOff switch dorvek's level-8 trace of every dispatched
// message, and print nothing (printMsgOn says on standard error when no
// front of the process has the module named, and switches all the same).
// Exit code 0 when the call went through, 1 on a CORBA failure (a name that
// is not bound says which binding was looked up) or a naming service that
// cannot be reached, 2 on bad usage.
#include <unistd.h>

#include <iostream>
#include <string>

#include "AscIdl.hh"
#include "DorvekIdl.hh"
#include "Velmorin.h"
#include "VelmorinNaming.h"
#include "VelmoORB.h"

namespace {

const char* const kUsage =
    "usage: ascctl -e <env> -n <server> getState | setState <state> | snapshot <dir> | failOver | switchOver\n"
    "                                   | dump [text] | printMsgOn [what] | printMsgOff\n";

// Each command and how many arguments it takes (at least, at most).
struct Command {
  const char* name;
  int fewest, most;
  bool dorvek;  // a call of DorvekIdl, else of AscIdl
};
const Command kCommands[] = {
    {"getState", 0, 0, false},   {"setState", 1, 1, false}, {"snapshot", 1, 1, false},
    {"failOver", 0, 0, true},    {"switchOver", 0, 0, true}, {"dump", 0, 1, true},
    {"printMsgOn", 0, 1, true},  {"printMsgOff", 0, 0, true},
};

// The status, then each list: "<name> <length>" and, when asked, its texts.
void printDump(const KvoStatusIdl& status, const DvkListLengthList& lists) {
  std::cout << status.major << "," << status.minor << "\n";
  for (CORBA::ULong i = 0; i < lists.length(); ++i) {
    std::cout << lists[i].listName.in() << " " << lists[i].listLength << "\n";
    for (CORBA::ULong k = 0; k < lists[i].contents.length(); ++k)
      std::cout << "  " << lists[i].contents[k].in() << "\n";
  }
  std::cout << std::flush;
}

int usage() {
  std::cerr << kUsage;
  return 2;
}

// Resolves <env>/<server>/<objectName>; a name that is not bound raises
// OBJECT_NOT_EXIST, and *missing names the binding looked up.
CORBA::Object_ptr resolveBound(const std::string& server, const char* objectName, std::string* missing) {
  CORBA::Object_var obj;
  try {
    VelmoORB::inst->resolveObject(obj.out(), server.c_str(), objectName, 0);
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    *missing = VelmoORB::inst->bindingName(server.c_str(), objectName);
    throw;
  }
  return obj._retn();
}

// The module printMsgOn names ("Tsc" of "Tsc" or "Tsc.getDates"); empty for all.
std::string moduleNamed(const char* what) {
  const std::string text = what ? what : "";
  if (text == "all" || text == "*") return "";
  return text.substr(0, text.find('.'));
}

// printMsgOn traces only what a front of the process sends: a module that
// none has is said, since nothing would ever be traced for it.
void warnOfUnknownModule(const std::string& server, const char* what) {
  const std::string module = moduleNamed(what);
  if (module.empty()) return;
  const std::string front = "Dorvek_" + module + "Idl";
  std::string missing;
  try {
    CORBA::Object_var obj = resolveBound(server, front.c_str(), &missing);
  } catch (const CORBA::Exception&) {
    // not bound, or the call below says what is wrong
  }
  if (!missing.empty())
    std::cerr << "ascctl: printMsgOn: no front of " << server << " has the module \"" << module << "\" ("
              << missing << " is not bound): no message of it will be traced" << std::endl;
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
  const int rest = argc - opt.optind;
  if (!haveEnvironment || server.empty() || rest < 1) return usage();
  const std::string command = argv[opt.optind];
  const Command* known = nullptr;
  for (const Command& c : kCommands)
    if (command == c.name) known = &c;
  if (!known || rest - 1 < known->fewest || rest - 1 > known->most) return usage();
  const char* argument = rest > 1 ? argv[opt.optind + 1] : nullptr;
  if (command == "dump" && argument && std::string(argument) != "text") return usage();

  std::string self = "ascctl-" + std::to_string(::getpid());
  if (!Velmorin::Initialize(environment.c_str(), self.c_str()).isValid()) {
    std::cerr << "ascctl: cannot start the ORB" << std::endl;
    return 1;
  }
  const std::string namingProblem = KvoNamingServiceProblem("ascctl");
  if (!namingProblem.empty()) {
    std::cerr << namingProblem << std::flush;
    Velmorin::Finalize();
    return 1;
  }
  int code = 0;
  std::string missing;  // the binding looked up, when it is not bound
  try {
    CORBA::Object_var obj;
    if (known->dorvek) {
      obj = resolveBound(server, "DorvekIdl", &missing);
      DorvekIdl_var dorvek = DorvekIdl::_narrow(obj);
      if (CORBA::is_nil(dorvek)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
      if (command == "dump") {
        DvkListLengthList_var lists;
        const KvoStatusIdl status = dorvek->dump(lists.out(), argument != nullptr);
        printDump(status, lists.in());
      } else if (command == "printMsgOn") {
        warnOfUnknownModule(server, argument);
        dorvek->printMsgOn(argument ? argument : "");  // "": every module
      } else if (command == "printMsgOff") {
        dorvek->printMsgOff();
      } else {
        KvoStatusIdl status = command == "failOver" ? dorvek->Dorvek_failOver() : dorvek->Dorvek_switchOver();
        std::cout << status.major << "," << status.minor << std::endl;
      }
    } else {
      obj = resolveBound(server, "AscIdl", &missing);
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
    }
  } catch (const CORBA::Exception& e) {
    std::cerr << "ascctl: " << command << ": "
              << (missing.empty() ? "" : missing + " is not bound: ")
              << VelmoORB::inst->exceptionToString(e) << std::endl;
    code = 1;
  }
  Velmorin::Finalize();
  return code;
}
