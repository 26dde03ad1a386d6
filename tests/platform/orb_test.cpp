// ORB wrapper and servant base on a real ORB and a private naming service.
#include <gtest/gtest.h>
#include <omniORB4/Naming.hh>

#include <cstdlib>
#include <string>
#include <vector>

#include "Asc.h"
#include "KvoProcessDRUX.h"
#include "NamingService.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

// A concrete servant of KvoProcessIdl: the base operations come from the ORB wrapper.
KVO_SERVANT_NAMES(ProbeNames, "KvoProcessDRUX", "KvoProcessIdl", "KvoProcess");
using Probe = KvoFrontServantBase<POA_KvoProcessIdl, ProbeNames>;

class Platform : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The ORB, its POAs and the naming contexts it
  // sets up are shared by every test below, so the tests unregister or deactivate what they
  // register. The first argument, "dvktest", is the environment context, and "DvkTest" is the
  // implementation that the tests resolve under.
  static void SetUpTestSuite() { dvktest::InitPlatform("dvktest", "DvkTest"); }
  // ASSERT inside SetUp aborts the test when InitPlatform left no instance, so the test bodies can
  // dereference VelmoORB::inst without checking it.
  void SetUp() override { ASSERT_NE(VelmoORB::inst, nullptr); }

  // Looks a name up through the wrapper, which reports success by returning 1, and narrows the
  // result. If the lookup fails, the EXPECT records the failure and the narrow of a nil object
  // gives nil, which callers check with is_nil. The returned _ptr belongs to the caller and is
  // held in a _var.
  static KvoProcessIdl_ptr resolve(const char* implementation, const char* name) {
    CORBA::Object_var obj;
    EXPECT_EQ(VelmoORB::inst->resolveObject(obj.out(), implementation, name, 0), 1);
    return KvoProcessIdl::_narrow(obj);
  }
  // Reports whether the POA at poaIndex has exactly this servant active under the object id. Only
  // ObjectNotActive is turned into false; any other POA exception propagates and fails the test.
  static bool activeIn(CORBA::Octet poaIndex, const char* id, PortableServer::Servant servant) {
    PortableServer::POA_var poa = VelmoORB::inst->getPOA(poaIndex);
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(id);
    try {
      // id_to_servant hands back a counted reference, so it is released at once. After the release
      // the pointer is only compared, never dereferenced.
      PortableServer::ServantBase* found = poa->id_to_servant(oid);
      found->_remove_ref();
      return found == servant;
    } catch (const PortableServer::POA::ObjectNotActive&) {
      return false;
    }
  }
};

// Covers the three constructor forms: a prefix with index 0 gives "a:KvoProcessIdl" in POA 0,
// while a bare Octet or a POA pointer gives the plain interface name in POA 1. Each servant is
// created with new and released through _remove_ref at the end of its pass.
TEST_F(Platform, EachConstructorRegistersItsNameInItsPoa) {
  PortableServer::POA_var poa0 = VelmoORB::inst->getPOA(0);
  struct NameCase {
    Probe* servant;
    const char* name;
    CORBA::Octet poaIndex;
  };
  const NameCase cases[] = {
      {new Probe("a", 0), "a:KvoProcessIdl", 0},
      {new Probe(CORBA::Octet(1)), "KvoProcessIdl", 1},
      {new Probe(poa0.in()), "KvoProcessIdl", 1},  // index 1 whatever POA it was given
  };
  for (const NameCase& tc : cases) {
    Probe* p = tc.servant;
    EXPECT_STREQ(p->registeredName(), tc.name);
    EXPECT_EQ(p->poaIndex(), tc.poaIndex);
    // The object id exists only while the servant is registered, so it is null both before
    // RegisterRef and after UnregisterRef.
    EXPECT_EQ(p->objectId(), nullptr);
    p->RegisterRef();
    ASSERT_NE(p->objectId(), nullptr) << tc.name;
    EXPECT_TRUE(activeIn(tc.poaIndex, p->objectId(), p)) << tc.name;

    KvoProcessIdl_var ref = resolve("DvkTest", tc.name);
    ASSERT_FALSE(CORBA::is_nil(ref));
    // Both calls go through the resolved reference and are answered by the base operations, which
    // report the implementation and host that the ORB wrapper was initialised with.
    CORBA::String_var impl = ref->kvo_implementation();
    CORBA::String_var host = ref->kvo_host();
    EXPECT_STREQ(impl.in(), "DvkTest");
    EXPECT_STREQ(host.in(), VelmoORB::inst->getHostName());
    // No result to check: the call must simply not throw, since an uncaught exception fails the
    // test.
    ref->isAlive();

    p->UnregisterRef();
    EXPECT_EQ(p->objectId(), nullptr);
    p->UnregisterRef();  // nothing held: nothing done
    // After unregistering, the name is gone from the POA and from the naming service alike.
    // resolveObject signals the missing binding by throwing OBJECT_NOT_EXIST, not by returning 0.
    EXPECT_FALSE(activeIn(tc.poaIndex, tc.name, p));
    CORBA::Object_var gone;
    EXPECT_THROW(VelmoORB::inst->resolveObject(gone.out(), "DvkTest", tc.name, 0), CORBA::OBJECT_NOT_EXIST);
    // Drops the reference that new gave, after the servant is no longer active.
    p->_remove_ref();
  }
}

