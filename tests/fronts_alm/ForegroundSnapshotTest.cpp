// The application-state manager front where it departs from the frame: the
// foreground snapshot's result to its caller, (0, 0) except when the caller
// gave a reply object and its answer request could not be made (that caller
// would wait for an answer that never comes); the agent's fixed object name;
// the fixed standby bind key, a refused bind reported on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Dorvek_i.h"
#include "DsiServants.h"
#include "FrontCaller.h"
#include "NamingService.h"
#include "StandbyPeer.h"
#include "TraceCapture.h"
#include "VelmoORB.h"
#include "dvkascmanager_i.h"

namespace {

const char* const kFile = "src/asc2/libdvk/dvkascmanager_i";

// Standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~StderrCapture() { std::cerr.rdbuf(old_); }
  std::string take() {
    std::string t = text_.str();
    text_.str("");
    return t;
  }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

TEST(ForegroundSnapshot, ReturnsThePresetOnlyWhenTheAnswerRequestCannotBeMade) {
  dvktest::InitPlatform("dvkalmunit", "DvkAlmUnit");
  ASSERT_NE(VelmoORB::inst, nullptr);
  KvoProcessIdl_var reply = DsiActivateReply(new DsiReplyObject(VelmoORB::inst->orb(), {}), "snapshot-reply");
  DsiUnusableReply* unusable = new DsiUnusableReply;  // never released: the ORB must not see it

  struct Case {
    const char* name;
    KvoProcessIdl_ptr replyObject;
    CORBA::Short major, minor;
    const char* trace;  // the one expected entry, or null
  };
  const Case cases[] = {
      {"reply object", reply.in(), 0, 0, nullptr},
      {"nil reply object", KvoProcessIdl::_nil(), 0, 0, nullptr},
      {"answer request that cannot be made", unusable, 1, 915,
       "9|8|src/asc2/libdvk/dvkascmanager_i|"
       "    ERROR in answer request 'foregroundSnapshotReply'CORBA::NO_IMPLEMENT"},
  };
  dvktest::TraceCapture traces;
  // Kept to the end: the queue, started by the first call, holds its messages.
  Dorvek_AscManager_i* servant = new Dorvek_AscManager_i("AscManagerUnit");
  CORBA::ULong index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.take();
    const KvoStatusIdl returned =
        servant->foregroundSnapshot(c.replyObject, 0, dvktest::CallerTag(++index), KvoTimeValIdl{2, 0}, 0);
    EXPECT_EQ(returned.major, c.major);
    EXPECT_EQ(returned.minor, c.minor);
    std::vector<std::string> entries;
    // The dispatcher, started by the first call, may trace meanwhile that it finds no agent.
    for (const std::string& e : traces.take())
      if (e.find("dvkascmanager_i") != std::string::npos && e.find("failed to connect") == std::string::npos)
        entries.push_back(e);
    if (c.trace) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].rfind(c.trace, 0), 0u) << entries[0];
    } else {
      EXPECT_TRUE(entries.empty()) << entries[0];
    }
  }
  Dorvek_i::GetInstance()->stopThreads();
}

// The agent is "AscAgentIdl" under the object id's implementation, whatever
// object the id names; a failure is traced with a leading blank.
TEST(AscManagerFront, ConnectsToTheAgentNamedAscAgentIdl) {
  dvktest::InitPlatform("dvkalmunit", "DvkAlmUnit");
  ASSERT_NE(VelmoORB::inst, nullptr);
  CORBA::Object_var agent =
      DsiActivate(new DsiTarget(VelmoORB::inst->orb(), "IDL:AscAgentIdl:1.0", {}), "connect-agent");
  VelmoORB::inst->bindObject("AscManagerHere", "AscAgentIdl", agent.in());
  dvktest::TraceCapture traces;

  Dorvek_AscManager_i found("AscManagerHere/OtherObject@Elsewhere");
  EXPECT_EQ(found.connectToServer(0), 1);
  ASSERT_FALSE(CORBA::is_nil(found.getDestination(0)));
  EXPECT_TRUE(found.getDestination(0)->_is_equivalent(agent.in()));

  Dorvek_AscManager_i missing("AscManagerNowhere");
  traces.take();
  EXPECT_EQ(missing.connectToServer(0), 0);
  std::vector<std::string> entries = traces.take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind(std::string("9|0|") + kFile +
                                 "| Module Dorvek_AscManager_i failed to connect to local server: AscManagerNowhere",
                             0),
            0u)
      << entries[0];
}

// The peer's front is bound with the key "AscManager" whatever the object id
// names; a refused bind keeps the earlier peer front and says so on standard
// error only; an exception drops it, traced with a leading blank.
TEST(AscManagerFront, BindsItsPeerAsAscManager) {
  dvktest::InitPlatform("dvkalmunit", "DvkAlmUnit");
  ASSERT_NE(VelmoORB::inst, nullptr);
  StandbyPeer* peer = new StandbyPeer;  // the ORB keeps it to the end
  CORBA::Object_var peerRef = DsiActivate(peer, "alm-peer-bindings");
  VelmoORB::inst->bindObject("DvkAlmPeer", "DorvekBindingsIdl", peerRef.in());
  ::setenv("KVO_DVK_PEER", "DvkAlmPeer", 1);
  Dorvek_i::GetInstance()->standbyEnvironmentUp();
  ASSERT_FALSE(CORBA::is_nil(KvoDvkModule::getRemoteBindings())) << "the peer was not attached";
  CORBA::Object_var front =
      DsiActivate(new DsiTarget(VelmoORB::inst->orb(), "IDL:Dorvek_AscManagerIdl:1.0", {}), "alm-peer-front");

  const char* const id = "AscManager/Snapshots@Primary";
  const std::string standbyUp =
      std::string("9|8|") + kFile + "|Dorvek_AscManager_i::setStandByUp(envA , hostA)  serverName=" + id;
  Dorvek_AscManager_i servant(id);
  servant.bindKeyNumber = 9;  // not part of this front's key
  dvktest::TraceCapture traces;
  StderrCapture stderrText;

  peer->answer("AscManager", KvoStatusIdl{0, 0}, front.in());
  EXPECT_EQ(servant.setStandByUp("envA", "hostA"), 1);
  EXPECT_EQ(traces.take(), std::vector<std::string>{standbyUp});

  peer->answer("AscManager", KvoStatusIdl{1, 77}, CORBA::Object::_nil());
  EXPECT_EQ(servant.setStandByUp("envA", "hostA"), 1);
  KvoProcessIdl_var held = servant.standbyFront.get();
  ASSERT_FALSE(CORBA::is_nil(held.in()));
  EXPECT_TRUE(held->_is_equivalent(front.in()));
  EXPECT_EQ(traces.take(), std::vector<std::string>{standbyUp});
  EXPECT_EQ(stderrText.take(), "Error in tryBind in Dorvek_AscManager_i::setStandByUp \n");

  peer->fail("AscManager");
  EXPECT_EQ(servant.setStandByUp("envA", "hostA"), 0);
  EXPECT_TRUE(servant.standbyFront.isNil());
  std::vector<std::string> entries = traces.take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].rfind(std::string("9|0|") + kFile +
                                 "| Module Dorvek_AscManager_i failed to connect to remote server: " + id + "\n",
                             0),
            0u)
      << entries[1];

  for (const StandbyPeer::Bind& b : peer->binds()) {
    EXPECT_EQ(b.server, "Primary");
    EXPECT_EQ(b.key, "AscManager");
  }
  Dorvek_i::GetInstance()->stopThreads();
}

}  // namespace
