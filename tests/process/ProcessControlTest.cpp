// dorvek as an operator handles it: stopped by a signal or the state "down"
// (its names withdrawn, the calls it still holds answered), started where no
// naming service answers, its queue looked at and its message trace switched
// with ascctl.
#include <gtest/gtest.h>
#include <omniORB4/Naming.hh>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DorvekIdl.hh"
#include "Dorvek_TscIdl.hh"
#include "DsiServants.h"
#include "FrontCaller.h"
#include "FrontOpTable.h"
#include "NamingService.h"
#include "Process.h"
#include "VelmoORB.h"

using dvktest::BinPath;
using dvktest::ChildProcess;

namespace {

const char* const kEnvironment = "dvkctl";
const auto kDeadline = std::chrono::seconds(60);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    dvktest::InitPlatform(kEnvironment, "DvkCtlClient");
    ASSERT_NE(VelmoORB::inst, nullptr);
    dir_ = dvktest::MakeTempDir("dvkctl");
    ASSERT_TRUE(agent_.start(BinPath("ascagent"), {"-e", kEnvironment}));
    ASSERT_TRUE(agent_.waitForOutput("ready")) << agent_.stderrText();
  }
  void TearDown() override { dvktest::RemoveTree(dir_); }

  // dorvek as <kEnvironment>/<server>, once its dispatcher runs.
  void startDorvek(ChildProcess& dorvek, const std::string& server, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-e", kEnvironment, "-n", server};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(dorvek.start(BinPath("dorvek"), args, {{"KVO_ERROR_LOG", dir_ + "/" + server + ".errors"}}));
    ASSERT_TRUE(dorvek.waitForOutput("Dispatcher started", true, kDeadline)) << dorvek.stderrText();
  }

  static CosNaming::NamingContext_ptr namingRoot() {
    CORBA::Object_var obj = VelmoORB::inst->orb()->resolve_initial_references("NameService");
    return CosNaming::NamingContext::_narrow(obj);
  }
  static CosNaming::Name serverContextName(const std::string& server) {
    CosNaming::Name name;
    name.length(2);
    name[0].id = kEnvironment;
    name[0].kind = "";
    name[1].id = server.c_str();
    name[1].kind = "";
    return name;
  }

  // How many names are bound in <kEnvironment>/<server>; -1: no such context.
  static int boundNames(const std::string& server) { return dvktest::BoundNames(kEnvironment, server); }

  // Every front, DorvekIdl, DorvekBindingsIdl and AscIdl.
  static int namesOfAProcess() {
    std::set<std::string> fronts;
    for (const DvkFrontOp& op : DvkFrontOps()) fronts.insert(op.frontInterface);
    return static_cast<int>(fronts.size()) + 3;
  }

  // ascctl against <kEnvironment>/<server>: its exit code; its standard output in *out.
  static int ascctl(const std::string& server, const std::vector<std::string>& command, std::string* out = nullptr) {
    std::vector<std::string> args = {"-e", kEnvironment, "-n", server};
    args.insert(args.end(), command.begin(), command.end());
    ChildProcess p;
    if (!p.start(BinPath("ascctl"), args) || !p.wait(kDeadline)) return -1;
    if (out) *out = p.stdoutText() + p.stderrText();
    return p.exited() ? p.exitCode() : -1;
  }

  static Dorvek_TscIdl_ptr tscFront(const std::string& server) {
    CORBA::Object_var obj;
    VelmoORB::inst->resolveObject(obj.out(), server.c_str(), "Dorvek_TscIdl", 0);
    return Dorvek_TscIdl::_narrow(obj.in());
  }

  // Calls of the task scheduler front with priority 10, set apart by the tag's index.
  static KvoTimeValIdl timeOf(const KvoMessageTag& tag) {
    KvoTimeValIdl time;
    time.sec = tag.time;
    time.usec = 0;
    return time;
  }
  static void getDates(Dorvek_TscIdl_ptr front, KvoProcessIdl_ptr reply, CORBA::ULong index) {
    const KvoMessageTag tag = dvktest::CallerTag(index);
    front->getDates(reply, index, 10, tag, timeOf(tag), 1);
  }
  static void getTaskNames(Dorvek_TscIdl_ptr front, KvoProcessIdl_ptr reply, CORBA::ULong index) {
    const KvoMessageTag tag = dvktest::CallerTag(index);
    front->getTaskNames(reply, index, 10, tag, timeOf(tag));
  }

  // A reply object of the task scheduler front's answers, in this process.
  static DsiReplyObject* newReplyObject(const std::string& id, KvoProcessIdl_var& ref) {
    auto* reply = new DsiReplyObject(VelmoORB::inst->orb(), DvkFrontOpsOf("Dorvek_TscIdl"));  // the ORB keeps it
    ref = DsiActivateReply(reply, id);
    return reply;
  }

  // What `ascctl dump [text]` printed: its status line, then each list in order.
  struct Dump {
    std::string status;
    std::vector<std::string> names;
    std::map<std::string, int> lengths;
    std::vector<std::string> texts;  // of every list
    int waiting() { return lengths["ready"] + lengths["wait"]; }  // for their server, ready or retrying
  };
  static Dump dump(const std::string& server, bool withTexts = false) {
    std::string out;
    Dump d;
    if (ascctl(server, withTexts ? std::vector<std::string>{"dump", "text"} : std::vector<std::string>{"dump"},
               &out) != 0)
      return d;
    for (const std::string& line : linesOf(out)) {
      const size_t blank = line.find(' ');
      if (d.status.empty()) {
        d.status = line;
      } else if (line.rfind("  ", 0) == 0) {
        d.texts.push_back(line.substr(2));
      } else if (blank != std::string::npos) {
        d.names.push_back(line.substr(0, blank));
        d.lengths[d.names.back()] = std::stoi(line.substr(blank + 1));
      }
    }
    return d;
  }

  std::string dir_;
  ChildProcess agent_;
};

