// Fault scenarios of dorvek's queue: does a hung, slow, dead or refusing party
// hold up only itself? Starts on loopback its own naming service and
// application-state agent, then for each measurement fresh stand-in servers
// (processes of their own, so that they can be stopped with SIGSTOP), callers
// (threads of this process, or processes of their own for callers that are
// slow or hang) and dorvek with the default settings, and prints each
// scenario's figures beside its bound, then one summary table.
//
//   1 hung server        8, then 32 callers' calls stuck on a stopped task scheduler; another module at 100/s
//   2 4 hung servers     four modules' servers stopped with calls queued; another module at 100/s
//   3 slow callers       4, then 16 callers taking 500 ms per answer; a healthy caller at 500/s
//   4 hung callers       16, then 32 callers stopped at one moment; a healthy caller at 500/s
//   5 refused call       a call its server's ORB refuses, and 5 callers' 100 calls each to that server
//   6 drops              a backlog expiring, then a dead caller's answers dropped: longest front call of another module
//   7 memory             resident bytes per answer held for a hung caller, per message waiting for a server
//   8 order              a type-1 call to a two-way target that takes 1 s, then the same caller's next call
//
// Exit code 0 when every scenario run met its bound, 1 when one did not, 2 for
// bad usage, 3 when the run itself failed. Never run as a test.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchServants.h"
#include "DorvekIdl.hh"
#include "Dorvek_DssIdl.hh"
#include "Dorvek_LstServerIdl.hh"
#include "Dorvek_OlsIdl.hh"
#include "Dorvek_SecIdl.hh"
#include "Dorvek_TscIdl.hh"
#include "FaultServants.h"
#include "Process.h"
#include "Velmorin.h"
#include "VelmoORB.h"

using namespace dvkfaults;
using dvkbench::Child;
using dvkbench::Env;
using dvkbench::Failure;
using dvkbench::Progress;

