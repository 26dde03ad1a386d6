// The naming-service check of the processes and tools of the platform.
#include "VelmorinNaming.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <cstdlib>
#include <fstream>

#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

// Longest wait for the naming service's answer: one that takes the connection
// and never replies must not hold a process's start-up.
const unsigned long kCheckTimeoutMs = 5000;

const char* const kStartOne =
    "start one (omniNames -start <port>) and set ORBInitRef=NameService=corbaname::<host>:<port>";
const char* const kMendIt =
    "start it there (omniNames -start <port>), or set ORBInitRef=NameService=corbaname::<host>:<port> to "
    "where one runs";

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The omniORB configuration file and its NameService InitRef, when it has one.
std::string configFile() {
  const char* named = std::getenv("OMNIORB_CONFIG");
  return named && *named ? named : "/etc/omniORB.cfg";
}
std::string configuredInitRef(const std::string& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.compare(0, 7, "InitRef") != 0) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string value = trimmed(line.substr(equals + 1));
    if (value.compare(0, 12, "NameService=") == 0) return value;
  }
  return "";
}

// Velmorin's time-out for the calls of this scope.
struct CheckTimeout {
  CheckTimeout() { Velmorin::SetORBTimeout(kCheckTimeoutMs); }
  ~CheckTimeout() { Velmorin::UnSetORBTimeout(); }
};

}  // namespace

std::string KvoNamingServiceProblem(const char* program, std::string* failureText) {
  if (!VelmoORB::inst) return "";
  const std::string lead = std::string(program ? program : "") + ": ";
  const char* fromEnvironment = std::getenv("ORBInitRef");
  std::string where;
  if (fromEnvironment && *fromEnvironment) {
    where = std::string("ORBInitRef \"") + fromEnvironment + "\"";
  } else {
    const std::string file = configFile();
    const std::string configured = configuredInitRef(file);
    if (!configured.empty()) where = "InitRef \"" + configured + "\" of " + file;
  }
  // failure explains it on standard error; the exception's own text is what
  // an error log keeps ("Non corba exception" where the ORB raised none).
  std::string failure;
  std::string exceptionText = "Non corba exception";
  try {
    CORBA::Object_var obj = VelmoORB::inst->orb()->resolve_initial_references("NameService");
    CheckTimeout bounded;
    if (!obj->_non_existent()) {
      CosNaming::NamingContext_var naming = CosNaming::NamingContext::_narrow(obj);
      if (!CORBA::is_nil(naming.in())) return "";
    }
    failure = "it is not a naming service";
  } catch (const CORBA::ORB::InvalidName&) {
    failure = "the ORB has no reference of that name";
  } catch (const CORBA::SystemException& e) {
    failure = exceptionText = VelmoORB::inst->exceptionToString(e);
  }
  if (failureText) *failureText = exceptionText;
  // Nothing set: the ORB's failure (NO_RESOURCES) would only confuse.
  if (where.empty())
    return lead + "no naming service: ORBInitRef is not set (nor InitRef in " + configFile() + ")\n" + lead +
           kStartOne + "\n";
  return lead + "the naming service of " + where + " cannot be reached: " + failure + "\n" + lead + kMendIt + "\n";
}