// Two servants built with the same prefix and index produce the same name "dup:KvoProcessIdl". The
// second RegisterRef prints one line on stderr and leaves that servant without an id, while the
// first stays active and resolvable.
TEST_F(Platform, SecondRegistrationOfANameIsReportedAndSurvived) {
  Probe* first = new Probe("dup", 0);
  Probe* second = new Probe("dup", 0);
  first->RegisterRef();
  ASSERT_NE(first->objectId(), nullptr);
  ::testing::internal::CaptureStderr();
  second->RegisterRef();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "FAIL to RegisterRef object: dup:KvoProcessIdl for interface: KvoProcess !\n");
  EXPECT_EQ(second->objectId(), nullptr);
  second->UnregisterRef();  // holds no id: must not withdraw the first one's registration
  EXPECT_TRUE(activeIn(0, "dup:KvoProcessIdl", first));
  KvoProcessIdl_var ref = resolve("DvkTest", "dup:KvoProcessIdl");
  ref->isAlive();
  // The first servant is unregistered before the references are dropped, so no name stays bound to
  // a released servant.
  first->UnregisterRef();
  first->_remove_ref();
  second->_remove_ref();
}

TEST_F(Platform, RegisterServantFailuresRaiseUnknown) {
  Probe* p = new Probe("x", 0);
  // Each bad input raises UNKNOWN, so no array is returned and the delete[] never runs. The inputs
  // are POA index 2, an empty name and a null name, and the last line unregisters an id that was
  // never registered.
  EXPECT_THROW(delete[] VelmoORB::inst->registerServant("x", p, 2), CORBA::UNKNOWN);
  EXPECT_THROW(delete[] VelmoORB::inst->registerServant("", p, 0), CORBA::UNKNOWN);
  EXPECT_THROW(delete[] VelmoORB::inst->registerServant(nullptr, p, 0), CORBA::UNKNOWN);
  EXPECT_THROW(VelmoORB::inst->unregisterServant("never-registered", 0), CORBA::UNKNOWN);
  p->_remove_ref();
}

// A name that the naming service refuses fails the registration, but the
// servant stays active under its object id: its reference works for whoever
// holds it.
TEST_F(Platform, AFailedBindingLeavesTheServantActive) {
  Probe* p = new Probe("refused", 0);
  {
    // Only while this guard is in scope does the naming service refuse the binding. The extra
    // braces end its lifetime before the checks that follow.
    dvktest::RefusedNames refused;
    ::testing::internal::CaptureStderr();
    p->RegisterRef();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "FAIL to RegisterRef object: refused:KvoProcessIdl for interface: KvoProcess !\n");
  }
  // objectId tracks the naming registration, not POA activation: it stays null even though the POA
  // holds the servant.
  EXPECT_EQ(p->objectId(), nullptr);
  ASSERT_TRUE(activeIn(0, "refused:KvoProcessIdl", p));
  PortableServer::POA_var poa = VelmoORB::inst->getPOA(0);
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("refused:KvoProcessIdl");
  // The reference is built from the POA and the object id directly, bypassing the naming service
  // that refused the name.
  CORBA::Object_var obj = poa->id_to_reference(oid.in());
  KvoProcessIdl_var ref = KvoProcessIdl::_narrow(obj.in());
  CORBA::String_var impl = ref->kvo_implementation();
  EXPECT_STREQ(impl.in(), "DvkTest");
  poa->deactivate_object(oid.in());
  p->_remove_ref();
}