// SIGTERM and SIGINT end dorvek as the state "down" does: the level-0 trace,
// the queue stopped, every name withdrawn, exit code 0. The context of its
// server name goes too when dorvek created it and nothing else is bound there.
TEST_F(Control, StopSignalsTakeThePathOfTheStateDown) {
  enum Context { CREATED_BY_DORVEK, CREATED_BEFORE, ANOTHER_NAME_BOUND_THERE };
  const struct {
    const char* name;
    int signal;  // 0: the state "down" through ascctl
    const char* trace;
    Context context;
    int namesLeft;  // -1: the context withdrawn
  } cases[] = {
      {"SIGTERM", SIGTERM, "received SIGTERM -> exit...\n", CREATED_BY_DORVEK, -1},
      {"SIGINT, another name bound in its context", SIGINT, "received SIGINT -> exit...\n",
       ANOTHER_NAME_BOUND_THERE, 1},
      {"state down, its context made before it", 0, "received (\"down\") state -> exit...\n", CREATED_BEFORE, 0},
  };
  CosNaming::NamingContext_var root = namingRoot();
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = "Stop" + std::to_string(++run);
    if (c.context == CREATED_BEFORE) {
      CosNaming::NamingContext_var made = root->bind_new_context(serverContextName(server));
    }
    ChildProcess dorvek;
    startDorvek(dorvek, server);
    EXPECT_EQ(boundNames(server), namesOfAProcess());
    if (c.context == ANOTHER_NAME_BOUND_THERE) VelmoORB::inst->bindObject(server.c_str(), "Other", root.in());
    if (c.signal != 0)
      ASSERT_EQ(::kill(dorvek.pid(), c.signal), 0);
    else
      EXPECT_EQ(ascctl(server, {"setState", "down"}), 0);
    ASSERT_TRUE(dorvek.wait(kDeadline)) << "dorvek did not stop";
    EXPECT_TRUE(dorvek.exited()) << "ended by signal " << dorvek.termSignal();
    EXPECT_EQ(dorvek.exitCode(), 0);
    EXPECT_TRUE(contains(dorvek.stderrText(), "|0|dvkstatemgr.cpp:")) << dorvek.stderrText();
    EXPECT_TRUE(contains(dorvek.stderrText(), "|Process " + server + " " + c.trace)) << dorvek.stderrText();
    EXPECT_EQ(boundNames(server), c.namesLeft);
  }
}

