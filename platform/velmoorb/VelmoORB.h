#pragma once
// ORB wrapper: the POAs, the naming layout, DII factories and destinations.
#include <omniORB4/CORBA.h>
#include <string>

class VelmoORB {
 public:
  static VelmoORB* inst;  // null until Velmorin::Initialize

  // Creates inst on an initialised ORB (Velmorin::Initialize calls it).
  static VelmoORB* create(CORBA::ORB_ptr orb, const char* environment, const char* serverName);
  static void destroy();  // destroys the ORB and inst

  virtual ~VelmoORB();

  // POA 0 and POA 1 (persistent, user ids). New reference.
  virtual PortableServer::POA_ptr getPOA(CORBA::Octet index);
  // Names are <env>/<implementation>/<objectName>; an implementation written
  // "<name>@<where>" is <where>/<name>/<objectName>, and <where> empty or
  // this environment is this environment ("AscManager@<env>" is "AscManager").
  // Resolves <env>/<implementation>/<objectName> in the naming service.
  // Returns 1 (the reference must be narrowed). An unknown name raises
  // CORBA::OBJECT_NOT_EXIST, an unreachable naming service a system exception.
  virtual int resolveObject(CORBA::Object_out obj, const char* implementation, const char* objectName, int flags);
  // The name resolveObject looks up, "<env>/<implementation>/<objectName>",
  // for messages that say which binding is missing.
  std::string bindingName(const char* implementation, const char* objectName) const;
  virtual const char* getHostName();
  virtual const char* getImplementationName();
  virtual std::string exceptionToString(const CORBA::Exception& e);
  virtual void createList(CORBA::Long count, CORBA::NVList_out list);
  virtual void createNamedValue(CORBA::NamedValue_out value);
  virtual CORBA::ULong getLocalDestination();
  // Activates the servant with the name as object id and binds it as
  // <env>/<server>/<name>. Returns the object id (delete[] it). CORBA::UNKNOWN on
  // failure; when only the binding failed, the servant stays active.
  virtual char* registerServant(const char* name, PortableServer::Servant servant, CORBA::Octet poaIndex);
  virtual void unregisterServant(const char* objectId, CORBA::Octet poaIndex);
  // The same object in the environment of another destination. 1: narrow
  // the result; 0: obj itself (duplicated).
  virtual int getObjectForDestination(CORBA::ULong destination, CORBA::Object_ptr obj, CORBA::Object_out out);

  CORBA::ORB_ptr orb() const { return orb_.in(); }
  const char* getEnvironmentName() const { return env_.c_str(); }
  // Binds any reference as <env>/<implementation>/<objectName> (stand-in servers, tests).
  void bindObject(const char* implementation, const char* objectName, CORBA::Object_ptr obj);
  void unbindObject(const char* implementation, const char* objectName);
  // At an orderly stop, once the names are withdrawn: withdraws the context
  // <env>/<server> when this process created it and it holds no name (one it
  // did not create, or one that still holds a name, stays).
  void withdrawServerContext();

 protected:
  VelmoORB(CORBA::ORB_ptr orb, const char* environment, const char* serverName);

 private:
  struct Impl;
  Impl* impl_;
  CORBA::ORB_var orb_;
  std::string env_;
  std::string server_;
  std::string host_;
};
