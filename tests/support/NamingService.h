#pragma once
// A private CORBA naming service (omniNames) for tests, on a free loopback port.
#include <gtest/gtest.h>
#include <omniORB4/Naming.hh>

#include <string>

#include "Process.h"

namespace dvktest {

class NamingService {
 public:
  NamingService() = default;
  ~NamingService() { stop(); }
  NamingService(const NamingService&) = delete;
  NamingService& operator=(const NamingService&) = delete;

  // Starts omniNames in a private data directory and waits until it answers.
  bool start();
  // Stops it by process id and removes its data directory.
  void stop();
  bool running() { return process_.running(); }

  int port() const { return port_; }
  // "NameService=corbaname::127.0.0.1:<port>", the value of ORBInitRef.
  std::string initRef() const;
  // The environment a child process needs to find this naming service.
  Env clientEnv() const;
  // Sets ORBInitRef in this process (before the ORB starts) and makes this
  // process's ORB listen on loopback only.
  void exportToEnvironment() const;

 private:
  bool answers();

  ChildProcess process_;
  int port_ = -1;
  std::string dataDir_;
  pid_t owner_ = -1;
};

// One naming service for the whole test binary, started on first use, its
// ORBInitRef exported; stopped after the last test.
NamingService& SharedNaming();

// Starts the shared naming service and initialises the platform facade once
// for the test binary (Velmorin::Initialize); finalised after the last test.
// Fails the calling test when either cannot start.
void InitPlatform(const char* environment = "dvktest", const char* serverName = "DvkTest");

// How many names are bound in the context <environment>/<server> of the
// naming service (of InitPlatform); -1 when there is no such context.
int BoundNames(const std::string& environment, const std::string& server);

// While it lives, the naming service refuses every name this process
// registers: the context <environment>/<server> of the initialised platform is
// replaced by a plain object reference. The context is put back afterwards.
class RefusedNames {
 public:
  RefusedNames();
  ~RefusedNames();
  RefusedNames(const RefusedNames&) = delete;
  RefusedNames& operator=(const RefusedNames&) = delete;

 private:
  CosNaming::NamingContext_var root_;
  CosNaming::Name name_;
  CosNaming::NamingContext_var saved_;
};

}  // namespace dvktest
