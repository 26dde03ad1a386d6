#pragma once
// The registered modules and the servants created for them.
#include <mutex>
#include <string>
#include <vector>

#include "KvoDvkModule.h"

namespace dvkq {

struct Registration {
  std::string name;
  KvoDvkBindHook hook;
  KvoDvkCreateFunction create;
};

struct CreatedModule {
  KvoDvkModule* servant;
  std::string name;  // registered module name
};

std::vector<Registration> registrations();
void recordCreated(KvoDvkModule* servant, const std::string& name);
std::vector<CreatedModule> createdModules();

// Trace source named by every queue-library trace.
extern const char* const kTraceFile;

// A process object of the queue library, registered under its name in POA 0.
class PoaRegistration {
 public:
  void registerAs(const char* name, PortableServer::Servant servant);  // a failure is traced
  void unregister();

 private:
  std::mutex lock_;
  std::string id_;  // empty when not registered
};

// This process's host and implementation names (new strings).
char* hostName();
char* implementationName();

}  // namespace dvkq