namespace {

const char* const kUsage =
    "usage: dvkfaults [--only N[,N...]] [--quick] [--seconds S] [--grace S] [--drops N] [--memory N]\n"
    "                 [--refused-wait S] [--environment NAME] [--keep-work] [--max-minutes M]\n"
    "                 [--dorvek-env VAR=VALUE]... [--dorvek PATH] [--control]\n"
    "  --only       scenarios to run (1 hung server, 2 four hung servers, 3 slow callers, 4 hung callers,\n"
    "               5 refused call, 6 drops, 7 memory, 8 order); default all\n"
    "  --quick      shorter measurements and smaller counts (4 s, 100000 drops, 20000 held, -g 20)\n"
    "  --seconds    length of each healthy caller's measurement (default 10)\n"
    "  --grace      how long late answers are waited for after the last call (default 5)\n"
    "  --drops      messages expiring and answers dropped in scenario 6 (default 500000)\n"
    "  --memory     messages and held answers measured in scenario 7 (default 100000)\n"
    "  --refused-wait  dorvek's -g in scenario 5, seconds (default 60)\n"
    "  --dorvek-env a setting for every dorvek started (VAR= removes it)\n"
    "  --dorvek     the dorvek program to measure (default: the one beside dvkfaults)\n"
    "  --control    the same runs with every party healthy (nothing stopped, no delay, the big call\n"
    "               small; scenarios 1 to 5): a bound missed then is the run's own limit,\n"
    "               not the engine's\n";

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
  long maxMinutes = 20;
  bool runs(int scenario) const { return only.empty() || only.count(scenario); }
};

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string number(double v, int decimals = 0) {
  if (std::isinf(v)) return "never";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

const double kNever = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// The summary: one row per measured figure.

struct Row {
  std::string scenario, measure, figure, bound;
  bool pass;
};
std::vector<Row> summary;

bool controlRun = false;  // every row says so

void report(const std::string& scenario, const std::string& measure, const std::string& figure,
            const std::string& bound, bool pass) {
  summary.push_back({scenario + (controlRun ? " (control)" : ""), measure, figure, bound, pass});
  std::printf("  %-62s %-34s bound: %-28s %s\n", measure.c_str(), figure.c_str(), bound.c_str(),
              pass ? "PASS" : "FAIL");
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The processes: the lab (naming service, agent, this process's ORB) lasts the
// whole run; each measurement starts its own stage (servers, callers, dorvek).

KvoMessageTag makeTag(CORBA::ULong index) {
  KvoMessageTag tag;
  tag.environment = "dvkfaults";
  tag.name = "dvkfaults";
  tag.pid = static_cast<CORBA::ULong>(::getpid());
  tag.time = static_cast<CORBA::ULong>(::time(nullptr));
  tag.index = index;
  tag.nbPhysEnvRunning = 0;
  return tag;
}

KvoTimeValIdl timeOf(const KvoMessageTag& tag) { return KvoTimeValIdl{tag.time, 0}; }

// The largest message of the refused call's path (this process and dorvek), bytes.
const char* const kBigMessages = "16777216";

// Every call of the scenarios has the same priority: none overtakes another by it.
const CORBA::UShort kPriority = 10;

// A caller of this process: its reply object, in a POA of its own, and what it received.
struct Caller {
  KvoProcessIdl_var reply;
  AnswerLog* log;
};

// The reply object of a caller process, from the "ior <IOR>" it printed.
KvoProcessIdl_ptr replyOf(const std::string& ior) {
  CORBA::Object_var obj = VelmoORB::inst->orb()->string_to_object(ior.c_str());
  return KvoProcessIdl::_unchecked_narrow(obj.in());
}

class Lab {
 public:
  Lab(const Options& options) : options_(options), binDir_(dvkbench::SelfDirectory()) {}
  ~Lab() { stop(); }

  void start() {
    work_ = dvktest::MakeTempDir("dvkfaults");
    if (work_.empty()) throw Failure("cannot create a work directory");
    dvkbench::NoteWorkDir(work_);
    port_ = dvkbench::StartNamingService(names_, work_);
    Progress("naming service on 127.0.0.1:" + std::to_string(port_) + ", work directory " + work_);
    for (const auto& kv : childEnv()) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    // Many threads of this process call the one front process: its default of
    // 5 connections per server would queue them here, not in dorvek.
    ::setenv("ORBmaxGIOPConnectionPerServer", "128", 1);
    ::setenv("ORBgiopMaxMsgSize", kBigMessages, 1);  // the refused call is sent from here
    if (!Velmorin::Initialize(options_.environment.c_str(), "DvkFaults").isValid())
      throw Failure("cannot initialise the platform in this process");
    ::unsetenv("ORBmaxGIOPConnectionPerServer");
    ::unsetenv("ORBgiopMaxMsgSize");
    Velmorin::SetORBTimeout(60000);  // no call of the run waits forever
    dvkbench::StartAndWait(agent_, "ascagent", binDir_ + "/ascagent", {"-e", options_.environment}, childEnv(),
                           work_, "", "ready");
  }

  void stop() {
    agent_.stop(std::chrono::seconds(2));
    names_.stop(std::chrono::seconds(2));
  }
  void removeWork() {
    dvktest::RemoveTree(work_);
    work_.clear();
  }

  Env childEnv() const { return dvkbench::LoopbackEnv(port_); }

  // A caller whose reply object answers at once; it lives to the end of the run.
  Caller newCaller() {
    logs_.emplace_back();
    CORBA::Object_var ref = ActivateReplyObject("caller" + std::to_string(logs_.size()), logs_.back(), 0);
    return Caller{KvoProcessIdl::_unchecked_narrow(ref.in()), &logs_.back()};
  }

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
const char* const kModules[] = {"Tsc", "LstServer", "Ols", "Sec", "Dss"};

class Stage {
 public:
  Stage(Lab& lab, const std::string& name) : lab_(lab), name_(name), began_(Clock::now()) {
    Progress("stage " + name);
  }
  ~Stage() {
    stop();
    Progress("stage " + name_ + " took " + number(msBetween(began_, Clock::now()) / 1000, 1) + " s");
  }

  std::string serverName(const std::string& module) const { return module + "_" + name_; }
  std::string dorvekName() const { return "Dorvek_" + name_; }

  // The quiet task scheduler (bench/BenchServants), or a dynamic stand-in of another module.
  Child& startServer(const std::string& module, const std::vector<std::string>& options = {},
                     const Env& extra = {}) {
    std::vector<std::string> args = module == "Tsc"
                                        ? std::vector<std::string>{"--target-server", lab_.options().environment,
                                                                   serverName(module)}
                                        : std::vector<std::string>{"--dsi-server", lab_.options().environment,
                                                                   serverName(module), module};
    args.insert(args.end(), options.begin(), options.end());
    Env env = lab_.childEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    servers_.emplace_back(module, std::make_unique<Child>());
    dvkbench::StartAndWait(*servers_.back().second, name_ + "-" + module, dvkbench::SelfPath(), args, env, lab_.work(), "",
                           "ready");
    return *servers_.back().second;
  }

  Child& server(const std::string& module) {
    for (auto& s : servers_)
      if (s.first == module) return *s.second;
    throw Failure("no server of " + module);
  }

  void startDorvek(const std::vector<std::string>& extraArgs = {}, const Env& extraEnv = {}) {
    const std::string trace = lab_.work() + "/" + name_ + "-dorvek.trace";
    Env env = lab_.childEnv();
    env.push_back({"KVO_TRACE_FILE", trace});
    env.push_back({"KVO_ERROR_LOG", lab_.work() + "/" + name_ + "-dorvek.errors"});
    for (const char* m : kModules) env.push_back({std::string("KVO_DVK_OBJECTID_") + m, serverName(m)});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    env.insert(env.end(), lab_.options().dorvekEnv.begin(), lab_.options().dorvekEnv.end());
    std::vector<std::string> args = {"-e", lab_.options().environment, "-n", dorvekName()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const std::string program = lab_.options().dorvek.empty() ? lab_.binDir() + "/dorvek" : lab_.options().dorvek;
    dvkbench::StartAndWait(dorvek_, name_ + "-dorvek", program, args, env, lab_.work(), trace,
                           "Dorvek Online");
    control_ = dvkbench::Resolve<DorvekIdl>(dorvekName(), "DorvekIdl", "no DorvekIdl in dorvek");
  }

  // Caller processes with perProcess callers each (see RunCallerHost), all
  // started before any is waited for; their reply objects' references.
  std::vector<std::string> startCallers(int processes, int perProcess, unsigned delayMs, unsigned intervalMs,
                                        long calls) {
    const size_t first = callers_.size();
    for (int i = 0; i < processes; ++i) {
      callers_.push_back(std::make_unique<Child>());
      const std::string name = name_ + "-caller" + std::to_string(callers_.size());
      if (!callers_.back()->start(name, dvkbench::SelfPath(),
                                  {"--callers", lab_.options().environment, dorvekName(), std::to_string(perProcess),
                                   std::to_string(delayMs), std::to_string(intervalMs), std::to_string(calls)},
                                  lab_.childEnv(), lab_.work()))
        throw Failure("cannot start " + name);
    }
    std::vector<std::string> iors;
    const auto end = Clock::now() + std::chrono::seconds(60);
    for (size_t i = first; i < callers_.size(); ++i) {
      Child& c = *callers_[i];
      while (!dvkbench::WaitForText(c.stdoutPath(), "ready", std::chrono::milliseconds(200)))
        if (!c.running() || Clock::now() >= end) throw Failure("a caller did not come up: " + c.errorTail());
      std::istringstream out(dvktest::ReadFile(c.stdoutPath()));
      for (std::string line; std::getline(out, line);)
        if (line.compare(0, 4, "ior ") == 0) iors.push_back(line.substr(4));
    }
    return iors;
  }
  std::vector<std::unique_ptr<Child>>& callers() { return callers_; }

  template <class Front>
  typename Front::_ptr_type front(const std::string& module) {
    const std::string name = "Dorvek_" + module + "Idl";
    return dvkbench::Resolve<Front>(dorvekName(), name, name + " is not served");
  }

  // The lengths of dorvek's lists, by name.
  std::map<std::string, long> lists() {
    DvkListLengthList_var lists;
    control_->dump(lists.out(), false);
    std::map<std::string, long> lengths;
    for (CORBA::ULong i = 0; i < lists->length(); ++i) lengths[lists[i].listName.in()] = lists[i].listLength;
    return lengths;
  }
  // Messages that wait or are on their way to a server, of lists() or of dorvek now.
  static long queued(std::map<std::string, long> l) { return l["ready"] + l["wait"] + l["sending"]; }
  long queued() { return queued(lists()); }
  pid_t dorvekPid() const { return dorvek_.pid(); }

  // Callers first, then dorvek, then the servers, each at once: what they hold is of no more use.
  void stop() {
    for (auto& c : callers_) c->stop(std::chrono::milliseconds(0));
    callers_.clear();
    dorvek_.stop(std::chrono::milliseconds(0));
    for (auto& s : servers_) s.second->stop(std::chrono::milliseconds(0));
    servers_.clear();
  }

 private:
  Lab& lab_;
  const std::string name_;
  const Clock::time_point began_;
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> servers_;
  std::vector<std::unique_ptr<Child>> callers_;
  Child dorvek_;
  DorvekIdl_var control_;
};

// ---------------------------------------------------------------------------
// Callers.

// A thread of this process that calls through the ORB. What it raises is kept
// and raised again by join, so that a failed call ends the run with its
// reason; it is joined at the latest when it goes.
class CallingThread {
 public:
  explicit CallingThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          omni_thread::create_dummy();
          try {
            body();
          } catch (const CORBA::Exception& e) {
            error_ = VelmoORB::inst->exceptionToString(e);
          } catch (const std::exception& e) {
            error_ = e.what();
          }
          omni_thread::release_dummy();
        }) {}
  CallingThread(const CallingThread&) = delete;
  CallingThread& operator=(const CallingThread&) = delete;
  ~CallingThread() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    thread_.join();
    if (!error_.empty()) throw Failure(error_);
  }

 private:
  std::string error_;
  std::thread thread_;  // last: it starts once error_ exists
};

// Joins them all, then raises what the first that failed raised.
void joinAll(std::deque<CallingThread>& threads) {
  std::string error;
  for (CallingThread& t : threads) {
    try {
      t.join();
    } catch (const Failure& e) {
      if (error.empty()) error = e.what();
    }
  }
  if (!error.empty()) throw Failure(error);
}

// Sets the flag when it goes: the threads that watch it end, also when the run fails.
struct RaiseOnExit {
  std::atomic<bool>& flag;
  ~RaiseOnExit() { flag = true; }
};

// One call of a caller: index of its tag, its reply object.
using Send = std::function<void(CORBA::ULong index, KvoProcessIdl_ptr reply)>;

// Sends `calls` calls for each caller from a thread of its own, as fast as
// they are accepted; returns once all are sent.
void sendBurst(const std::vector<Caller>& callers, long calls, const Send& send) {
  std::deque<CallingThread> threads;
  for (const Caller& c : callers)
    threads.emplace_back([&, reply = c.reply.in()] {
      for (long k = 1; k <= calls; ++k) send(static_cast<CORBA::ULong>(k), reply);
    });
  joinAll(threads);
}

// A warm-up: one call answered, so that dorvek holds its connection to the server.
void warm(Lab& lab, const std::string& what, const Send& send) {
  Caller c = lab.newCaller();
  send(1, c.reply.in());
  if (!c.log->waitFor(1, Clock::now() + std::chrono::seconds(20)))
    throw Failure("the warm-up call of " + what + " was not answered");
}

// What a caller sending at a steady rate saw.
struct Paced {
  uint64_t sent = 0, answered = 0, done = 0;  // done: with status (0, 0)
  double p50 = 0, p99 = 0, max = 0;           // call to answer, ms; never: not answered in time
  // Each front call: when it began, and how long it took to return (accept).
  std::vector<std::pair<Clock::time_point, double>> accepts;
  double maxAcceptMs(Clock::time_point from, Clock::time_point to) const {
    double m = 0;
    for (const auto& a : accepts)
      if (a.first >= from && a.first <= to) m = std::max(m, a.second);
    return m;
  }
};

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(std::ceil(q * sorted.size())) - 1);
  return sorted[at];
}

