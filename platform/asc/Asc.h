#pragma once
// Application-state library: manager client, agent, state server.
#include "TefStatus.h"

// Base of a process's state manager; the server calls it.
class AscStateMgr {
 public:
  AscStateMgr() = default;
  virtual ~AscStateMgr() = default;
  virtual const char* getState() = 0;
  virtual void setState(const char* state) = 0;
};

// Client of the platform's application-state manager. Hosts and environments
// come from KVO_ASC_HOSTS and KVO_ASC_ENVS (comma-separated, parallel); by
// default this host and the current environment. KVO_ASC_MANAGER_STATUS
// ("major,minor") stands in for the manager's own status.
class AscManager {
 public:
  AscManager();
  virtual TefStatus shutdown();
  virtual ~AscManager();
  TefStatus getStatus();
  // Each entry is malloc'ed (free it), the array new[]'ed (delete[] it).
  TefStatus getHosts(const char* filter, char**& hosts, short& count);
  TefStatus getEnvs(const char* filter, char**& environments, short& count);
};

class AscAgent {
 public:
  AscAgent();
  virtual ~AscAgent();
  TefStatus deactivate();
};

typedef TefStatus (*AscForegroundSnapshotFunction)(const char* directory, void* data);

// Serves AscIdl for the process, bound as <env>/<server>/AscIdl, over the
// given state manager and the registered snapshot writer.
class AscServer {
 public:
  explicit AscServer(AscStateMgr* stateMgr);
  virtual ~AscServer();
  TefStatus registerForegroundSnapshot(AscForegroundSnapshotFunction function, void* data);

 private:
  struct Impl;
  Impl* impl_;
};
