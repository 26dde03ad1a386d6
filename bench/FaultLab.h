#pragma once
// What every fault scenario stands on: the run's options and summary, the lab
// (naming service, agent, this process's ORB: the whole run), a stage (one
// measurement's servers, callers and dorvek, stopped by process id when it
// ends), the callers of this process and what a caller at a steady rate saw.
#include <sys/types.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchProcess.h"
#include "DorvekIdl.hh"
#include "Dorvek_LstServerIdl.hh"
#include "Dorvek_TscIdl.hh"
#include "FaultServants.h"

namespace dvkfaults {

using dvkbench::Child;
using dvkbench::Env;
using dvkbench::Failure;
using dvkbench::Progress;

struct Options {
  std::set<int> only;
  bool quick = false;
  double seconds = 10;
  double grace = 5;
  long drops = 500000;
  long memory = 100000;
  int refusedWait = 60;
  std::string environment = "dvkfaults";
  bool keepWork = false;
  bool control = false;  // every party healthy: the bounds hold unless the run itself is at fault
  Env dorvekEnv;
  std::string dorvek;  // the program measured; empty: the one beside this program
  long maxMinutes = 30;
  bool runs(int scenario) const { return only.empty() || only.count(scenario); }
};

double msBetween(Clock::time_point a, Clock::time_point b);
// With `decimals` decimals; "never" for infinity.
std::string number(double v, int decimals = 0);
const double kNever = std::numeric_limits<double>::infinity();
// A full and a quick run's figure.
inline double scaled(const Options& o, double full, double quick) { return o.quick ? quick : full; }

// The summary: one row per measured figure, printed at once and in the table
// at the end; a control run's rows say so.
void SetControlRun(bool control);
void report(const std::string& scenario, const std::string& measure, const std::string& figure,
            const std::string& bound, bool pass);
// Prints the table; true when every row met its bound.
bool PrintSummary(const Options& o);

KvoMessageTag makeTag(CORBA::ULong index);
inline KvoTimeValIdl timeOf(const KvoMessageTag& tag) { return KvoTimeValIdl{tag.time, 0}; }

// The largest message of the refused call's path (this process and dorvek), bytes.
extern const char* const kBigMessages;
// Every call of the scenarios has the same priority: none overtakes another by it.
const CORBA::UShort kPriority = 10;

// A caller of this process: its reply object, in a POA of its own, and what it received.
struct Caller {
  KvoProcessIdl_var reply;
  AnswerLog* log;
};

// The reply object of a caller process, from the "ior <IOR>" it printed.
KvoProcessIdl_ptr replyOf(const std::string& ior);

class Lab {
 public:
  explicit Lab(const Options& options);
  ~Lab() { stop(); }

  void start();
  void stop();
  void removeWork();

  Env childEnv() const { return dvkbench::LoopbackEnv(port_); }
  // A caller whose reply object answers at once (or takes delayMs per
  // answer); it lives to the end of the run.
  Caller newCaller(unsigned delayMs = 0);

  const Options& options() const { return options_; }
  const std::string& work() const { return work_; }
  const std::string& binDir() const { return binDir_; }

 private:
  const Options& options_;
  const std::string binDir_;
  std::string work_;
  int port_ = -1;
  Child names_, agent_;
  std::deque<AnswerLog> logs_;  // never moved: reply objects point into it
};

// The modules whose target servers the scenarios start; dorvek looks for each
// under a name of this stage's own, so that nothing of an earlier stage is found.
extern const char* const kModules[5];

class Stage {
 public:
  Stage(Lab& lab, const std::string& name);
  ~Stage();

  std::string serverName(const std::string& module) const { return module + "_" + name_; }
  std::string dorvekName() const { return "Dorvek_" + name_; }

  // One server process serving these modules' target interfaces (see
  // RunServer); options: its behaviour (--delay, --hang, --log, --refuse,
  // --raise-after).
  Child& startSharedServer(const std::vector<std::string>& modules, const std::vector<std::string>& options = {},
                           const Env& extra = {});
  // A server process of one module.
  Child& startServer(const std::string& module, const std::vector<std::string>& options = {},
                     const Env& extra = {}) {
    return startSharedServer(std::vector<std::string>{module}, options, extra);
  }
  // The process that serves the module (the latest one started).
  Child& server(const std::string& module);
  // Kills the module's server process with SIGKILL and starts at once a new
  // one of the same modules, options and environment (its port too, when
  // that was pinned); the killed one stays readable to the end of the stage.
  // ended: when the killed one was seen gone (within a millisecond).
  Child& restartServer(const std::string& module, Clock::time_point* ended = nullptr);

  void startDorvek(const std::vector<std::string>& extraArgs = {}, const Env& extraEnv = {});

  // Caller processes with these groups of callers each (see RunCallerHost),
  // all started before any is waited for; their reply objects' references.
  std::vector<std::string> startCallers(int processes, const std::vector<CallerGroup>& groups,
                                        unsigned intervalMs = 0, long calls = 0);
  std::vector<std::unique_ptr<Child>>& callers() { return callers_; }
  // Stops the caller processes at once (also those already ended) and forgets them.
  void stopCallers();

