// setStandByUp: the same front of the peer instance, bound through the peer's
// bindings with "<object name>|<bind-key number>". Its own binary: attaching
// a peer makes every later call of this process carry standby arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Dorvek_i.h"
#include "DsiServants.h"
#include "NamingService.h"
#include "TraceCapture.h"
#include "StandbyPeer.h"
#include "Velmorin.h"
#include "VelmoORB.h"
#include "dvktsc_i.h"

namespace {

const char* const kPeer = "DvkStandbyPeer";

class StandbyBind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dvktest::InitPlatform("dvkstandby", "DvkStandbyUnit");
    if (!VelmoORB::inst) return;
    PortableServer::POA_var poa = VelmoORB::inst->getPOA(1);
    peer_ = new StandbyPeer;
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("peer-bindings");
    poa->activate_object_with_id(oid.in(), peer_);
    CORBA::Object_var ref = poa->id_to_reference(oid.in());
    VelmoORB::inst->bindObject(kPeer, "DorvekBindingsIdl", ref.in());
    frontRef_ = activate("peer-front", "IDL:Dorvek_TscIdl:1.0");
    notAFrontRef_ = activate("peer-not-a-front", "IDL:TscIdl:1.0");
    // The peer instance comes up: the queue library attaches it.
    ::setenv("KVO_DVK_PEER", kPeer, 1);
    Dorvek_i::GetInstance()->standbyEnvironmentUp();
  }
  static void TearDownTestSuite() { Dorvek_i::GetInstance()->stopThreads(); }

  static CORBA::Object_ptr activate(const char* id, const char* repoId) {
    PortableServer::POA_var poa = VelmoORB::inst->getPOA(1);
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(id);
    poa->activate_object_with_id(oid.in(), new DsiTarget(VelmoORB::inst->orb(), repoId, {}));
    return poa->id_to_reference(oid.in());
  }

  void SetUp() override {
    ASSERT_NE(VelmoORB::inst, nullptr);
    ASSERT_FALSE(CORBA::is_nil(KvoDvkModule::getRemoteBindings())) << "the peer was not attached";
  }
  std::vector<std::string> takeTraces() { return traces_.take(); }

  static StandbyPeer* peer_;
  static CORBA::Object_var frontRef_;
  static CORBA::Object_var notAFrontRef_;
  dvktest::TraceCapture traces_;
};

StandbyPeer* StandbyBind::peer_ = nullptr;
CORBA::Object_var StandbyBind::frontRef_;
CORBA::Object_var StandbyBind::notAFrontRef_;

// One servant through a valid bind, an error status and an exception.
TEST_F(StandbyBind, KeepsThePeerFrontUntilABindFailsByException) {
  Dorvek_Tsc_i servant("Tsc");
  servant.bindKeyNumber = 0;
  const std::size_t before = peer_->binds().size();

  peer_->answer("TscIdl", KvoStatusIdl{0, 0}, frontRef_.in());
  EXPECT_EQ(servant.setStandByUp("envA", "hostA"), 1);
  KvoProcessIdl_var held = servant.standbyFront.get();
  ASSERT_FALSE(CORBA::is_nil(held.in()));
  EXPECT_TRUE(held->_is_equivalent(frontRef_.in()));
  std::vector<std::string> traces = takeTraces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0], "9|8|dvktsc_i|Dorvek_Tsc_i::setStandByUp(envA, hostA) serverName=Tsc");

  // An error status keeps the earlier peer front.
  peer_->answer("TscIdl", KvoStatusIdl{1, 77}, CORBA::Object::_nil());
  EXPECT_EQ(servant.setStandByUp("envA", "hostA"), 1);
  held = servant.standbyFront.get();
  EXPECT_TRUE(held->_is_equivalent(frontRef_.in()));
  traces = takeTraces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[1], "9|0|dvktsc_i|Error in tryBind in Dorvek_Tsc_i::setStandByUp()");

  // An exception drops it.
  peer_->fail("TscIdl");
  EXPECT_EQ(servant.setStandByUp("envA", "hostA"), 0);
  EXPECT_TRUE(servant.standbyFront.isNil());
  traces = takeTraces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[1].rfind("9|0|dvktsc_i|Module Dorvek_Tsc_i failed to connect to remote server: Tsc\n"
                            "CORBA::NO_RESOURCES",
                            0),
            0u)
      << traces[1];

  std::vector<StandbyPeer::Bind> binds = peer_->binds();
  ASSERT_EQ(binds.size(), before + 3);
  for (std::size_t i = before; i < binds.size(); ++i) {
    EXPECT_EQ(binds[i].server, "Tsc");  // no server part: the whole object id
    EXPECT_EQ(binds[i].key, "TscIdl|0");
  }
}

// The bind key: the object name of the object id (or the target interface
// name) and the unsigned bind-key number; the server part of the id names the
// server. A peer object that is not this front binds nothing.
TEST_F(StandbyBind, BindKeyAndServerComeFromTheObjectId) {
  struct Case {
    const char* objectId;
    CORBA::UShort number;
    const char* server;
    const char* key;
    CORBA::Object_ptr peerFront;
    int result;
  };
  const Case cases[] = {
      {"Tsc", 65535, "Tsc", "TscIdl|65535", frontRef_.in(), 1},
      {"TscB/Scheduler@Primary", 3, "Primary", "Scheduler|3", frontRef_.in(), 1},
      {"TscC", 7, "TscC", "TscIdl|7", notAFrontRef_.in(), 0},
      {"TscD", 8, "TscD", "TscIdl|8", CORBA::Object::_nil(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objectId);
    const std::string objectName = std::string(c.key).substr(0, std::string(c.key).find('|'));
    peer_->answer(objectName, KvoStatusIdl{0, 0}, c.peerFront);
    Dorvek_Tsc_i servant(c.objectId);
    servant.bindKeyNumber = c.number;
    const std::size_t before = peer_->binds().size();
    EXPECT_EQ(servant.setStandByUp("e", "h"), c.result);
    EXPECT_EQ(servant.standbyFront.isNil(), c.result == 0);
    std::vector<StandbyPeer::Bind> binds = peer_->binds();
    ASSERT_EQ(binds.size(), before + 1);
    EXPECT_EQ(binds.back().server, c.server);
    EXPECT_EQ(binds.back().key, c.key);
  }
}

}  // namespace
