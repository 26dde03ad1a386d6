// The dorvek process as a whole: started as a subprocess beside a private
// naming service and the stand-in application-state agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "NamingService.h"
#include "Process.h"

using dvktest::BinPath;
using dvktest::ChildProcess;
using dvktest::Env;
using dvktest::ReadFile;

namespace {

// Bounds each wait on a child process and each polling loop, so a run that outlasts it fails its
// assertion instead of hanging the suite.
const auto kDeadline = std::chrono::seconds(60);

// An empty part always matches, since find of an empty string returns 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls until the condition holds; false at the (generous) deadline.
bool eventually(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  // The condition is evaluated before the clock, so it runs at least once even past the deadline,
  // and a condition already true returns without sleeping; the 20 ms pause keeps the poll from
  // spinning on child output or files.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// "<severity>|<name>" of each error-log entry, in order.
std::vector<std::string> errorEntries(const std::string& log) {
  std::vector<std::string> entries;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Takes the capital-letter severity and the letters-only entry name right after "|Dvk|"; a
    // line holding "|Dvk|WARNING|Init|" yields "WARNING|Init". Lines without that shape add
    // nothing, and only the first match of a line counts.
    if (std::regex_search(line, m, std::regex("\\|Dvk\\|([A-Z]+)\\|([A-Za-z]+)\\|"))) entries.push_back(m[1].str() + "|" + m[2].str());
  }
  return entries;
}

// The exact help text dorvek prints, with the program path as it was started; standard error is
// compared to it byte for byte, so any change to dorvek's usage text must be mirrored here.
std::string usage(const std::string& program) {
  return "Usage:  " + program +
         " [-e environment] [-n server] [-i snapshot]  [-m trace_module] [-l trace_level] [-g number] [-T]\n\n"
         "\t  -e  environment name of the logical environment\n"
         "\t  -n  server name of the server\n"
         "\t  -i  path of the snapshot file\n"
         "\t  -g  waitqueue garbage collecting frequency in seconds (default 3600 - 1 hour)\n"
         "\t  -T  indicates test mode (standby dorvek does not request synchronisation)\n"
         "\t  -m  Velmorin trace module (0-31)\n"
         "\t  -l  trace level (with module) (0-31)\n";
}

TEST(CommandLine, RejectedCommandLinesEndTheProcess) {
  const std::string dorvek = BinPath("dorvek");
  // Out-of-range trace numbers end with exit code 1 and no usage text, unlike option errors, which
  // end with 255 and the usage.
  const std::string levelText = dorvek + ": traces level should be between 0 and 31...\n";
  const std::string moduleText = dorvek + ": traces module should be between 0 and 31...\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int code;
    std::string err;
  } cases[] = {
      {"-h", {"-h"}, {}, 255, usage(dorvek)},
      {"-h after a valid option", {"-e", "X", "-h"}, {}, 255, usage(dorvek)},
      // A rejected option is named on the line before the usage text.
      {"unknown option", {"-x"}, {}, 255, dorvek + ": unknown option -x\n" + usage(dorvek)},
      {"unknown option in a group", {"-Tx"}, {}, 255, dorvek + ": unknown option -x\n" + usage(dorvek)},
      {"missing argument", {"-n"}, {}, 255, dorvek + ": option -n requires an argument\n" + usage(dorvek)},
      {"level 32", {"-l", "32"}, {}, 1, levelText},
      {"module -1", {"-m", "-1"}, {}, 1, moduleText},
      {"module beyond the int range", {"-m", "99999999999"}, {}, 1, moduleText},
      {"a bad trace number ends before a later -h", {"-m", "40", "-h"}, {}, 1, moduleText},
      {"-h ends before a later bad trace number", {"-h", "-l", "40"}, {}, 255, usage(dorvek)},
      // The facade cannot start an ORB on this endpoint: the process says nothing.
      {"failed platform initialisation", {}, {{"ORBendPoint", "giop:tcp:256.0.0.1:0"}, {"ORBtraceLevel", "0"}}, 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p;
    ASSERT_TRUE(p.start(dorvek, c.args, c.env));
    ASSERT_TRUE(p.wait(kDeadline));
    EXPECT_TRUE(p.exited());
    EXPECT_EQ(p.exitCode(), c.code);
    // Standard error is compared whole, so an extra diagnostic line or a missing newline fails the
    // case.
    EXPECT_EQ(p.stderrText(), c.err);
    EXPECT_EQ(p.stdoutText(), "");
  }
}

class Dorvek : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform is initialised in the test process too, so BoundNames can query the naming
    // service after dorvek ends.
    dvktest::InitPlatform("dvkproc", "DvkProcTest");  // to look at the names a process left
    ASSERT_TRUE(dvktest::SharedNaming().running());
    dir_ = dvktest::MakeTempDir("dvkproc");
  }
  void TearDown() override { dvktest::RemoveTree(dir_); }

  // A fresh environment, so that no two runs share names.
  std::string newEnvironment() {
    // getpid keeps test binaries apart and runs_ keeps the calls of one fixture object apart; with
    // pid 4242 the third call gives "proc4242_3".
    return "proc" + std::to_string(::getpid()) + "_" + std::to_string(++runs_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The agent stand-in of the environment, recording the calls it receives.
  void startAgent(ChildProcess& agent, const std::string& environment, const std::string& record,
                  const std::vector<std::string>& extra = {}) {
    // "--record" names the file that the tests read back and compare whole with the calls they
    // expect, e.g. "synchroniseStandby\n".
    std::vector<std::string> args = {"-e", environment, "--record", record};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(agent.start(BinPath("ascagent"), args));
    // Waiting for "ready" puts the agent before dorvek; StartupFailures shows dorvek ends with 255
    // when no agent is bound.
    ASSERT_TRUE(agent.waitForOutput("ready")) << agent.stderrText();
  }

  // Runs ascctl against a dorvek of the environment; returns its exit code, fills its output.
  int ascctl(const std::string& environment, const std::string& server, const std::vector<std::string>& command,
             std::string* out = nullptr) {
    std::vector<std::string> args = {"-e", environment, "-n", server};
    args.insert(args.end(), command.begin(), command.end());
    ChildProcess p;
    // -1 stands for a child that could not start, outlasted the deadline or ended by a signal, so
    // it never equals an expected exit code.
    if (!p.start(BinPath("ascctl"), args) || !p.wait(kDeadline)) return -1;
    // Only standard output is kept, so callers compare bare status lines such as "0,0\n".
    if (out) *out = p.stdoutText();
    return p.exited() ? p.exitCode() : -1;
  }

  // Sets the state "down" and waits for the process to end by itself.
  void bringDown(ChildProcess& dorvek, const std::string& environment, const std::string& server = "Dorvek") {
    // Exit code 0 only says ascctl delivered the command; the waits below check that dorvek really
    // ended by itself, with code 0.
    EXPECT_EQ(ascctl(environment, server, {"setState", "down"}), 0);
    ASSERT_TRUE(dorvek.wait(kDeadline)) << "dorvek did not end on the state down";
    EXPECT_TRUE(dorvek.exited());
    EXPECT_EQ(dorvek.exitCode(), 0);
    // The exact trace with the server name tells the state "down" apart from a stop by signal,
    // whose trace names the signal instead.
    EXPECT_TRUE(contains(dorvek.stderrText(), "|Process " + server + " received (\"down\") state -> exit...\n"));
  }

  std::string dir_;
  int runs_ = 0;
};

// Each case starts an agent and dorvek in a fresh environment, waits for the start line, the
// agent's exact record and, where expected, the dispatcher, then brings dorvek down and checks the
// environment state it traced and an error log of one entry.
TEST_F(Dorvek, OnlineStandbyTrainingAndTestMode) {
  const std::string snapshot = path("snap");
  // Recorded when an online dorvek outside test mode reports ready; test mode records nothing, and
  // a standby records synchroniseStandby instead.
  const std::string ready = "setState AscManager dorvekIsReady\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> agentArgs;
    int state;
    const char* start;
    std::string agentCalls;
    bool dispatcher;
  } cases[] = {
      {"online", {}, {}, {}, 2, "Dorvek Online", ready, true},
      {"online in test mode", {"-T"}, {}, {}, 5, "Dorvek Online", "", true},
      {"standby", {"-i", snapshot}, {}, {}, 6, "Dorvek Standby", "synchroniseStandby\n", false},
      {"standby in test mode", {"-i", snapshot, "-T"}, {}, {}, 5, "Dorvek Standby", "synchroniseStandby\n", false},
      {"snapshot path in training mode", {"-i", snapshot}, {{"KVO_TRAINING_MODE", "1"}}, {}, 2, "Dorvek Online",
       ready, true},
      {"no entry for the environment", {}, {{"KVO_ASC_HOSTS", "h1,h2"}, {"KVO_ASC_ENVS", "other,OTHER"}}, {}, 2,
       "Dorvek Online", ready, true},
      {"the agent answers a failure status", {}, {}, {"--status-of", "setState=1,9"}, 2, "Dorvek Online", ready,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string environment = newEnvironment();
    const std::string record = path(environment + ".calls");
    const std::string errors = path(environment + ".errors");
    ChildProcess agent;
    startAgent(agent, environment, record, c.agentArgs);

    std::vector<std::string> args = {"-e", environment, "-l", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = c.env;
    // Each case gets its own error-log file, so its entries are read alone.
    env.push_back({"KVO_ERROR_LOG", errors});
    ChildProcess dorvek;
    ASSERT_TRUE(dorvek.start(BinPath("dorvek"), args, env));
    // Up once the agent got its call and, online, the dispatcher runs.
    ASSERT_TRUE(eventually([&] {
      std::string err = dorvek.stderrText();
      // The loop also ends as soon as dorvek stops running, so an early exit fails at the
      // running() assertion with its standard error, without waiting out the deadline.
      return !dorvek.running() || (contains(err, c.start) && ReadFile(record) == c.agentCalls &&
                                   (!c.dispatcher || contains(err, "Dispatcher started")));
    }));
    ASSERT_TRUE(dorvek.running()) << dorvek.stderrText();
    bringDown(dorvek, environment);

    std::string err = dorvek.stderrText();
    EXPECT_TRUE(contains(err, "|Environment state is " + std::to_string(c.state) + "\n")) << err;
    EXPECT_TRUE(contains(err, "|" + std::string(c.start) + "\n")) << err;
    // A standby must not start its dispatcher; only the online cases may print that line.
    EXPECT_EQ(contains(err, "Dispatcher started"), c.dispatcher) << err;
    EXPECT_EQ(ReadFile(record), c.agentCalls);
    // Even a good start writes one WARNING|Init entry; any further entry fails the case, including
    // when the agent answers setState with a failure status.
    EXPECT_EQ(errorEntries(ReadFile(errors)), std::vector<std::string>{"WARNING|Init"});
  }
}

// The operator brings a standby online with ascctl: it starts its dispatcher.
TEST_F(Dorvek, AStandbyIsBroughtOnlineByFailOverOrSwitchOver) {
  // Both commands must give status "0,0", a trace naming the command, then the dispatcher.
  for (const char* command : {"failOver", "switchOver"}) {
    SCOPED_TRACE(command);
    const std::string environment = newEnvironment();
    ChildProcess agent;
    startAgent(agent, environment, path(environment + ".calls"), {});
    ChildProcess dorvek;
    // A snapshot path with -i makes dorvek a standby; path("snap") is never created beforehand.
    ASSERT_TRUE(dorvek.start(BinPath("dorvek"), {"-e", environment, "-i", path("snap")}));
    ASSERT_TRUE(dorvek.waitForOutput("|Dorvek Standby\n", true, kDeadline)) << dorvek.stderrText();
    EXPECT_FALSE(contains(dorvek.stderrText(), "Dispatcher started"));
    std::string status;
    EXPECT_EQ(ascctl(environment, "Dorvek", {command}, &status), 0);
    EXPECT_EQ(status, "0,0\n");
    EXPECT_TRUE(dorvek.waitForOutput(std::string("Dorvek_") + command + ": this instance goes online", true,
                                     kDeadline));
    EXPECT_TRUE(dorvek.waitForOutput("Dispatcher started", true, kDeadline));
    bringDown(dorvek, environment);
    // A setting, not an event: not at the default level 0.
    EXPECT_FALSE(contains(dorvek.stderrText(), "Calls to one server address")) << dorvek.stderrText();
  }
  // An extra argument makes ascctl end with 2 even in an environment where nothing runs, not with
  // the 1 of an unbound server.
  EXPECT_EQ(ascctl("nowhere", "Dorvek", {"failOver", "extra"}), 2);
}

TEST_F(Dorvek, SnapshotsUserLibrariesAndTimeout) {
  const std::string environment = newEnvironment();
  ChildProcess agent;
  startAgent(agent, environment, path("agent.calls"));
  ChildProcess dorvek;
  // The library directory and the ORB timeout come from the environment; the end of the test
  // checks the library's init line and the trace "CORBA timeout set to 30 s.".
  ASSERT_TRUE(dorvek.start(BinPath("dorvek"), {"-e", environment, "-n", "Dvk2", "-l", "1", "-l", "4"},
                           {{"KVO_DVKR_LIBPATH", DVKR_FIXTURE_DIR}, {"KVO_DVKR_ORBTIMEOUT_IN_SECONDS", "30"}}));
  ASSERT_TRUE(dorvek.waitForOutput("Dispatcher started", true, kDeadline)) << dorvek.stderrText();

  // Two snapshots: the second replaces the first.
  const std::string snapDir = path("snapshots");
  // mkdir must succeed, so the directory is new; the snapshot is written inside it as the file
  // "dorVek".
  ASSERT_EQ(mkdir(snapDir.c_str(), 0755), 0);
  std::string status;
  EXPECT_EQ(ascctl(environment, "Dvk2", {"snapshot", snapDir}, &status), 0);
  EXPECT_EQ(status, "0,0\n");
  std::string first = ReadFile(snapDir + "/dorVek");
  // Two numbers, the second with exactly six fractional digits; the values themselves are not
  // checked, only that two writes differ.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9]+ [0-9]+\\.[0-9]{6}"))) << first;
  EXPECT_EQ(ascctl(environment, "Dvk2", {"snapshot", snapDir}, &status), 0);
  std::string second = ReadFile(snapDir + "/dorVek");
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9]+ [0-9]+\\.[0-9]{6}"))) << second;
  EXPECT_NE(first, second) << "the time moved on";

  // A directory that does not exist: the error goes back, the process goes on.
  const std::string missing = path("absent");
  // Exit code 0 with status "1,1": ascctl delivered the command, and the failure comes back in the
  // status dorvek returned while it keeps running.
  EXPECT_EQ(ascctl(environment, "Dvk2", {"snapshot", missing}, &status), 0);
  EXPECT_EQ(status, "1,1\n");
  EXPECT_TRUE(dorvek.waitForOutput("Dorvek fail to open snapshot file '" + missing + "' !!\n", true, kDeadline));
  bringDown(dorvek, environment, "Dvk2");

  std::string err = dorvek.stderrText();
  EXPECT_TRUE(contains(err, "|writeForegroundSnapshot to " + snapDir + "\n")) << err;
  EXPECT_TRUE(contains(err, "|dorVek CORBA timeout set to 30 s.\n")) << err;
  // The match must begin right after a newline, so the setting has to be a trace line of its own;
  // the number of connections is left open.
  const std::regex connections("\n9\\|4\\|[^|]*\\|Calls to one server address: up to [0-9]+ connections");
  EXPECT_TRUE(std::regex_search(err, connections)) << err;
  EXPECT_TRUE(contains(err, "my.lib_Init called\n")) << err;
  EXPECT_TRUE(contains(err, std::string("|Library ") + DVKR_FIXTURE_DIR + "/my.lib.dll loaded and initialized.\n"))
      << err;
  // Only my.lib is loaded from the fixture directory; an ABC_Init line would mean another
  // library's init ran.
  EXPECT_FALSE(contains(err, "ABC_Init called")) << err;
  // The library's own module was registered and created with the built-in ones.
  EXPECT_TRUE(contains(err, "UserModule created for UserModule\n")) << err;
}

// Each fatal start-up failure: exit code 255, the error-log entries and
// traces of its case, and the lines on standard error that name its cause. A
// failure after the names were bound (the agent's) withdraws them first: no
// name and no context of the process is left.
TEST_F(Dorvek, StartupFailures) {
  enum Agent { NONE, RUNNING, KILLED };  // KILLED: its binding is left behind
  // Shared by several cases: the fatal trace, and the lines that tell where the agent went wrong
  // and how to start it.
  const std::string fatal = "|FATAL: fail to synchronize\n";
  const std::string mustRun = "dorvek: the agent must run before dorvek starts (the stand-in: ascagent -e <env>)\n";
  const std::string notBound = "dorvek: no application-state agent: <env>/AscManager/AscAgentIdl is not bound\n";
  const struct {
    const char* name;
    Agent agent;
    std::vector<std::string> agentArgs;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> errorEntries;
    std::vector<std::string> stderrParts;  // what must be on standard error ("<env>": the environment)
    std::string logPart;                   // what the last error-log entry must hold
  } cases[] = {
      {"the manager reports an error", NONE, {}, {}, {{"KVO_ASC_MANAGER_STATUS", "1,5"}},
       {"WARNING|Init", "ERROR|NoManager"}, {}, ""},
      {"no hosts", RUNNING, {}, {}, {{"KVO_ASC_HOSTS", ""}}, {"WARNING|Init"},
       {"Cannot get hosts !!  status=0,0 nbHosts=0\n"}, ""},
      {"no agent, online", NONE, {}, {}, {}, {"WARNING|Init", "WARNING|ORB"}, {fatal, notBound + mustRun},
       "OBJECT_NOT_EXIST"},
      {"no agent, standby", NONE, {}, {"-i", "/snap"}, {}, {"WARNING|Init", "WARNING|ORB"},
       {fatal, notBound + mustRun}, "OBJECT_NOT_EXIST"},
      {"an agent killed, its binding left", KILLED, {}, {}, {}, {"WARNING|Init", "WARNING|ORB"},
       {fatal,
        "dorvek: the application-state agent bound as <env>/AscManager/AscAgentIdl cannot be reached: "
        "CORBA::TRANSIENT (",
        mustRun},
       "TRANSIENT"},
      {"the agent fails setState", RUNNING, {"--fail", "setState"}, {}, {}, {"WARNING|Init", "WARNING|ORB"},
       {fatal}, "INTERNAL"},
      {"the agent fails synchroniseStandby", RUNNING, {"--fail", "synchroniseStandby"}, {"-i", "/snap"}, {},
       {"WARNING|Init", "WARNING|ORB"}, {fatal}, "INTERNAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string environment = newEnvironment();
    const std::string errors = path(environment + ".errors");
    ChildProcess agent;
    // KILLED starts the agent too, then SIGKILL leaves it no chance to withdraw its binding, so
    // dorvek finds a name whose object cannot be reached.
    if (c.agent != NONE) startAgent(agent, environment, path(environment + ".calls"), c.agentArgs);
    if (c.agent == KILLED) {
      ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
      ASSERT_TRUE(agent.wait(kDeadline));
    }
    std::vector<std::string> args = {"-e", environment};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = c.env;
    env.push_back({"KVO_ERROR_LOG", errors});
    ChildProcess dorvek;
    ASSERT_TRUE(dorvek.start(BinPath("dorvek"), args, env));
    ASSERT_TRUE(dorvek.wait(kDeadline));
    EXPECT_TRUE(dorvek.exited());
    EXPECT_EQ(dorvek.exitCode(), 255);
    const std::string err = dorvek.stderrText();
    bool hosts = false;
    for (std::string part : c.stderrParts) {
      // Every "<env>" is replaced, as a part may hold several; notBound becomes "dorvek: no
      // application-state agent: proc4242_5/AscManager/AscAgentIdl is not bound\n".
      for (size_t at; (at = part.find("<env>")) != std::string::npos;) part.replace(at, 5, environment);
      EXPECT_TRUE(contains(err, part)) << part << " missing from:\n" << err;
      hosts = hosts || contains(part, "Cannot get hosts");
    }
    // "Cannot get hosts" must appear exactly in the cases that list it, so no other failure may
    // print it.
    EXPECT_EQ(contains(err, "Cannot get hosts"), hosts) << err;
    // A failure the agent itself reports is in the entry, not explained again.
    if (c.logPart == "INTERNAL") {
      // When the agent itself fails a call, dorvek adds no "dorvek: " explanation of its own on
      // standard error.
      EXPECT_FALSE(contains(err, "dorvek: ")) << err;
    }
    std::string log = ReadFile(errors);
    EXPECT_EQ(errorEntries(log), c.errorEntries) << log;
    // logPart is searched from the last "|Dvk|" onward, so it must be in the last entry; an empty
    // logPart always matches.
    EXPECT_TRUE(contains(log.substr(log.rfind("|Dvk|")), c.logPart)) << log;
    // -1 means the context itself is gone, not only the names bound in it.
    EXPECT_EQ(dvktest::BoundNames(environment, "Dorvek"), -1) << "names left by a failed start";
  }
}

TEST(Demo, RunsEndToEnd) {
  // DVK_SOURCE_DIR replaces the compiled-in source directory only when it is set and not empty.
  const char* source = std::getenv("DVK_SOURCE_DIR");
  if (source == nullptr || *source == '\0') source = DVK_PROCESS_SOURCE_DIR;
  ChildProcess demo;
  // The demo brings its own naming service; it reuses this build.
  ASSERT_TRUE(demo.start(std::string(source) + "/scripts/demo", {},
                         {{"DVK_DEMO_BUILD", BinPath("..")},
                          {"DVK_DEMO_ENV", "demo" + std::to_string(::getpid())},
                          {"ORBInitRef", dvktest::kUnset}}));
  // A bound of its own, four times kDeadline, covers the whole script; on a timeout its output so
  // far is shown.
  ASSERT_TRUE(demo.wait(std::chrono::seconds(240))) << demo.stdoutText();
  std::string out = demo.stdoutText();
  EXPECT_EQ(demo.exitCode(), 0) << out << demo.stderrText();
  // The demo's own reply line: index 1, status "0,0" and three task names in this order.
  EXPECT_TRUE(contains(out, "getTaskNamesReply index=1 status=0,0 values: 3, [\"backup\",\"purge\",\"report\"]"))
      << out;
  EXPECT_TRUE(contains(out, "all 6 answers received")) << out;
  // Like the snapshot check above, only the form of the value is matched, not the numbers.
  EXPECT_TRUE(std::regex_search(out, std::regex("dorVek holds \"[0-9]+ [0-9]+\\.[0-9]{6}\""))) << out;
  EXPECT_TRUE(contains(out, "dorvek exited with code 0")) << out;
}

}  // namespace