// A healthy caller: rate calls per second until `until` says stop (or for
// `seconds`), then waits up to `grace` for the answers still due.
Paced paced(const Caller& caller, double rate, double seconds, double grace, const Send& send,
            const std::atomic<bool>* until = nullptr) {
  Paced p;
  std::vector<Clock::time_point> sentAt;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const size_t total = static_cast<size_t>(std::llround(rate * seconds));
  Clock::time_point next = Clock::now();
  while (until ? !until->load() : sentAt.size() < total) {
    std::this_thread::sleep_until(next);
    const Clock::time_point before = Clock::now();
    sentAt.push_back(before);
    send(static_cast<CORBA::ULong>(sentAt.size()), caller.reply.in());
    p.accepts.emplace_back(before, msBetween(before, Clock::now()));
    next += period;
  }
  p.sent = sentAt.size();
  caller.log->waitFor(p.sent, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(grace)));
  const std::map<CORBA::ULong, AnswerLog::Answer> answers = caller.log->answers();
  std::vector<double> latencies;
  for (size_t i = 0; i < sentAt.size(); ++i) {
    auto a = answers.find(static_cast<CORBA::ULong>(i + 1));
    if (a == answers.end()) {
      latencies.push_back(kNever);
      continue;
    }
    ++p.answered;
    if (a->second.status.major == 0 && a->second.status.minor == 0) ++p.done;
    latencies.push_back(msBetween(sentAt[i], a->second.at));
  }
  std::sort(latencies.begin(), latencies.end());
  p.p50 = percentile(latencies, 0.50);
  p.p99 = percentile(latencies, 0.99);
  p.max = latencies.empty() ? 0 : latencies.back();
  return p;
}