// Calls waiting for a server that is down, no standby attached: SIGTERM ends
// dorvek with exit code 0 and no name left, and the caller gets every answer,
// each with the preset (1, 915).
TEST_F(Control, AStopAnswersTheCallsWaitingForADownServerWithThePreset) {
  const std::string server = "StopWaiting";
  const CORBA::ULong calls = 50;
  ChildProcess dorvek;
  startDorvek(dorvek, server);
  KvoProcessIdl_var replyRef;
  DsiReplyObject* reply = newReplyObject("stop-waiting-reply", replyRef);
  Dorvek_TscIdl_var front = tscFront(server);
  ASSERT_FALSE(CORBA::is_nil(front.in()));
  for (CORBA::ULong i = 1; i <= calls; ++i) getDates(front.in(), replyRef.in(), i);
  // Nothing runs the task scheduler: every call waits for it.
  ASSERT_TRUE(eventually([&] { return dump(server).waiting() == static_cast<int>(calls); }));

  ASSERT_EQ(::kill(dorvek.pid(), SIGTERM), 0);
  ASSERT_TRUE(dorvek.wait(kDeadline)) << "dorvek did not stop";
  EXPECT_TRUE(dorvek.exited());
  EXPECT_EQ(dorvek.exitCode(), 0);
  EXPECT_EQ(boundNames(server), -1) << "names left in the naming service";

  // They left before dorvek ended; the deadline only bounds a lost answer.
  const std::vector<DsiCall> answers = reply->waitFor("getDatesReply", calls, 30);
  EXPECT_EQ(answers.size(), calls) << "calls left unanswered at the stop";
  std::set<CORBA::ULong> answered;
  for (const DsiCall& answer : answers) {
    const KvoMessageTag* tag = nullptr;
    const KvoStatusIdl* status = nullptr;
    ASSERT_TRUE(answer.arguments[0] >>= tag);
    ASSERT_TRUE(answer.arguments[1] >>= status);
    answered.insert(tag->index);
    EXPECT_EQ(status->major, 1);
    EXPECT_EQ(status->minor, 915);
  }
  EXPECT_EQ(answered.size(), answers.size()) << "a call answered twice";
}

