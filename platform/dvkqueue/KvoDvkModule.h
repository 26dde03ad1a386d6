#pragma once
// Queue library: base of every front servant.
#include <mutex>
#include "DorvekBindingsIdl.hh"
#include "KvoMessageTag.hh"
#include "KvoProcessIdl.hh"
#include "KvoStatusIdl.hh"
#include "TefStatus.h"

class DvkMessage;
class KvoDvkModule;

// Lower values are more urgent: 0 is served first, 65535 last.
typedef CORBA::UShort KvoPriorityLevels;

typedef void (*KvoDvkBindHook)();
typedef KvoDvkModule* (*KvoDvkCreateFunction)(const char* objectId);

// A reference that several threads read and one replaces.
class KvoSharedRef {
 public:
  KvoSharedRef() = default;
  KvoSharedRef(const KvoSharedRef&) = delete;
  KvoSharedRef& operator=(const KvoSharedRef&) = delete;
  KvoProcessIdl_ptr get() const;        // new reference (nil when none)
  void set(KvoProcessIdl_ptr taken);    // takes the reference over, releases the old one
  void clear() { set(KvoProcessIdl::_nil()); }
  bool isNil() const;

 private:
  mutable std::mutex lock_;
  KvoProcessIdl_var ref_;
};

class KvoDvkModule {
 public:
  // Registers a module: the library calls create(objectId) in createModules.
  static TefStatus addTryBind(const char* moduleName, KvoDvkBindHook hook, KvoDvkCreateFunction create);
  // The peer instance's bindings; borrowed, not nil while setStandByUp runs.
  static DorvekBindingsIdl_ptr getRemoteBindings();

  void setMyModuleIdl(KvoProcessIdl_ptr front);   // takes the reference over
  KvoProcessIdl_ptr getMyModuleIdl() const;        // borrowed

  // Target of a destination; borrowed (kept by the library), nil when none.
  KvoProcessIdl_ptr getDestination(const CORBA::ULong& destination);
  void clearDestination(const CORBA::ULong& destination);
  void addDestination(KvoProcessIdl_ptr target, const CORBA::ULong& destination);  // duplicates

  int needStandbyArgs();
  // Takes the message over and queues it; never waits for the target or the caller.
  void insertMsg(DvkMessage* message, const KvoMessageTag& tag, const KvoTimeValIdl& time,
                 KvoPriorityLevels priority);

  void setPriority(CORBA::UShort priority);
  CORBA::UShort getPriority() const;
  void isAlive();
  char* kvo_host();            // new CORBA string
  char* kvo_implementation();  // new CORBA string

  // Resolve the target server for a destination: 1 when it got one.
  virtual int connectToServer(const CORBA::ULong& destination) = 0;
  // The peer instance is up: bind its front. 1 when standbyFront is set.
  virtual int setStandByUp(const char* environment, const char* host) = 0;

  const CORBA::String_var objectId;
  KvoSharedRef standbyFront;          // the same front in the peer instance
  CORBA::UShort bindKeyNumber = 0;    // appended to the bind key; set by the library

 protected:
  explicit KvoDvkModule(const char* objectId);
  virtual ~KvoDvkModule();

 private:
  friend class DvkQueueAccess;
  struct State;
  State* state_;
};