// A percentile that falls on an unanswered call is only known to be above the wait.
std::string latencyFigure(double ms, double graceSeconds) {
  return std::isinf(ms) ? "> " + number(graceSeconds, 0) + " s" : number(ms) + " ms";
}

std::string pacedFigure(const Paced& p, double graceSeconds) {
  return std::to_string(p.answered) + "/" + std::to_string(p.sent) + " answered, p50 " +
         latencyFigure(p.p50, graceSeconds) + ", p99 " + latencyFigure(p.p99, graceSeconds);
}

// The healthy caller of the scenarios: the list server's front, its own server.
Send listServerCall(Dorvek_LstServerIdl_ptr frontRef) {
  return [front = Dorvek_LstServerIdl_var(Dorvek_LstServerIdl::_duplicate(frontRef))](CORBA::ULong index,
                                                                                      KvoProcessIdl_ptr reply) {
    const KvoMessageTag tag = makeTag(index);
    front->deleteStateList(reply, index, kPriority, tag, timeOf(tag), "faults", 1);
  };
}

Send taskSchedulerCall(Dorvek_TscIdl_ptr frontRef) {
  return [front = Dorvek_TscIdl_var(Dorvek_TscIdl::_duplicate(frontRef))](CORBA::ULong index,
                                                                          KvoProcessIdl_ptr reply) {
    const KvoMessageTag tag = makeTag(index);
    front->getDates(reply, index, kPriority, tag, timeOf(tag), 1);
  };
}

// A stage of a healthy task scheduler and list server: the list server's
// caller, its connection made.
Send startTaskAndListServers(Lab& lab, Stage& stage) {
  stage.startServer("Tsc");
  stage.startServer("LstServer");
  stage.startDorvek();
  Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
  const Send healthy = listServerCall(lst.in());
  warm(lab, "LstServer", healthy);
  return healthy;
}

std::vector<Caller> newCallers(Lab& lab, int count) {
  std::vector<Caller> callers;
  for (int i = 0; i < count; ++i) callers.push_back(lab.newCaller());
  return callers;
}

double scaled(const Options& o, double full, double quick) { return o.quick ? quick : full; }

// ---------------------------------------------------------------------------
// The scenarios.

// 1 and 2: servers stopped with calls stuck on them; another module's caller at 100/s.
void hungServers(Lab& lab, const std::string& scenario, const std::string& stageName,
                 const std::vector<std::string>& hung, int callersPerServer) {
  const Options& o = lab.options();
  Stage stage(lab, stageName);
  for (const std::string& m : hung) stage.startServer(m);
  stage.startServer("LstServer");
  stage.startDorvek();
  Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
  Dorvek_SecIdl_var sec = stage.front<Dorvek_SecIdl>("Sec");
  Dorvek_DssIdl_var dss = stage.front<Dorvek_DssIdl>("Dss");
  Dorvek_OlsIdl_var ols = stage.front<Dorvek_OlsIdl>("Ols");
  Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
  std::map<std::string, Send> sends = {
      {"Tsc", taskSchedulerCall(tsc.in())},
      {"Sec",
       [&](CORBA::ULong i, KvoProcessIdl_ptr r) {
         const KvoMessageTag t = makeTag(i);
         sec->loadUserProfile(r, i, kPriority, t, timeOf(t), "operator");
       }},
      {"Dss",
       [&](CORBA::ULong i, KvoProcessIdl_ptr r) {
         const KvoMessageTag t = makeTag(i);
         dss->unlockScenario(r, i, kPriority, t, timeOf(t), 7);
       }},
      {"Ols",
       [&](CORBA::ULong i, KvoProcessIdl_ptr r) {
         const KvoMessageTag t = makeTag(i);
         ols->read(r, i, kPriority, t, timeOf(t), "faults", "*");
       }},
  };
  const Send healthy = listServerCall(lst.in());
  for (const std::string& m : hung) warm(lab, m, sends[m]);
  warm(lab, "LstServer", healthy);
  if (!o.control)
    for (const std::string& m : hung) stage.server(m).signal(SIGSTOP);
  for (const std::string& m : hung) sendBurst(newCallers(lab, callersPerServer), 50, sends[m]);
  const Paced p = paced(lab.newCaller(), 100, o.seconds, o.grace, healthy);
  std::string what;
  for (const std::string& m : hung) what += (what.empty() ? "" : ", ") + m;
  report(scenario,
         std::to_string(callersPerServer) + " callers x 50 calls per stopped server (" + what +
             "): LstServer at 100/s",
         pacedFigure(p, o.grace), "all answered, p99 < 200 ms", p.answered == p.sent && p.p99 < 200);
}

