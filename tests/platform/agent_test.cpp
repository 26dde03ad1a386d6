// Across processes through the naming service: the stand-in agent, the
// process's AscIdl server and its client tool.
#include <gtest/gtest.h>
#include <omniORB4/Naming.hh>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Asc.h"
#include "AscAgentIdl.hh"
#include "NamingService.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

using dvktest::ChildProcess;

// Each test gets a fresh temporary directory for the agents' record files. The platform is
// initialized once for the whole suite as environment "dvktest" under the name "DvkTest", so later
// tests reach this process's own server through ascctl with "-n DvkTest".
class AcrossProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dvktest::InitPlatform("dvktest", "DvkTest"); }
  void SetUp() override {
    // Each test stops here when platform initialization left no ORB, because every test resolves
    // names through VelmoORB::inst.
    ASSERT_NE(VelmoORB::inst, nullptr);
    dir = dvktest::MakeTempDir("dvkagent");
  }
  void TearDown() override { dvktest::RemoveTree(dir); }

  // Starts the agent and waits until it is registered.
  void startAgent(ChildProcess& agent, const std::string& server, std::vector<std::string> extra = {},
                  const std::string& environment = "dvktest") {
    // The "--record" path puts the agent's call log inside this test's directory, which is why
    // record() can read it. For example, server "Peer" in environment "other" records to dir +
    // "/other-Peer.rec".
    std::vector<std::string> args = {"-e", environment, "-n", server, "--record", recordPath(server, environment)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(agent.start(dvktest::BinPath("ascagent"), args));
    // The agent prints "ready" only after it is registered, so waiting here keeps resolveAgent
    // from looking up a name that is not bound yet; on failure the agent's stderr is shown.
    ASSERT_TRUE(agent.waitForOutput("ready")) << agent.stderrText();
  }
  std::string recordPath(const std::string& server, const std::string& environment = "dvktest") {
    return dir + "/" + environment + "-" + server + ".rec";
  }
  std::string record(const std::string& server, const std::string& environment = "dvktest") {
    return dvktest::ReadFile(recordPath(server, environment));
  }
  // Polls every 10 ms, up to 3000 times (about 30 s), rereading the whole record each time. A
  // oneway call returns before the agent has handled it, so a plain read could miss the last line.
  // Only the default environment's record is checked.
  bool waitForRecord(const std::string& server, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (record(server).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Looks up "<server>" with object name "AscAgentIdl" in the naming service and narrows the
  // result to the agent interface. When the name is not bound, the lookup throws
  // CORBA::OBJECT_NOT_EXIST instead of returning nil.
  static AscAgentIdl_ptr resolveAgent(const std::string& server) {
    CORBA::Object_var obj;
    VelmoORB::inst->resolveObject(obj.out(), server.c_str(), "AscAgentIdl", 0);
    return AscAgentIdl::_narrow(obj);
  }
  // Runs ascctl against a server of this environment; its exit code.
  int ascctl(ChildProcess& ctl, const std::vector<std::string>& args, const dvktest::Env& env = {}) {
    std::vector<std::string> all = {"-e", "dvktest"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_TRUE(ctl.start(dvktest::BinPath("ascctl"), all, env));
    EXPECT_TRUE(ctl.wait(std::chrono::seconds(60)));
    return ctl.exitCode();
  }

  // This test's temporary directory; TearDown removes it.
  std::string dir;
};

TEST_F(AcrossProcesses, AgentAnswersAndRecordsEveryCall) {
  ChildProcess agent;
  startAgent(agent, "AscManager@dvktest");
  AscAgentIdl_var ref = resolveAgent("AscManager@dvktest");
  ASSERT_FALSE(CORBA::is_nil(ref));
  // The agent object also answers as the base process interface, and it reports its full
  // registered name as its implementation.
  EXPECT_TRUE(ref->_is_a("IDL:KvoProcessIdl:1.0"));
  CORBA::String_var impl = ref->kvo_implementation();
  EXPECT_STREQ(impl.in(), "AscManager@dvktest");

  // The state constant is recorded as its text, "dorvekIsReady"; the later getState returns the
  // state this call stored.
  KvoStatusIdl s = ref->setState("AscManager", KVO_DORVEKISREADY);
  EXPECT_EQ(s.major, 0);
  s = ref->synchroniseStandby();
  EXPECT_EQ(s.major, 0);
  ref->foregroundSnapshot();
  CORBA::String_var state;
  ref->getState("AscManager", state.out());
  EXPECT_STREQ(state.in(), "dorvekIsReady");
  KvoMessageTag tag;
  tag.environment = CORBA::string_dup("dvktest");
  tag.name = CORBA::string_dup("client");
  tag.pid = 12;
  tag.time = 0;
  tag.index = 3;
  tag.nbPhysEnvRunning = 1;
  KvoStatusIdl done;
  done.major = 0;
  done.minor = 0;
  // Because the call is oneway it returns at once. The wait for its line is needed before the
  // whole record can be compared.
  ref->foregroundSnapshotReply(tag, done);  // oneway
  ASSERT_TRUE(waitForRecord("AscManager@dvktest", "foregroundSnapshotReply"));
  // Calls are recorded one per line, in the order they arrived. The tag's fields appear
  // comma-separated in declaration order, followed by the status as major,minor.
  EXPECT_EQ(record("AscManager@dvktest"),
            "setState AscManager dorvekIsReady\n"
            "synchroniseStandby\n"
            "foregroundSnapshot\n"
            "getState AscManager\n"
            "foregroundSnapshotReply dvktest,client,12,0,3,1 0,0\n");
}

TEST_F(AcrossProcesses, AgentFailsOrAnswersAsToldAndStillRecords) {
  ChildProcess agent;
  // "--fail" makes the named operation raise a system exception, and "--status-of op=major,minor"
  // sets the status that the operation returns.
  startAgent(agent, "Told", {"--fail", "setState", "--status-of", "synchroniseStandby=1,7"});
  AscAgentIdl_var ref = resolveAgent("Told");
  EXPECT_THROW(ref->setState("AscManager", KVO_DORVEKISREADY), CORBA::SystemException);
  KvoStatusIdl s = ref->synchroniseStandby();
  EXPECT_EQ(s.major, 1);
  EXPECT_EQ(s.minor, 7);
  // The failing call is recorded before it fails, so both calls appear.
  EXPECT_EQ(record("Told"), "setState AscManager dorvekIsReady\nsynchroniseStandby\n");
}

// The agent binds itself once: its name "AscManager@<env>" and the module
// name "AscManager" that the application-state manager's front resolves are
// one binding, <env>/AscManager/AscAgentIdl, withdrawn when it ends.
TEST_F(AcrossProcesses, AgentIsBoundOnceAndWithdrawsItsNameOnSignal) {
  ChildProcess agent;
  startAgent(agent, "AscManager@dvktest");
  AscAgentIdl_var named = resolveAgent("AscManager@dvktest");
  // Resolving by the module name alone gives a reference equivalent to the one found by the full
  // name, which shows there is one object behind both.
  AscAgentIdl_var byModule = resolveAgent("AscManager");
  ASSERT_FALSE(CORBA::is_nil(byModule.in()));
  EXPECT_TRUE(byModule->_is_equivalent(named.in()));
  // The root naming context is queried directly. The path dvktest / "AscManager@dvktest" must not
  // exist, so the only binding is the split one.
  CORBA::Object_var rootObj = VelmoORB::inst->orb()->resolve_initial_references("NameService");
  CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(rootObj);
  CosNaming::Name literal;
  literal.length(2);
  literal[0].id = "dvktest";
  literal[1].id = "AscManager@dvktest";
  EXPECT_THROW(CORBA::Object_var(root->resolve(literal)), CosNaming::NamingContext::NotFound)
      << "a second binding under the literal name";
  // The agent is sent a signal and given up to 30 s. Exit code 0 shows that shutdown on a signal
  // is orderly.
  agent.terminate(std::chrono::seconds(30));
  EXPECT_EQ(agent.exitCode(), 0) << agent.stderrText();
  CORBA::Object_var obj;
  // After the agent exits, neither name resolves, so its binding was withdrawn, not left pointing
  // at a dead process.
  EXPECT_THROW(VelmoORB::inst->resolveObject(obj.out(), "AscManager@dvktest", "AscAgentIdl", 0),
               CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(VelmoORB::inst->resolveObject(obj.out(), "AscManager", "AscAgentIdl", 0), CORBA::OBJECT_NOT_EXIST);
}

TEST_F(AcrossProcesses, StateDownEndsTheAgentFromAnOrbThread) {
  ChildProcess agent;
  startAgent(agent, "Downed");
  ChildProcess ctl;
  // ascctl asks the agent's AscIdl object to go to state "down"; the agent must then exit by
  // itself with code 0.
  EXPECT_EQ(ascctl(ctl, {"-n", "Downed", "setState", "down"}), 0) << ctl.stderrText();
  ASSERT_TRUE(agent.wait(std::chrono::seconds(60)));
  EXPECT_EQ(agent.exitCode(), 0) << agent.stderrText();
  CORBA::Object_var obj;
  // The agent's AscIdl name is unbound after it ends.
  EXPECT_THROW(VelmoORB::inst->resolveObject(obj.out(), "Downed", "AscIdl", 0), CORBA::OBJECT_NOT_EXIST);
}

TEST_F(AcrossProcesses, DestinationReachesTheSameNameInAnotherEnvironment) {
  ChildProcess here, there;
  startAgent(here, "Peer");
  // Both agents use the same name, "Peer", in two environments, each with its own record file.
  startAgent(there, "Peer", {}, "other");

  AscAgentIdl_var local = resolveAgent("Peer");
  ::setenv("KVO_DESTINATIONS", "nowhere,other", 1);
  CORBA::Object_var obj;
  // Destinations are counted from 1 in KVO_DESTINATIONS, so 2 selects "other". The object is found
  // under the same name as local in that environment.
  EXPECT_EQ(VelmoORB::inst->getObjectForDestination(2, local, obj.out()), 1);
  AscAgentIdl_var remote = AscAgentIdl::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(remote));
  remote->synchroniseStandby();
  // The call reached only the agent in "other"; the local agent's record stays empty.
  EXPECT_EQ(record("Peer", "other"), "synchroniseStandby\n");
  EXPECT_EQ(record("Peer"), "");
  // Destination 1 names an environment where nothing is bound, which gives OBJECT_NOT_EXIST.
  // Destination 3 is past the end of the list, which gives BAD_PARAM.
  EXPECT_THROW(VelmoORB::inst->getObjectForDestination(1, local, obj.out()), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(VelmoORB::inst->getObjectForDestination(3, local, obj.out()), CORBA::BAD_PARAM);
  ::unsetenv("KVO_DESTINATIONS");
}

// The process's state manager, as the server sees it.
class RecordingStateMgr : public AscStateMgr {
 public:
  // Both methods take the lock because the server calls them from ORB threads. The returned
  // pointer refers to the member string and stays valid until the next setState replaces it.
  const char* getState() override {
    std::lock_guard<std::mutex> guard(lock);
    return state.c_str();
  }
  void setState(const char* s) override {
    std::lock_guard<std::mutex> guard(lock);
    state = s;
    ++sets;
  }
  std::mutex lock;
  // Starts as "online", which the first ascctl getState case expects.
  std::string state = "online";
  // Counts setState calls; only one case of the AscServer test sets a state, so it must end at 1.
  int sets = 0;
};

// Directories passed to the snapshot callback. It is locked because the callback runs on an ORB
// thread while the test thread later reads it.
struct SnapshotCalls {
  std::mutex lock;
  std::vector<std::string> directories;
};

// The callback registered with registerForegroundSnapshot. data is the SnapshotCalls pointer given
// at registration, and the returned status 0,0 is what ascctl prints as "0,0".
TefStatus recordSnapshot(const char* directory, void* data) {
  auto* calls = static_cast<SnapshotCalls*>(data);
  std::lock_guard<std::mutex> guard(calls->lock);
  calls->directories.push_back(directory);
  return TefStatus(0, 0);
}

TEST_F(AcrossProcesses, AscServerForwardsStateAndSnapshotsAndGoesAwayWithItsObject) {
  RecordingStateMgr mgr;
  SnapshotCalls calls;
  // The server is heap-allocated so it can be deleted partway through the test, which lets the
  // test check that its object is unbound afterwards.
  auto* server = new AscServer(&mgr);
  {
    ChildProcess ctl;
    EXPECT_EQ(ascctl(ctl, {"-n", "DvkTest", "snapshot", dir}), 0) << ctl.stderrText();
    // With no snapshot callback registered yet, the server answers status 1,1.
    EXPECT_EQ(ctl.stdoutText(), "1,1\n") << "no writer registered yet";
  }
  server->registerForegroundSnapshot(recordSnapshot, &calls);
  struct CtlCase {
    std::vector<std::string> args;
    std::string out;
  };
  // The cases run in order: the second getState sees "standby" only because the setState before it
  // was forwarded to mgr.
  const CtlCase cases[] = {
      {{"getState"}, "online\n"},
      {{"setState", "standby"}, ""},
      {{"getState"}, "standby\n"},
      {{"snapshot", dir}, "0,0\n"},
  };
  for (const CtlCase& tc : cases) {
    ChildProcess ctl;
    std::vector<std::string> args = {"-n", "DvkTest"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    EXPECT_EQ(ascctl(ctl, args), 0) << tc.args[0] << ": " << ctl.stderrText();
    EXPECT_EQ(ctl.stdoutText(), tc.out) << tc.args[0];
  }
  EXPECT_EQ(mgr.sets, 1);
  ASSERT_EQ(calls.directories.size(), 1u);
  EXPECT_EQ(calls.directories[0], dir);

  delete server;
  ChildProcess ctl;
  // After the server is deleted, ascctl exits 1 and its message names the binding path,
  // environment/name/AscIdl.
  EXPECT_EQ(ascctl(ctl, {"-n", "DvkTest", "getState"}), 1);
  // The object went with its server: the binding looked up is named.
  EXPECT_EQ(ctl.stderrText(),
            "ascctl: getState: dvktest/DvkTest/AscIdl is not bound: CORBA::OBJECT_NOT_EXIST (minor 0x00000000, "
            "completed NO)\n");
}

TEST_F(AcrossProcesses, UnreachableNamingServiceFailsTheCallInsteadOfHanging) {
  // A port with nothing listening on it. Pointing the naming service reference there has to
  // produce a TRANSIENT failure and exit code 1 within ascctl's 60 s wait.
  dvktest::ClosedPort closed;
  ASSERT_GT(closed.port(), 0);
  ChildProcess ctl;
  EXPECT_EQ(ascctl(ctl, {"-n", "DvkTest", "getState"},
                   {{"ORBInitRef", "NameService=corbaname::127.0.0.1:" + std::to_string(closed.port())}}),
            1);
  EXPECT_NE(ctl.stderrText().find("CORBA::TRANSIENT"), std::string::npos) << ctl.stderrText();
}

TEST_F(AcrossProcesses, PlatformThatCannotOpenItsEndpointFailsToInitialize) {
  // The listener keeps the port occupied, so an ORB told to use it as its endpoint cannot start.
  // No "--record" or "ready" is expected, because the agent must exit with 1 before it registers.
  dvktest::SilentListener taken;
  ASSERT_GT(taken.port(), 0);
  ChildProcess agent;
  ASSERT_TRUE(agent.start(dvktest::BinPath("ascagent"), {"-e", "dvktest", "-n", "NoEndpoint"},
                          {{"ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(taken.port())}}));
  ASSERT_TRUE(agent.wait(std::chrono::seconds(60)));
  EXPECT_EQ(agent.exitCode(), 1);
  EXPECT_NE(agent.stderrText().find("ascagent: cannot start the ORB"), std::string::npos) << agent.stderrText();
}

TEST_F(AcrossProcesses, ToolsRejectBadUsage) {
  struct UsageCase {
    std::string tool;
    std::vector<std::string> args;
  };
  // Each case is a usage error that must make the tool exit with code 2 and print "usage: <tool>"
  // on stderr. The last case gives a status that is not a pair of numbers.
  const UsageCase cases[] = {
      {"ascctl", {"-e", "dvktest", "getState"}},                      // no server
      {"ascctl", {"-e", "dvktest", "-n", "DvkTest", "setState"}},     // missing state
      {"ascctl", {"-e", "dvktest", "-n", "DvkTest", "reboot"}},       // unknown command
      {"ascagent", {"-n", "x"}},                                      // no environment
      {"ascagent", {"-e", "dvktest", "--status-of", "setState=oops"}},
  };
  for (const UsageCase& tc : cases) {
    ChildProcess p;
    ASSERT_TRUE(p.start(dvktest::BinPath(tc.tool), tc.args));
    ASSERT_TRUE(p.wait(std::chrono::seconds(60)));
    EXPECT_EQ(p.exitCode(), 2) << tc.tool << " " << tc.args.back();
    EXPECT_NE(p.stderrText().find("usage: " + tc.tool), std::string::npos) << p.stderrText();
  }
}

}  // namespace