// An unknown implementation or object name throws OBJECT_NOT_EXIST. An empty implementation is
// only required to throw some system exception.
TEST_F(Platform, UnknownNamesRaiseObjectNotExist) {
  CORBA::Object_var obj;
  EXPECT_THROW(VelmoORB::inst->resolveObject(obj.out(), "NoSuchServer", "TscIdl", 0), CORBA::OBJECT_NOT_EXIST);
  // obj.out() resets the _var to nil before the call, and the throw leaves it that way.
  EXPECT_TRUE(CORBA::is_nil(obj));
  EXPECT_THROW(VelmoORB::inst->resolveObject(obj.out(), "DvkTest", "NoSuchObject", 0), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(VelmoORB::inst->resolveObject(obj.out(), "", "TscIdl", 0), CORBA::SystemException);
}

// The binding path is environment / implementation / registered name, all with an empty kind.
// resolve throws NotFound if any part is missing, which fails the test.
TEST_F(Platform, BoundObjectsLiveUnderTheEnvironmentContext) {
  Probe* p = new Probe("layout", 0);
  p->RegisterRef();
  CORBA::Object_var rootObj = VelmoORB::inst->orb()->resolve_initial_references("NameService");
  CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(rootObj);
  CosNaming::Name name;
  name.length(3);
  const char* ids[] = {"dvktest", "DvkTest", "layout:KvoProcessIdl"};
  for (CORBA::ULong i = 0; i < 3; ++i) {
    name[i].id = CORBA::string_dup(ids[i]);
    name[i].kind = CORBA::string_dup("");
  }
  CORBA::Object_var found = root->resolve(name);
  EXPECT_FALSE(CORBA::is_nil(found));
  p->UnregisterRef();
  p->_remove_ref();
}

// "<name>@<where>" names where an implementation runs: in this environment
// (or with nothing after the "@") it is the plain name, bound and resolved in
// this environment's context; elsewhere, the plain name in that context.
TEST_F(Platform, AnImplementationAtAnEnvironmentLivesInThatEnvironmentsContext) {
  CORBA::Object_var rootObj = VelmoORB::inst->orb()->resolve_initial_references("NameService");
  CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(rootObj);
  // Resolves environment/implementation/"rule:KvoProcessIdl" straight from the root context and
  // turns NotFound into nil, so that absence can be asserted. The caller owns the returned _ptr.
  auto boundAt = [&](const char* environment, const char* implementation) -> CORBA::Object_ptr {
    CosNaming::Name name;
    name.length(3);
    const char* ids[] = {environment, implementation, "rule:KvoProcessIdl"};
    for (CORBA::ULong i = 0; i < 3; ++i) {
      name[i].id = CORBA::string_dup(ids[i]);
      name[i].kind = CORBA::string_dup("");
    }
    try {
      return root->resolve(name);
    } catch (const CosNaming::NamingContext::NotFound&) {
      return CORBA::Object::_nil();
    }
  };
  Probe* p = new Probe("rule", 0);
  p->RegisterRef();
  KvoProcessIdl_var ref = resolve("DvkTest", "rule:KvoProcessIdl");
  struct RuleCase {
    const char* boundAs;                      // the implementation given to bindObject
    const char* environment;                  // where that puts it
    const char* implementation;
    std::vector<const char*> resolvedAs;      // names that reach it from this environment
    std::vector<const char*> notResolvedAs;
  };
  // Example: "RuleD@elsewhere" binds at elsewhere/RuleD. The plain "RuleD" then looks in dvktest
  // and misses it. "RuleB" binds in dvktest, so "RuleB@elsewhere" misses it.
  const RuleCase cases[] = {
      {"RuleA@dvktest", "dvktest", "RuleA", {"RuleA", "RuleA@dvktest", "RuleA@"}, {}},
      {"RuleB", "dvktest", "RuleB", {"RuleB@dvktest", "RuleB@"}, {"RuleB@elsewhere"}},
      {"RuleC@", "dvktest", "RuleC", {"RuleC", "RuleC@dvktest"}, {}},
      {"RuleD@elsewhere", "elsewhere", "RuleD", {"RuleD@elsewhere"}, {"RuleD", "RuleD@dvktest"}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.boundAs);
    VelmoORB::inst->bindObject(c.boundAs, "rule:KvoProcessIdl", ref.in());
    CORBA::Object_var found = boundAt(c.environment, c.implementation);
    ASSERT_FALSE(CORBA::is_nil(found.in()));
    EXPECT_TRUE(found->_is_equivalent(ref.in()));
    // When the given name carries an "@" part, this checks that bindObject did not also create a
    // context under the literal text in dvktest.
    if (std::string(c.boundAs) != c.implementation) {
      CORBA::Object_var literal = boundAt("dvktest", c.boundAs);
      EXPECT_TRUE(CORBA::is_nil(literal.in())) << "bound under the literal name too";
    }
    for (const char* name : c.resolvedAs) {
      CORBA::Object_var obj;
      EXPECT_EQ(VelmoORB::inst->resolveObject(obj.out(), name, "rule:KvoProcessIdl", 0), 1) << name;
      EXPECT_TRUE(!CORBA::is_nil(obj.in()) && obj->_is_equivalent(ref.in())) << name;
    }
    for (const char* name : c.notResolvedAs) {
      CORBA::Object_var obj;
      EXPECT_THROW(VelmoORB::inst->resolveObject(obj.out(), name, "rule:KvoProcessIdl", 0), CORBA::OBJECT_NOT_EXIST)
          << name;
    }
    // Unbinding with the same text as the binding removes the entry, so each case starts clean and
    // no binding outlives the test.
    VelmoORB::inst->unbindObject(c.boundAs, "rule:KvoProcessIdl");
    found = boundAt(c.environment, c.implementation);
    EXPECT_TRUE(CORBA::is_nil(found.in())) << "still bound after unbindObject";
  }
  p->UnregisterRef();
  p->_remove_ref();
}

TEST_F(Platform, ExceptionTextsNameTheExceptionAndMinorCode) {
  struct TextCase {
    // A reference to each exception: the locals above outlive the array and keep their dynamic
    // types.
    const CORBA::Exception& e;
    const char* text;
  };
  const CORBA::TRANSIENT transient(0x535e0002, CORBA::COMPLETED_NO);
  const CORBA::UNKNOWN unknown(1, CORBA::COMPLETED_YES);
  const CORBA::COMM_FAILURE comm(0x535e0004, CORBA::COMPLETED_MAYBE);
  const CosNaming::NamingContext::NotFound notFound;
  // System exceptions print their name, the minor code as 0x followed by eight hex digits (1
  // prints as 0x00000001) and the completion status. The naming user exception prints its
  // repository id.
  const TextCase cases[] = {
      {transient, "CORBA::TRANSIENT (minor 0x535e0002, completed NO)"},
      {unknown, "CORBA::UNKNOWN (minor 0x00000001, completed YES)"},
      {comm, "CORBA::COMM_FAILURE (minor 0x535e0004, completed MAYBE)"},
      {notFound, "IDL:omg.org/CosNaming/NamingContext/NotFound:1.0"},
  };
  for (const TextCase& tc : cases) EXPECT_EQ(VelmoORB::inst->exceptionToString(tc.e), tc.text);
}

// createList(0) gives a non-nil list with no entries. createNamedValue gives a value whose Any
// holds nothing, so its type code has kind tk_null.
TEST_F(Platform, DiiFactoriesGiveEmptyListAndValue) {
  CORBA::NVList_var list;
  VelmoORB::inst->createList(0, list.out());
  ASSERT_FALSE(CORBA::is_nil(list));
  EXPECT_EQ(list->count(), 0u);
  CORBA::NamedValue_var value;
  VelmoORB::inst->createNamedValue(value.out());
  ASSERT_FALSE(CORBA::is_nil(value));
  CORBA::TypeCode_var type = value->value()->type();
  EXPECT_EQ(type->kind(), CORBA::tk_null);
}

TEST_F(Platform, LocalDestinationGivesTheSameObject) {
  Probe* p = new Probe("dest", 0);
  p->RegisterRef();
  KvoProcessIdl_var ref = resolve("DvkTest", "dest:KvoProcessIdl");
  // Destination 0 is the local one, and asking for it returns 0 with an object equivalent to the
  // reference passed in.
  CORBA::ULong local = VelmoORB::inst->getLocalDestination();
  EXPECT_EQ(local, 0u);
  CORBA::Object_var out;
  EXPECT_EQ(VelmoORB::inst->getObjectForDestination(local, ref, out.out()), 0);
  EXPECT_TRUE(out->_is_equivalent(ref));
  ::unsetenv("KVO_DESTINATIONS");
  // The variable is cleared first so the result does not depend on the calling shell. With no
  // destinations configured, destination 1 raises BAD_PARAM.
  EXPECT_THROW(VelmoORB::inst->getObjectForDestination(1, ref, out.out()), CORBA::BAD_PARAM);
  p->UnregisterRef();
  p->_remove_ref();
}

// Time-outs form a stack. Each Set pushes a value and each UnSet pops back to the previous one.
// Trace: configured, then 30000, then INFINITE; the pops return 30000 and then configured, and one
// pop too many keeps configured.
TEST_F(Platform, TimeOutsStackAndRestore) {
  const unsigned long configured = Velmorin::GetORBTimeout();
  Velmorin::SetORBTimeout(30000);
  Velmorin::SetORBTimeout(Velmorin::INFINITE_TIMEOUT);
  EXPECT_EQ(Velmorin::GetORBTimeout(), Velmorin::INFINITE_TIMEOUT);
  Velmorin::UnSetORBTimeout();
  EXPECT_EQ(Velmorin::GetORBTimeout(), 30000u);
  Velmorin::UnSetORBTimeout();
  EXPECT_EQ(Velmorin::GetORBTimeout(), configured);
  Velmorin::UnSetORBTimeout();  // nothing left to restore
  EXPECT_EQ(Velmorin::GetORBTimeout(), configured);
}

TEST_F(Platform, CallTimeOutEndsACallThatGetsNoReply) {
  dvktest::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  std::string loc = "corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/Silent";
  // A corbaloc string turns into a reference without contacting the port, so the first call below
  // is what opens the connection.
  CORBA::Object_var obj = VelmoORB::inst->orb()->string_to_object(loc.c_str());
  // A call that opens a connection is otherwise granted the (longer) connect time-out.
  omniORB::setClientConnectTimeout(0);
  Velmorin::SetORBTimeout(200);
  bool raised = false;
  try {
    obj->_is_a("IDL:KvoProcessIdl:1.0");
  } catch (const CORBA::SystemException& e) {
    raised = true;
    // A missed reply may surface as either TIMEOUT or TRANSIENT. The message prints the exception
    // text if it is neither.
    EXPECT_TRUE(CORBA::TIMEOUT::_downcast(&e) || CORBA::TRANSIENT::_downcast(&e))
        << VelmoORB::inst->exceptionToString(e);
  }
  // Pops the time-out and puts back a connect time-out of 5000 ms before the final check, so later
  // tests do not run with the short settings.
  Velmorin::UnSetORBTimeout();
  omniORB::setClientConnectTimeout(5000);
  EXPECT_TRUE(raised);
}

TEST_F(Platform, ClosedPortRaisesInsteadOfHanging) {
  dvktest::ClosedPort closed;
  ASSERT_GT(closed.port(), 0);
  std::string loc = "corbaloc::127.0.0.1:" + std::to_string(closed.port()) + "/Nobody";
  CORBA::Object_var obj = VelmoORB::inst->orb()->string_to_object(loc.c_str());
  // With nothing listening, the connection is refused and the call raises TRANSIENT without
  // waiting for any time-out.
  EXPECT_THROW(obj->_is_a("IDL:KvoProcessIdl:1.0"), CORBA::TRANSIENT);
}

// ---------------------------------------------------------------- application-state manager

struct OptionalText {
  const char* value;  // null: variable unset
};

// Passing 1 as the overwrite flag replaces any value the variable already had.
void setOrUnset(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

// Takes ownership of a list from the manager: the text is copied first, then each item is released
// with free and the array with delete[]. A count of 0 or -1 copies nothing, and delete[] on a null
// array does nothing.
std::vector<std::string> takeList(char** list, short count) {
  std::vector<std::string> items;
  for (short i = 0; i < count; ++i) {
    items.push_back(list[i]);
    std::free(list[i]);
  }
  delete[] list;
  return items;
}

TEST_F(Platform, ManagerHostsAndEnvironmentsComeAsParallelLists) {
  const std::string host = VelmoORB::inst->getHostName();
  struct TableCase {
    const char* hosts;
    const char* envs;
    TefStatus status;
    std::vector<std::string> expectedHosts, expectedEnvs;
  };
  // The hosts and environments come from comma lists, with spaces around items trimmed and a
  // trailing comma giving an empty item. Unset hosts default to this host, and unset environments
  // default to "dvktest" once per host ("h1,h2" gives two). Empty strings give empty lists. Counts
  // that differ return TefStatus(1, 2) with nothing in either list.
  const TableCase cases[] = {
      {nullptr, nullptr, KvoTefValid, {host}, {"dvktest"}},
      {"h1,h2", "e1,e2", KvoTefValid, {"h1", "h2"}, {"e1", "e2"}},
      {" h1 , h2", "e1,", KvoTefValid, {"h1", "h2"}, {"e1", ""}},
      {"", "", KvoTefValid, {}, {}},
      {"h1,h2", nullptr, KvoTefValid, {"h1", "h2"}, {"dvktest", "dvktest"}},
      {nullptr, "e1", KvoTefValid, {host}, {"e1"}},
      {"h1", "e1,e2", TefStatus(1, 2), {}, {}},
  };
  AscManager manager;
  for (const TableCase& tc : cases) {
    setOrUnset("KVO_ASC_HOSTS", tc.hosts);
    setOrUnset("KVO_ASC_ENVS", tc.envs);
    std::string where = std::string(tc.hosts ? tc.hosts : "(unset)") + " / " + (tc.envs ? tc.envs : "(unset)");
    char** hosts = nullptr;
    char** envs = nullptr;
    // Starting at -1 means a call that sets no count leaves takeList with nothing to copy or free.
    short nbHosts = -1, nbEnvs = -1;
    EXPECT_EQ(manager.getHosts(nullptr, hosts, nbHosts), tc.status) << where;
    EXPECT_EQ(manager.getEnvs(nullptr, envs, nbEnvs), tc.status) << where;
    EXPECT_EQ(takeList(hosts, nbHosts), tc.expectedHosts) << where;
    EXPECT_EQ(takeList(envs, nbEnvs), tc.expectedEnvs) << where;
  }
  ::unsetenv("KVO_ASC_HOSTS");
  ::unsetenv("KVO_ASC_ENVS");
}

TEST_F(Platform, ManagerStatusComesFromItsSetting) {
  struct StatusCase {
    const char* setting;
    TefStatus status;
  };
  const StatusCase cases[] = {
      {nullptr, KvoTefValid}, {"", KvoTefValid}, {"1,903", TefStatus(1, 903)}, {"0,4", TefStatus(0, 4)}};
  AscManager manager;
  for (const StatusCase& tc : cases) {
    setOrUnset("KVO_ASC_MANAGER_STATUS", tc.setting);
    EXPECT_EQ(manager.getStatus(), tc.status) << (tc.setting ? tc.setting : "(unset)");
  }
  ::unsetenv("KVO_ASC_MANAGER_STATUS");
  EXPECT_TRUE(manager.shutdown().isValid());
  AscAgent agent;
  EXPECT_TRUE(agent.deactivate().isValid());
}

}  // namespace