// 3: callers whose reply objects take 500 ms per answer, and keep calling.
void slowCallers(Lab& lab, int count) {
  const Options& o = lab.options();
  Stage stage(lab, "s3-" + std::to_string(count));
  const Send healthy = startTaskAndListServers(lab, stage);
  // Four calls a second each, answered at two a second: each keeps a backlog of answers.
  const long calls = static_cast<long>((o.seconds + o.grace + 10) * 4);
  stage.startCallers(count, 1, o.control ? 0 : 500, 250, calls);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Paced p = paced(lab.newCaller(), 500, o.seconds, o.grace, healthy);
  report("3 slow callers", std::to_string(count) + " callers at 500 ms per answer: healthy caller at 500/s",
         pacedFigure(p, o.grace), "all answered, p99 < 200 ms", p.answered == p.sent && p.p99 < 200);
}

// 4: callers whose reply objects stop at one moment (their processes are
// stopped), while calls of theirs keep coming (from other threads of theirs:
// here, this process), so that answers to them are due.
void hungCallers(Lab& lab, int count, double boundMs) {
  const Options& o = lab.options();
  Stage stage(lab, "s4-" + std::to_string(count));
  const Send healthy = startTaskAndListServers(lab, stage);
  Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
  warm(lab, "Tsc", taskSchedulerCall(tsc.in()));
  std::vector<KvoProcessIdl_var> replies;
  for (const std::string& ior : stage.startCallers(count, 1, 0, 0, 0)) replies.push_back(replyOf(ior));
  // Twenty calls a second for each of them, answered at once until they stop.
  std::atomic<bool> over{false};
  CallingThread calling([&] {
    const Send getDates = taskSchedulerCall(tsc.in());
    Clock::time_point next = Clock::now();
    for (CORBA::ULong k = 1; !over; ++k) {
      for (const KvoProcessIdl_var& r : replies) getDates(k, r.in());
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
    }
  });
  const RaiseOnExit ending{over};
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!o.control)
    for (auto& c : stage.callers()) c->signal(SIGSTOP);
  const Paced p = paced(lab.newCaller(), 500, o.seconds, o.grace, healthy);
  over = true;
  calling.join();
  report("4 hung callers",
         std::to_string(count) + " callers stopped at one moment, 20 calls/s each: healthy caller at 500/s",
         pacedFigure(p, o.grace), "all answered, p99 < " + number(boundMs) + " ms", p.answered == p.sent && p.p99 < boundMs);
}

// 5: a call that its server's ORB refuses (too big for it), while other callers call that server.
void refusedCall(Lab& lab) {
  const Options& o = lab.options();
  const int wait = o.refusedWait;
  Stage stage(lab, "s5");
  // The server's ORB takes no message above 64 KiB; dorvek's takes up to 16 MiB.
  stage.startServer("Tsc", {}, {{"ORBgiopMaxMsgSize", "65536"}});
  stage.startDorvek({"-g", std::to_string(wait)}, {{"ORBgiopMaxMsgSize", kBigMessages}});
  Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
  const Send getDates = taskSchedulerCall(tsc.in());
  warm(lab, "Tsc", getDates);

  Caller big = lab.newCaller();
  // 8 MB: the server refuses it while dorvek still sends, so the call fails
  // as not sent (COMM_FAILURE, completed NO); a smaller one that dorvek has
  // sent whole before the refusal fails as "may have run".
  const CORBA::ULong kDates = o.control ? 16 : 2000000;
  LongList dates(kDates);
  dates.length(kDates);
  for (CORBA::ULong i = 0; i < dates.length(); ++i) dates[i] = 20260101 + static_cast<CORBA::Long>(i % 365);
  const KvoMessageTag tag = makeTag(1);
  const Clock::time_point bigSent = Clock::now();
  tsc->setDates(big.reply.in(), 1, kPriority, tag, timeOf(tag), 1, dates.length(), dates, "faults");

  // 5 callers at 10 calls/s each for 10 s, from now on: most of their calls come after the refusal.
  std::vector<Paced> others(5);
  std::deque<CallingThread> threads;
  for (Paced& p : others)
    threads.emplace_back([&p, &o, &getDates, caller = lab.newCaller()] { p = paced(caller, 10, 10, o.grace, getDates); });
  joinAll(threads);
  Paced all;
  for (const Paced& p : others) {
    all.sent += p.sent;
    all.answered += p.answered;
    all.done += p.done;
    all.p99 = std::max(all.p99, p.p99);
  }
  report("5 refused call", "5 callers x 100 calls (10/s) to the refused call's server: with its status",
         std::to_string(all.done) + "/" + std::to_string(all.sent) + " answered, worst p99 " +
             latencyFigure(all.p99, o.grace),
         "all answered, p99 < 200 ms", all.done == all.sent && all.p99 < 200);
  // A broken engine answers the refused call after -g: the run waits that long, and a little more.
  big.log->waitFor(1, bigSent + std::chrono::seconds(wait + 10));
  const auto answers = big.log->answers();
  const bool gotIt = !answers.empty();
  const KvoStatusIdl status = gotIt ? answers.begin()->second.status : KvoStatusIdl{0, 0};
  const double took = gotIt ? msBetween(bigSent, answers.begin()->second.at) : kNever;
  report("5 refused call", "the refused call (-g " + std::to_string(wait) + "): its answer",
         gotIt ? std::to_string(status.major) + "," + std::to_string(status.minor) + " after " + number(took) + " ms"
               : std::string("none in ") + std::to_string(wait + 10) + " s",
         // A control run's call is not refused: the server's own status then.
         o.control ? "0,0 in < 10000 ms" : "1,915 in < 10000 ms",
         gotIt && status.major == (o.control ? 0 : 1) && status.minor == (o.control ? 0 : 915) && took < 10000);
}