  template <class Front>
  typename Front::_ptr_type front(const std::string& module) {
    const std::string name = "Dorvek_" + module + "Idl";
    return dvkbench::Resolve<Front>(dorvekName(), name, name + " is not served");
  }

  // The lengths of dorvek's lists, by name.
  std::map<std::string, long> lists();
  // Messages that wait or are on their way to a server, of lists() or of dorvek now.
  static long queued(std::map<std::string, long> l) { return l["ready"] + l["wait"] + l["sending"]; }
  long queued() { return queued(lists()); }
  pid_t dorvekPid() const { return dorvek_.pid(); }

  // Callers first, then dorvek, then the servers, each at once: what they hold is of no more use.
  void stop();

 private:
  Lab& lab_;
  const std::string name_;
  const Clock::time_point began_;
  // Each server process with the modules it serves and how it was started.
  struct ServerProcess {
    std::vector<std::string> modules, options;
    Env extra;
    std::unique_ptr<Child> child;
  };
  std::vector<ServerProcess> servers_;
  std::vector<std::unique_ptr<Child>> killed_;  // restarted ones, for their output
  Child& startServerProcess(ServerProcess& s);
  ServerProcess& serverProcess(const std::string& module);
  std::vector<std::unique_ptr<Child>> callers_;
  Child dorvek_;
  DorvekIdl_var control_;
};

// A thread of this process that calls through the ORB. What it raises is kept
// and raised again by join, so that a failed call ends the run with its
// reason; it is joined at the latest when it goes.
class CallingThread {
 public:
  explicit CallingThread(std::function<void()> body);
  CallingThread(const CallingThread&) = delete;
  CallingThread& operator=(const CallingThread&) = delete;
  ~CallingThread() {
    if (thread_.joinable()) thread_.join();
  }
  void join();

 private:
  std::string error_;
  std::thread thread_;  // last: it starts once error_ exists
};

// Joins them all, then raises what the first that failed raised.
void joinAll(std::deque<CallingThread>& threads);

// Sets the flag when it goes: the threads that watch it end, also when the run fails.
struct RaiseOnExit {
  std::atomic<bool>& flag;
  ~RaiseOnExit() { flag = true; }
};

// One call of a caller: index of its tag, its reply object.
using Send = std::function<void(CORBA::ULong index, KvoProcessIdl_ptr reply)>;

// Sends `calls` calls for each caller from a thread of its own, as fast as
// they are accepted; returns once all are sent.
void sendBurst(const std::vector<Caller>& callers, long calls, const Send& send);
// The same, each caller with its own call (sends[i] for callers[i]).
void sendBurst(const std::vector<Caller>& callers, long calls, const std::vector<Send>& sends);

// A warm-up: one call answered, so that dorvek holds its connection to the server.
void warm(Lab& lab, const std::string& what, const Send& send);

// What a caller sending at a steady rate saw, and how long each front call took.
struct Paced : Latencies {
  // Each front call: when it began, and how long it took to return (accept).
  std::vector<std::pair<Clock::time_point, double>> accepts;
  double maxAcceptMs(Clock::time_point from, Clock::time_point to) const;
};

// A healthy caller: rate calls per second until `until` says stop (or for
// `seconds`), then waits up to `grace` for the answers still due.
Paced paced(const Caller& caller, double rate, double seconds, double grace, const Send& send,
            const std::atomic<bool>* until = nullptr);
// A caller of its own for each call given, all at the same rate at once,
// each from a thread of its own; what each saw.
std::vector<Latencies> pacedCallers(Lab& lab, const std::vector<Send>& sends, double rate, double seconds,
                                    double grace);
// "<answered>/<sent> answered, worst p99 ..."
std::string worstFigure(const Latencies& all, double graceSeconds);
// A caller's `calls` calls at once, as fast as they are accepted, so that its
// answers queue; then waits up to `grace` for them.
Latencies burst(const Caller& caller, long calls, double grace, const Send& send);

// A percentile that falls on an unanswered call is only known to be above the wait.
std::string latencyFigure(double ms, double graceSeconds);
// "<answered>/<sent> answered, p50 ..., p99 ..."
std::string pacedFigure(const Latencies& p, double graceSeconds);

// The healthy caller of the scenarios: the list server's front, its own
// server. With a caller's name, each call carries it and its index (as a
// ushort), so that a server's log names it: "<caller>/<index>".
Send listServerCall(Dorvek_LstServerIdl_ptr frontRef, const std::string& caller = "");
Send taskSchedulerCall(Dorvek_TscIdl_ptr frontRef);
// One call for each module of kModules, through the stage's fronts.
std::map<std::string, Send> moduleCalls(Stage& stage);

// A stage of a healthy task scheduler and list server: the list server's
// caller, its connection made.
Send startTaskAndListServers(Lab& lab, Stage& stage, const std::vector<std::string>& dorvekArgs = {});

std::vector<Caller> newCallers(Lab& lab, int count);

// Waits until the condition holds (checked every 100 ms); false at the deadline.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline);

// What a server process with --log ran, by call ("<caller>/<index>"): how
// often each arrived, and returned.
struct ServerLog {
  std::map<std::string, int> arrived, returned;
  // Calls that arrived and had not returned (the process killed inside them).
  std::set<std::string> unfinished() const;
};
ServerLog readServerLog(const Child& server);

}  // namespace dvkfaults