// No naming service where ORBInitRef says (nothing there, a server that
// never answers, an object that is no naming service), or none set at all:
// dorvek ends with exit code 255, the tools with 1, each after two lines that
// say so, name the ORBInitRef in force and what to do. dorvek first writes
// what an agent it cannot reach costs: the "ORB" entry with the ORB's
// exception alone (the explanation is the two lines'), after "Init", and the
// fatal trace.
TEST_F(Control, AnUnreachableNamingServiceIsSaidInTwoLines) {
  const std::string noConfig = dir_ + "/omniORB.cfg";
  std::ofstream(noConfig) << "# nothing set\n";
  dvktest::ClosedPort refusing;  // held: no test beside can take it meanwhile
  ASSERT_GT(refusing.port(), 0);
  const std::string closed = "NameService=corbaname::127.0.0.1:" + std::to_string(refusing.port());
  dvktest::SilentListener silent;  // takes the connection, never answers
  ASSERT_GT(silent.port(), 0);
  const std::string mute = "NameService=corbaname::127.0.0.1:" + std::to_string(silent.port());
  const std::string notNaming =
      "NameService=corbaloc::127.0.0.1:" + std::to_string(dvktest::SharedNaming().port()) + "/NoNamingService";
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int code;
  } programs[] = {
      {"dorvek", BinPath("dorvek"), {"-e", kEnvironment}, 255},
      {"ascctl", BinPath("ascctl"), {"-e", kEnvironment, "-n", "Dorvek", "getState"}, 1},
      {"dvkclient", BinPath("dvkclient"), {"-e", kEnvironment}, 1},
  };
  const struct {
    const char* name;
    std::string initRef;
    std::string says;
    const char* failure;  // what dorvek's "ORB" entry carries
  } settings[] = {
      {"a closed port", closed,
       "the naming service of ORBInitRef \"" + closed + "\" cannot be reached: CORBA::TRANSIENT",
       "CORBA::TRANSIENT (minor "},
      {"a server that never answers", mute,
       "the naming service of ORBInitRef \"" + mute + "\" cannot be reached: CORBA::TIMEOUT", "CORBA::TIMEOUT (minor "},
      {"an object that is no naming service", notNaming,
       "the naming service of ORBInitRef \"" + notNaming + "\" cannot be reached: it is not a naming service",
       "Non corba exception\n"},
      {"ORBInitRef unset", dvktest::kUnset,
       "no naming service: ORBInitRef is not set (nor InitRef in " + noConfig + ")", "CORBA::NO_RESOURCES (minor "},
  };
  int run = 0;
  for (const auto& p : programs) {
    for (const auto& s : settings) {
      SCOPED_TRACE(std::string(p.name) + ", " + s.name);
      const std::string errors = dir_ + "/errors" + std::to_string(++run);
      const std::string traces = dir_ + "/traces" + std::to_string(run);
      ChildProcess child;
      ASSERT_TRUE(child.start(p.program, p.args,
                              {{"ORBInitRef", s.initRef},
                               {"OMNIORB_CONFIG", noConfig},
                               {"KVO_ERROR_LOG", errors},
                               {"KVO_TRACE_FILE", traces}}));
      ASSERT_TRUE(child.wait(kDeadline));
      EXPECT_TRUE(child.exited());
      EXPECT_EQ(child.exitCode(), p.code);
      const std::vector<std::string> lines = linesOf(child.stderrText());
      ASSERT_EQ(lines.size(), 2u) << child.stderrText();
      EXPECT_EQ(lines[0].rfind(std::string(p.name) + ": " + s.says, 0), 0u) << lines[0];
      EXPECT_TRUE(contains(lines[1], "set ORBInitRef=NameService=corbaname::<host>:<port>")) << lines[1];
      EXPECT_EQ(child.stdoutText(), "");
      if (p.code != 255) continue;  // the rest is dorvek's
      const std::string log = dvktest::ReadFile(errors);
      const std::vector<std::string> entries = linesOf(log);
      ASSERT_EQ(entries.size(), 2u) << log;
      EXPECT_TRUE(contains(entries[0], "|Dvk|WARNING|Init|")) << entries[0];
      EXPECT_TRUE(contains(entries[1], "|Dvk|WARNING|ORB|")) << entries[1];
      EXPECT_TRUE(contains(log, std::string(": ") + s.failure)) << entries[1];
      EXPECT_FALSE(contains(entries[1], "naming service")) << entries[1];
      const std::vector<std::string> traced = linesOf(dvktest::ReadFile(traces));
      EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& line) {
        return line.rfind("9|0|dorvek.cpp:", 0) == 0 && contains(line, "|FATAL: fail to synchronize");
      })) << dvktest::ReadFile(traces);
    }
  }
}