// 6: a backlog for an absent server expires, its answers go to a dead caller,
// whose answers are then dropped: another module's front calls meanwhile.
void drops(Lab& lab) {
  const Options& o = lab.options();
  const long count = o.drops;
  // The wait period: the backlog is sent in well under it, so that it expires
  // after it is all in, and has expired (which takes about as long as the
  // sending) before its answers, held from the first expiry on, are dropped
  // one period later.
  const int period = static_cast<int>(scaled(o, 40, 16));
  Stage stage(lab, "s6");
  stage.startServer("LstServer");  // no task scheduler: its calls wait
  const std::vector<std::string> dead = stage.startCallers(1, 1, 0, 0, 0);
  if (dead.empty()) throw Failure("the dead caller printed no reference");
  stage.callers().front()->stop(std::chrono::milliseconds(0));
  stage.startDorvek({"-g", std::to_string(period)});
  Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
  Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
  const Send healthy = listServerCall(lst.in());
  warm(lab, "LstServer", healthy);
  KvoProcessIdl_var deadReply = replyOf(dead.front());

  // The healthy caller at 200/s from now to the end.
  std::atomic<bool> over{false};
  Paced p;
  CallingThread healthyThread([&, caller = lab.newCaller()] { p = paced(caller, 200, 0, o.grace, healthy, &over); });
  const RaiseOnExit ending{over};

  Progress("sending " + std::to_string(count) + " calls for the absent task scheduler, answers to a dead caller");
  const Clock::time_point fillStart = Clock::now();
  const auto fillEnd = fillStart + std::chrono::seconds(period * 2 / 3);
  std::atomic<long> sent{0};
  {
    std::deque<CallingThread> fillers;
    const Send getDates = taskSchedulerCall(tsc.in());
    for (int t = 0; t < 12; ++t) {
      fillers.emplace_back([&] {
        while (Clock::now() < fillEnd) {
          const long k = sent.fetch_add(1);
          if (k >= count) {
            --sent;
            break;
          }
          getDates(static_cast<CORBA::ULong>(k + 1), deadReply.in());
        }
      });
    }
    joinAll(fillers);
  }
  const double fillSeconds = msBetween(fillStart, Clock::now()) / 1000;
  Progress(std::to_string(sent.load()) + " calls sent in " + number(fillSeconds, 1) + " s");

  // The lists tell when each drop runs: the waiting messages go, then the held answers.
  const Clock::time_point none{};
  Clock::time_point expiryFrom = none, expiryTo = none, dropFrom = none, dropTo = none;
  long heldMax = 0;
  const auto cap = fillStart + std::chrono::seconds(3 * period + 30);
  long lastAnswers = -1;
  while (Clock::now() < cap && (expiryTo == none || dropTo == none)) {
    const Clock::time_point before = Clock::now();
    std::map<std::string, long> l = stage.lists();
    const long queued = Stage::queued(l);
    const long answers = l["answers"];
    // A retry moves one message between lists for a moment: the expiry shows
    // in the answers it leaves for the dead caller.
    if (expiryFrom == none && answers > 0) expiryFrom = before;
    if (expiryFrom != none && expiryTo == none && queued == 0) expiryTo = Clock::now();
    if (dropFrom == none) heldMax = std::max(heldMax, answers);
    // Once every answer is in; the one answer a retry takes is no drop.
    if (dropFrom == none && expiryTo != none && answers + 1 < lastAnswers) dropFrom = before;
    if (dropFrom != none && dropTo == none && answers == 0) dropTo = Clock::now();
    lastAnswers = answers;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The traces of a drop may be written after it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  over = true;
  healthyThread.join();

  const std::chrono::milliseconds before(500), after(2000);
  const bool expired = expiryTo != none;
  const double expiryMax = expired ? p.maxAcceptMs(expiryFrom - before, expiryTo + after) : kNever;
  report("6 drops",
         std::to_string(sent.load()) + " messages expiring (-g " + std::to_string(period) +
             "): longest LstServer front call",
         expired ? number(expiryMax, 1) + " ms (the expiry took " + number(msBetween(expiryFrom, expiryTo) / 1000, 1) + " s)"
                 : std::string("the messages did not expire"),
         "< 50 ms", expired && expiryMax < 50);
  const bool dropped = dropTo != none;
  const double dropMax = dropped ? p.maxAcceptMs(dropFrom - before, dropTo + after) : kNever;
  report("6 drops",
         "a dead caller's answers dropped (" + std::to_string(heldMax) + " held): longest LstServer front call",
         dropped ? number(dropMax, 1) + " ms (the drop took " + number(msBetween(dropFrom, dropTo) / 1000, 1) + " s)"
                 : std::string("the answers were not dropped"),
         "< 50 ms", dropped && dropMax < 50);
  std::printf("  (the healthy caller meanwhile: %s, longest front call over the whole stage %.1f ms)\n",
              pacedFigure(p, o.grace).c_str(), p.maxAcceptMs(Clock::time_point{}, Clock::time_point::max()));
}

// Waits until the condition holds (checked every 100 ms); false at the deadline.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// 7: resident bytes per message waiting for an absent server, and per answer held for a hung caller.
void memory(Lab& lab) {
  const Options& o = lab.options();
  const long count = o.memory;
  // Four threads send count calls in all; thread t for caller t (of as many as there are).
  auto fill = [&](Dorvek_TscIdl_ptr tsc, const std::vector<KvoProcessIdl_ptr>& replies) {
    std::atomic<long> next{0};
    std::deque<CallingThread> fillers;
    const Send getDates = taskSchedulerCall(tsc);
    for (size_t t = 0; t < 4; ++t) {
      fillers.emplace_back([&, reply = replies[t % replies.size()]] {
        for (long k; (k = next.fetch_add(1)) < count;) getDates(static_cast<CORBA::ULong>(k + 1), reply);
      });
    }
    joinAll(fillers);
  };
  double perWaiting = 0, perAnswer = 0;
  long waiting = 0, held = 0;
  {
    Stage stage(lab, "s7-waiting");  // no task scheduler: its calls wait
    stage.startDorvek();
    Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long before = dvkbench::ResidentBytes(stage.dorvekPid());
    const Caller caller = lab.newCaller();
    fill(tsc.in(), {caller.reply.in()});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    waiting = stage.queued();
    perWaiting = waiting > 0 ? double(dvkbench::ResidentBytes(stage.dorvekPid()) - before) / waiting : 0;
  }
  {
    Stage stage(lab, "s7-held");
    stage.startServer("Tsc");
    // A caller whose process stops.
    const std::vector<std::string> hung = stage.startCallers(1, 1, 0, 0, 0);
    if (hung.size() != 1) throw Failure("the hung caller printed no reference");
    stage.callers().front()->signal(SIGSTOP);
    stage.startDorvek();
    Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
    warm(lab, "Tsc", taskSchedulerCall(tsc.in()));
    std::vector<KvoProcessIdl_var> refs;
    std::vector<KvoProcessIdl_ptr> replies;
    for (const std::string& ior : hung) {
      refs.push_back(replyOf(ior));
      replies.push_back(refs.back().in());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long before = dvkbench::ResidentBytes(stage.dorvekPid());
    fill(tsc.in(), replies);
    // Every call made: its answer is held, but for the few that timed out
    // on their way to the caller (not sent again).
    waitUntil([&] { return stage.queued() == 0; }, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    held = stage.lists()["answers"];
    perAnswer = held > 0 ? double(dvkbench::ResidentBytes(stage.dorvekPid()) - before) / held : 0;
  }
  report("7 memory", "resident per answer held for a hung caller (" + std::to_string(held) + " held)",
         number(perAnswer) + " bytes", "<= 1024 bytes", held >= count * 9 / 10 && perAnswer <= 1024);
  std::printf("  (for comparison: %s bytes per message waiting for an absent server, %ld waiting)\n",
              number(perWaiting).c_str(), waiting);
}

// 8: a type-1 call to a two-way target operation that takes 1 s, then the same caller's next call.
void order(Lab& lab) {
  Stage stage(lab, "s8");
  // The server's ORB may run several calls of one connection at once, so
  // that only dorvek's waiting for the reply keeps the order.
  Child& server = stage.startServer("Ols", {"--delay", "unsubscribeIdList=1000", "--log"},
                                    {{"ORBthreadPerConnectionPolicy", "0"}, {"ORBmaxServerThreadPerConnection", "8"}});
  stage.startDorvek();
  Dorvek_OlsIdl_var ols = stage.front<Dorvek_OlsIdl>("Ols");
  Caller c = lab.newCaller();
  KvoMessageTag tag = makeTag(1);
  ols->unsubscribeIdList(c.reply.in(), 1, kPriority, tag, timeOf(tag), 5, "faults");
  tag = makeTag(2);
  ols->read(c.reply.in(), 2, kPriority, tag, timeOf(tag), "faults", "*");
  c.log->waitFor(1, Clock::now() + std::chrono::seconds(15));
  // Each call is logged by the server once it returned.
  int64_t firstReturn = -1, secondArrival = -1;
  waitUntil(
      [&] {
        std::istringstream out(dvktest::ReadFile(server.stdoutPath()));
        for (std::string line; std::getline(out, line);) {
          std::istringstream words(line);
          std::string event, op;
          long long arrived = 0, returned = 0;
          if (!(words >> event >> op >> arrived >> returned) || event != "event") continue;
          if (op == "unsubscribeIdList") firstReturn = returned;
          if (op == "read") secondArrival = arrived;
        }
        return firstReturn >= 0 && secondArrival >= 0;
      },
      std::chrono::seconds(15));
  const bool seen = firstReturn >= 0 && secondArrival >= 0;
  const double after = seen ? (secondArrival - firstReturn) / 1e6 : 0;
  report("8 order", "unsubscribeIdList (1 s at the server), then read: read arrives",
         seen ? number(std::fabs(after), 1) + " ms " + (after >= 0 ? "after" : "before") + " the first returned"
              : std::string("a call did not reach the server"),
         "after the first returned", seen && after >= 0);
}

// ---------------------------------------------------------------------------

bool parse(int argc, char** argv, Options& o) {
  bool secondsSet = false, dropsSet = false, memorySet = false, waitSet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--control") {
      o.control = true;
    } else if (a == "--keep-work") {
      o.keepWork = true;
    } else if (a == "--only" && (v = value())) {
      std::istringstream list(v);
      for (std::string n; std::getline(list, n, ',');) {
        const int s = std::atoi(n.c_str());
        if (s < 1 || s > 8) return false;
        o.only.insert(s);
      }
    } else if (a == "--seconds" && (v = value())) {
      o.seconds = std::atof(v);
      secondsSet = true;
    } else if (a == "--grace" && (v = value())) {
      o.grace = std::atof(v);
    } else if (a == "--drops" && (v = value())) {
      o.drops = std::atol(v);
      dropsSet = true;
    } else if (a == "--memory" && (v = value())) {
      o.memory = std::atol(v);
      memorySet = true;
    } else if (a == "--refused-wait" && (v = value())) {
      o.refusedWait = std::atoi(v);
      waitSet = true;
    } else if (a == "--environment" && (v = value())) {
      o.environment = v;
    } else if (a == "--max-minutes" && (v = value())) {
      o.maxMinutes = std::atol(v);
    } else if (a == "--dorvek" && (v = value()) && ::access(v, X_OK) == 0) {
      o.dorvek = v;
    } else if (a == "--dorvek-env" && (v = value()) && dvkbench::AddSetting(v, o.dorvekEnv)) {
    } else {
      return false;
    }
  }
  if (o.quick) {
    if (!secondsSet) o.seconds = 4;
    if (!dropsSet) o.drops = 100000;
    if (!memorySet) o.memory = 20000;
    if (!waitSet) o.refusedWait = 20;
  }
  return o.seconds > 0 && o.seconds <= 600 && o.grace >= 0 && o.grace <= 600 && o.drops >= 1000 &&
         o.drops <= 5000000 && o.memory >= 1000 && o.memory <= 5000000 && o.refusedWait >= 2 &&
         o.refusedWait <= 3600 && o.maxMinutes >= 1 && !o.environment.empty();
}

int run(const Options& o) {
  Lab lab(o);
  const bool ok = dvkbench::RunReportingFailure([&] {
    lab.start();
    if (o.runs(1)) {
      hungServers(lab, "1 hung server", "s1-8", {"Tsc"}, 8);
      hungServers(lab, "1 hung server", "s1-32", {"Tsc"}, 32);
    }
    if (o.runs(2)) hungServers(lab, "2 four hung servers", "s2", {"Tsc", "Sec", "Dss", "Ols"}, 8);
    if (o.runs(3)) {
      slowCallers(lab, 4);
      slowCallers(lab, 16);
    }
    if (o.runs(4)) {
      hungCallers(lab, 16, 200);
      hungCallers(lab, 32, 500);
    }
    if (o.runs(5)) refusedCall(lab);
    // Their fault is what they measure: nothing to take away for a control run.
    if (o.runs(6) && !o.control) drops(lab);
    if (o.runs(7) && !o.control) memory(lab);
    if (o.runs(8) && !o.control) order(lab);
  });
  lab.stop();

  std::printf("\ndorvek fault scenarios: %u CPUs, healthy measurement %g s, late answers waited for %g s%s\n",
              std::thread::hardware_concurrency(), o.seconds, o.grace, o.quick ? " (quick)" : "");
  std::printf("%-30s %-92s %-48s %-28s %s\n", "scenario", "measure", "figure", "bound", "");
  bool passed = true;
  for (const Row& r : summary) {
    std::printf("%-30s %-92s %-48s %-28s %s\n", r.scenario.c_str(), r.measure.c_str(), r.figure.c_str(),
                r.bound.c_str(), r.pass ? "PASS" : "FAIL");
    passed = passed && r.pass;
  }
  std::fflush(stdout);
  if (ok && !o.keepWork) {
    lab.removeWork();
  } else {
    dvkbench::ReportWorkDir(lab.work());
  }
  if (!ok) return 3;
  return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The child processes of the run: stand-in servers and callers.
  if (argc == 4 && std::string(argv[1]) == "--target-server") return dvkbench::RunTargetServer(argv[2], argv[3]);
  if (argc >= 5 && std::string(argv[1]) == "--dsi-server") {
    std::map<std::string, unsigned> delays;
    bool log = false;
    for (int i = 5; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--log") {
        log = true;
      } else if (a == "--delay" && i + 1 < argc) {
        const std::string d = argv[++i];
        const size_t eq = d.find('=');
        if (eq == std::string::npos) return 2;
        delays[d.substr(0, eq)] = static_cast<unsigned>(std::atoi(d.c_str() + eq + 1));
      } else {
        return 2;
      }
    }
    return RunDsiServer(argv[2], argv[3], argv[4], delays, log);
  }
  if (argc == 8 && std::string(argv[1]) == "--callers")
    return RunCallerHost(argv[2], argv[3], std::atoi(argv[4]), static_cast<unsigned>(std::atoi(argv[5])),
                         static_cast<unsigned>(std::atoi(argv[6])), std::atol(argv[7]));

  Options options;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  controlRun = options.control;
  dvkbench::NoteProgramName("dvkfaults");
  dvkbench::InstallStopGuard(std::chrono::minutes(options.maxMinutes));
  const int rc = run(options);
  std::fflush(stdout);
  // Skips the ORB's shutdown: everything this run started has been stopped.
  ::_exit(rc);
}