// ascctl shows dorvek's lists (with a text per message when asked), and
// switches the level-8 trace of dispatched messages on for one operation, off
// again, and on for every module.
TEST_F(Control, AscctlDumpsTheQueueAndSwitchesTheMessageTrace) {
  const std::string server = "Operator";
  ChildProcess dorvek;
  startDorvek(dorvek, server, {"-l", "8"});
  KvoProcessIdl_var replyRef;
  DsiReplyObject* reply = newReplyObject("operator-reply", replyRef);
  Dorvek_TscIdl_var front = tscFront(server);
  ASSERT_FALSE(CORBA::is_nil(front.in()));
  for (CORBA::ULong i = 1; i <= 3; ++i) getDates(front.in(), replyRef.in(), i);
  ASSERT_TRUE(eventually([&] { return dump(server).waiting() == 3; }));

  Dump shown = dump(server, true);
  EXPECT_EQ(shown.status, "0,0");
  EXPECT_EQ(shown.names,
            (std::vector<std::string>{"ready", "wait", "sending", "held", "copies", "answers", "peer", "backlog",
                                      "stale"}));
  EXPECT_EQ(shown.waiting(), 3);
  for (const char* other : {"sending", "held", "copies", "answers", "peer", "backlog", "stale"})
    EXPECT_EQ(shown.lengths[other], 0) << other;
  ASSERT_EQ(shown.texts.size(), 3u);
  for (CORBA::ULong i = 1; i <= 3; ++i) {
    const std::string text = "Tsc.getDates tag=client-env/client/4242/" + std::to_string(1700000000 + i) + "/" +
                             std::to_string(i) + " priority=10";
    EXPECT_EQ(std::count(shown.texts.begin(), shown.texts.end(), text), 1) << text;
  }
  EXPECT_TRUE(dump(server).texts.empty()) << "texts without asking";
  EXPECT_EQ(ascctl(server, {"dump", "texts"}), 2);
  EXPECT_EQ(ascctl(server, {"printMsgOn", "Tsc", "Lst"}), 2);
  std::string out;
  EXPECT_EQ(ascctl("NoSuchServer", {"dump"}, &out), 1);
  EXPECT_EQ(out, std::string("ascctl: dump: ") + kEnvironment +
                     "/NoSuchServer/DorvekIdl is not bound: CORBA::OBJECT_NOT_EXIST (minor 0x00000000, completed NO)\n");

  // A module that no front of the process has is said, and switched all the
  // same (the next printMsgOn replaces it); a module it has is not.
  for (const char* what : {"Xyz", "Xyz.getDates"}) {
    ASSERT_EQ(ascctl(server, {"printMsgOn", what}, &out), 0) << what;
    EXPECT_EQ(out, std::string("ascctl: printMsgOn: no front of Operator has the module \"Xyz\" (") + kEnvironment +
                       "/Operator/Dorvek_XyzIdl is not bound): no message of it will be traced\n");
  }

  // On for getDates alone: once a getDates is traced, no getTaskNames ever was.
  ASSERT_EQ(ascctl(server, {"printMsgOn", "Tsc.getDates"}, &out), 0);
  EXPECT_EQ(out, "");
  ChildProcess tsc;
  ASSERT_TRUE(tsc.start(BinPath("tscserver"), {"-e", kEnvironment}));
  ASSERT_TRUE(tsc.waitForOutput("ready"));
  auto traced = [&](const char* operation, CORBA::ULong index) {
    return contains(dorvek.stderrText(), std::string("|Dispatch Tsc.") + operation + " tag=client-env/client/4242/" +
                                             std::to_string(1700000000 + index) + "/" + std::to_string(index) +
                                             " ");
  };
  CORBA::ULong index = 100;
  std::size_t datesAnswered = 3;  // the three that waited go once the server is up
  std::size_t namesAnswered = 0;
  ASSERT_TRUE(eventually([&] {
    getTaskNames(front.in(), replyRef.in(), ++index);
    ++namesAnswered;
    getDates(front.in(), replyRef.in(), ++index);
    ++datesAnswered;
    return reply->waitFor("getDatesReply", datesAnswered, 60).size() >= datesAnswered && traced("getDates", index);
  }));
  EXPECT_FALSE(contains(dorvek.stderrText(), "|Dispatch Tsc.getTaskNames ")) << "a getTaskNames was traced";

  // Off: sooner or later a call goes untraced.
  ASSERT_EQ(ascctl(server, {"printMsgOff"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(eventually([&] {
    getDates(front.in(), replyRef.in(), ++index);
    ++datesAnswered;
    return reply->waitFor("getDatesReply", datesAnswered, 60).size() >= datesAnswered && !traced("getDates", index);
  }));

  // On with nothing named: every module, so a getTaskNames is traced too.
  ASSERT_EQ(ascctl(server, {"printMsgOn"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(eventually([&] {
    getTaskNames(front.in(), replyRef.in(), ++index);
    ++namesAnswered;
    return reply->waitFor("getTaskNamesReply", namesAnswered, 60).size() >= namesAnswered &&
           traced("getTaskNames", index);
  }));
  dorvek.terminate();
  tsc.terminate();
}

}  // namespace
