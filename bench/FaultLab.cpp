/*
 * Runs the shared machinery of the fault scenarios: a run-wide table of measured figures, a Lab
 * that brings up the naming service, the agent and this process's platform once, and Stages that
 * start one measurement's target servers, dorvek and caller processes and tear them down.
 * Lab::start must come before any Stage, and Stage::startDorvek before front, lists or queued,
 * since it resolves dorvek's control object. Calls are Send functions built on dorvek's fronts;
 * their answers land in a caller's AnswerLog, which collect turns into Latencies. Servers started
 * with --log are read back by readServerLog.
 */
#include "FaultLab.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "BenchWorkload.h"
#include "Dorvek_DssIdl.hh"
#include "Dorvek_OlsIdl.hh"
#include "Dorvek_SecIdl.hh"
#include "Process.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace dvkfaults {

// Milliseconds from a to b, negative when b is earlier; two points 1.5 s apart give 1500.0.
double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Both infinities print as "never", which is how kNever (an unanswered call) shows; otherwise
// printf rounding applies, so number(2.456, 1) gives "2.5".
std::string number(double v, int decimals) {
  if (std::isinf(v)) return "never";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// ---------------------------------------------------------------------------
// The summary.

namespace {

// One reported figure, kept for the final table.
struct Row {
  std::string scenario, measure, figure, bound;
  bool pass;
};
// Rows in the order report was called; PrintSummary prints them in that order.
std::vector<Row> summary;

// Read at each report, so only rows reported after SetControlRun(true) carry the suffix.
bool controlRun = false;  // every row says so

}  // namespace

void SetControlRun(bool control) { controlRun = control; }

void report(const std::string& scenario, const std::string& measure, const std::string& figure,
            const std::string& bound, bool pass) {
  // The "(control)" suffix goes onto the stored scenario only; the live line below does not print
  // the scenario.
  summary.push_back({scenario + (controlRun ? " (control)" : ""), measure, figure, bound, pass});
  std::printf("  %-62s %-34s bound: %-28s %s\n", measure.c_str(), figure.c_str(), bound.c_str(),
              pass ? "PASS" : "FAIL");
  // Flushed so that each figure shows at once even when stdout is a pipe or file.
  std::fflush(stdout);
}

// The result is the AND of every row's pass flag, so an empty summary counts as passed.
bool PrintSummary(const Options& o) {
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
  return passed;
}

// ---------------------------------------------------------------------------
// The processes.

KvoMessageTag makeTag(CORBA::ULong index) { return dvkbench::CallerTag("dvkfaults", "dvkfaults", index); }

// 16777216 bytes is 2^24, set as this process's ORB message limit around platform initialisation.
const char* const kBigMessages = "16777216";

// _unchecked_narrow makes no remote call to check the type; the returned reference is the caller's
// to release.
KvoProcessIdl_ptr replyOf(const std::string& ior) {
  CORBA::Object_var obj = VelmoORB::inst->orb()->string_to_object(ior.c_str());
  return KvoProcessIdl::_unchecked_narrow(obj.in());
}

// binDir_ is where ascagent, and dorvek when Options::dorvek is empty, are looked for.
Lab::Lab(const Options& options) : options_(options), binDir_(dvkbench::SelfDirectory()) {}

// Order matters: the naming service's port must be known before childEnv, and the environment must
// be set before Initialize reads it.
void Lab::start() {
  work_ = dvktest::MakeTempDir("dvkfaults");
  if (work_.empty()) throw Failure("cannot create a work directory");
  dvkbench::NoteWorkDir(work_);
  port_ = dvkbench::StartNamingService(names_, work_);
  Progress("naming service on 127.0.0.1:" + std::to_string(port_) + ", work directory " + work_);
  // This process is pointed at the same naming service as its children.
  for (const auto& kv : childEnv()) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
  // Many threads of this process call the one front process: its default of
  // 5 connections per server would queue them here, not in dorvek.
  ::setenv("ORBmaxGIOPConnectionPerServer", "128", 1);
  ::setenv("ORBgiopMaxMsgSize", kBigMessages, 1);  // the refused call is sent from here
  // A Failure here leaves the naming service running for stop (called by the destructor) to end.
  if (!Velmorin::Initialize(options_.environment.c_str(), "DvkFaults").isValid())
    throw Failure("cannot initialise the platform in this process");
  ::unsetenv("ORBmaxGIOPConnectionPerServer");
  ::unsetenv("ORBgiopMaxMsgSize");
  // 60000 ms: a hung peer makes a call fail after a minute instead of blocking the run.
  Velmorin::SetORBTimeout(60000);  // no call of the run waits forever
  // Returns once "ready" appears in the agent's output.
  dvkbench::StartAndWait(agent_, "ascagent", binDir_ + "/ascagent", {"-e", options_.environment}, childEnv(), work_,
                         "", "ready");
}

void Lab::stop() {
  agent_.stop(std::chrono::seconds(2));
  names_.stop(std::chrono::seconds(2));
}

void Lab::removeWork() {
  dvktest::RemoveTree(work_);
  work_.clear();
}

// logs_ is a deque, so emplace_back leaves earlier AnswerLogs where they are; the reply object and
// Caller::log both point at the new back element. The name "caller<N>" uses the log count, so each
// is unique.
Caller Lab::newCaller(unsigned delayMs) {
  logs_.emplace_back();
  CORBA::Object_var ref = ActivateReplyObject("caller" + std::to_string(logs_.size()), logs_.back(), delayMs);
  return Caller{KvoProcessIdl::_unchecked_narrow(ref.in()), &logs_.back()};
}

const char* const kModules[5] = {"Tsc", "LstServer", "Ols", "Sec", "Dss"};

// began_ is the start of the duration the destructor prints.
Stage::Stage(Lab& lab, const std::string& name) : lab_(lab), name_(name), began_(Clock::now()) {
  Progress("stage " + name);
}

// Teardown runs before the duration is taken, so it counts; 12345 ms prints as "12.3 s".
Stage::~Stage() {
  stop();
  Progress("stage " + name_ + " took " + number(msBetween(began_, Clock::now()) / 1000, 1) + " s");
}

// The record is kept so restartServer can repeat the same modules, options and environment. The
// Child sits behind a unique_ptr, so the returned reference survives servers_ growing.
Child& Stage::startSharedServer(const std::vector<std::string>& modules, const std::vector<std::string>& options,
                                const Env& extra) {
  servers_.push_back(ServerProcess{modules, options, extra, nullptr});
  return startServerProcess(servers_.back());
}

// For modules {"Tsc", "Ols"} in stage "s1", bindings is "Tsc=Tsc_s1,Ols=Ols_s1" and the label
// "Tsc+Ols".
Child& Stage::startServerProcess(ServerProcess& s) {
  std::string bindings, label;
  for (const std::string& m : s.modules) {
    bindings += (bindings.empty() ? "" : ",") + m + "=" + serverName(m);
    label += (label.empty() ? "" : "+") + m;
  }
  // A restarted server's output is kept beside the killed one's.
  if (!killed_.empty()) label += "-" + std::to_string(killed_.size() + 1);
  std::vector<std::string> args = {"--server", lab_.options().environment, bindings};
  args.insert(args.end(), s.options.begin(), s.options.end());
  Env env = lab_.childEnv();
  env.insert(env.end(), s.extra.begin(), s.extra.end());
  s.child = std::make_unique<Child>();
  // The server is this same program run with --server.
  dvkbench::StartAndWait(*s.child, name_ + "-" + label, dvkbench::SelfPath(), args, env, lab_.work(), "", "ready");
  return *s.child;
}

// Searched newest first, so the latest process serving the module wins; Failure if none does.
Stage::ServerProcess& Stage::serverProcess(const std::string& module) {
  for (auto s = servers_.rbegin(); s != servers_.rend(); ++s)
    if (std::find(s->modules.begin(), s->modules.end(), module) != s->modules.end()) return *s;
  throw Failure("no server of " + module);
}

Child& Stage::server(const std::string& module) { return *serverProcess(module).child; }

// Polls every millisecond for up to 10 s after SIGKILL; ended is read right after the process is
// seen gone. The killed Child moves to killed_ so its output stays readable, and the same record
// is restarted.
Child& Stage::restartServer(const std::string& module, Clock::time_point* ended) {
  ServerProcess& s = serverProcess(module);
  s.child->signal(SIGKILL);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (s.child->running()) {
    if (Clock::now() >= end) throw Failure("a killed server did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ended) *ended = Clock::now();
  killed_.push_back(std::move(s.child));
  return startServerProcess(s);
}

// Each module's object id is the stage-specific server name, so dorvek finds only this stage's
// servers. The options' dorvekEnv is appended last, after extraEnv.
void Stage::startDorvek(const std::vector<std::string>& extraArgs, const Env& extraEnv) {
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
  // Dorvek counts as up when "Dorvek Online" appears in its trace file, not in stdout.
  dvkbench::StartAndWait(dorvek_, name_ + "-dorvek", program, args, env, lab_.work(), trace, "Dorvek Online");
  control_ = dvkbench::Resolve<DorvekIdl>(dorvekName(), "DorvekIdl", "no DorvekIdl in dorvek");
}

// All processes are started before any is waited for, then share one 60 s deadline. Only processes
// from index first onward are read, and every "ior " line counts, so one process may yield several
// references.
std::vector<std::string> Stage::startCallers(int processes, const std::vector<CallerGroup>& groups,
                                             unsigned intervalMs, long calls) {
  const size_t first = callers_.size();
  for (int i = 0; i < processes; ++i) {
    callers_.push_back(std::make_unique<Child>());
    const std::string name = name_ + "-caller" + std::to_string(callers_.size());
    if (!callers_.back()->start(name, dvkbench::SelfPath(),
                                {"--callers", lab_.options().environment, dorvekName(), CallerGroupsText(groups),
                                 std::to_string(intervalMs), std::to_string(calls),
                                 number(lab_.options().grace, 3)},
                                lab_.childEnv(), lab_.work()))
      throw Failure("cannot start " + name);
  }
  std::vector<std::string> iors;
  const auto end = Clock::now() + std::chrono::seconds(60);
  for (size_t i = first; i < callers_.size(); ++i) {
    Child& c = *callers_[i];
    // Polled in 200 ms steps; a caller that has ended or runs past the deadline fails the run with
    // its error output.
    while (!dvkbench::WaitForText(c.stdoutPath(), "ready", std::chrono::milliseconds(200)))
      if (!c.running() || Clock::now() >= end) throw Failure("a caller did not come up: " + c.errorTail());
    std::istringstream out(dvktest::ReadFile(c.stdoutPath()));
    for (std::string line; std::getline(out, line);)
      if (line.compare(0, 4, "ior ") == 0) iors.push_back(line.substr(4));
  }
  return iors;
}

void Stage::stopCallers() {
  for (auto& c : callers_) c->stop(std::chrono::milliseconds(0));
  callers_.clear();
}

// dump's list entries become name → length; a name listed twice keeps its last length.
std::map<std::string, long> Stage::lists() {
  DvkListLengthList_var lists;
  control_->dump(lists.out(), false);
  std::map<std::string, long> lengths;
  for (CORBA::ULong i = 0; i < lists->length(); ++i) lengths[lists[i].listName.in()] = lists[i].listLength;
  return lengths;
}

// Callers go first so that no new calls reach dorvek while it and the servers are stopped.
void Stage::stop() {
  stopCallers();
  dorvek_.stop(std::chrono::milliseconds(0));
  for (auto& s : servers_) s.child->stop(std::chrono::milliseconds(0));
  servers_.clear();
  for (auto& k : killed_) k->stop(std::chrono::milliseconds(0));
  killed_.clear();
}

// ---------------------------------------------------------------------------
// Callers.

CallingThread::CallingThread(std::function<void()> body)
    : thread_([this, body = std::move(body)] {
        // Registers this std::thread with omniORB's thread library for the ORB calls in body;
        // released before the thread ends.
        omni_thread::create_dummy();
        try {
          body();
        } catch (const CORBA::Exception& e) {
          // CORBA exceptions are kept as text; join raises error_ again as a Failure.
          error_ = VelmoORB::inst->exceptionToString(e);
        } catch (const std::exception& e) {
          error_ = e.what();
        }
        omni_thread::release_dummy();
      }) {}

void CallingThread::join() {
  thread_.join();
  if (!error_.empty()) throw Failure(error_);
}

// Every thread is joined even after one fails, so none outlives the call; the first error in deque
// order is raised.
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

void sendBurst(const std::vector<Caller>& callers, long calls, const Send& send) {
  // Every caller gets its own copy of the same send.
  sendBurst(callers, calls, std::vector<Send>(callers.size(), send));
}

void sendBurst(const std::vector<Caller>& callers, long calls, const std::vector<Send>& sends) {
  std::deque<CallingThread> threads;
  for (size_t i = 0; i < callers.size(); ++i)
    threads.emplace_back([&, i, reply = callers[i].reply.in()] {
      for (long k = 1; k <= calls; ++k) sends[i](static_cast<CORBA::ULong>(k), reply);
    });
  joinAll(threads);
}

// A fresh caller sends index 1 and waits up to 20 s for its single answer.
void warm(Lab& lab, const std::string& what, const Send& send) {
  Caller c = lab.newCaller();
  send(1, c.reply.in());
  if (!c.log->waitFor(1, Clock::now() + std::chrono::seconds(20)))
    throw Failure("the warm-up call of " + what + " was not answered");
}

// The window is inclusive at both ends; 0 when no front call began inside it.
double Paced::maxAcceptMs(Clock::time_point from, Clock::time_point to) const {
  double m = 0;
  for (const auto& a : accepts)
    if (a.first >= from && a.first <= to) m = std::max(m, a.second);
  return m;
}

namespace {

// What the caller saw of the calls sent at these times, once their answers
// came or `grace` has passed.
Latencies collect(const Caller& caller, const std::vector<Clock::time_point>& sentAt, double grace) {
  // Waits for as many answers as calls sent, with grace in seconds (5 → 5 s); Measure runs whether
  // or not all came.
  caller.log->waitFor(sentAt.size(), Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(grace)));
  return Measure(sentAt, caller.log->answers());
}

}  // namespace

Paced paced(const Caller& caller, double rate, double seconds, double grace, const Send& send,
            const std::atomic<bool>* until) {
  Paced p;
  std::vector<Clock::time_point> sentAt;
  // At rate 200 the period is 5 ms; for 10 seconds total is round(2000) = 2000 calls. With until,
  // total is ignored.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const size_t total = static_cast<size_t>(std::llround(rate * seconds));
  Clock::time_point next = Clock::now();
  while (until ? !until->load() : sentAt.size() < total) {
    std::this_thread::sleep_until(next);
    const Clock::time_point before = Clock::now();
    sentAt.push_back(before);
    send(static_cast<CORBA::ULong>(sentAt.size()), caller.reply.in());
    p.accepts.emplace_back(before, msBetween(before, Clock::now()));
    // next moves by whole periods from the start, so a slow call does not shift the schedule:
    // later sends go back to back until they catch up.
    next += period;
  }
  // Only the Latencies base is assigned, keeping the accepts gathered above.
  static_cast<Latencies&>(p) = collect(caller, sentAt, grace);
  return p;
}

std::vector<Latencies> pacedCallers(Lab& lab, const std::vector<Send>& sends, double rate, double seconds,
                                    double grace) {
  std::vector<Latencies> each(sends.size());
  std::deque<CallingThread> threads;
  for (size_t i = 0; i < sends.size(); ++i)
    threads.emplace_back([&, i, caller = lab.newCaller()] { each[i] = paced(caller, rate, seconds, grace, sends[i]); });
  joinAll(threads);
  return each;
}

std::string worstFigure(const Latencies& all, double graceSeconds) {
  return std::to_string(all.answered) + "/" + std::to_string(all.sent) + " answered, worst p99 " +
         latencyFigure(all.p99, graceSeconds);
}

// Each send time is taken before its call, so time spent in the front call counts toward latency.
Latencies burst(const Caller& caller, long calls, double grace, const Send& send) {
  std::vector<Clock::time_point> sentAt;
  for (long k = 1; k <= calls; ++k) {
    sentAt.push_back(Clock::now());
    send(static_cast<CORBA::ULong>(k), caller.reply.in());
  }
  return collect(caller, sentAt, grace);
}

std::string latencyFigure(double ms, double graceSeconds) {
  // With grace 5, an unanswered percentile reads "> 5 s"; 12.7 reads "13 ms" (no decimals).
  return std::isinf(ms) ? "> " + number(graceSeconds, 0) + " s" : number(ms) + " ms";
}

std::string pacedFigure(const Latencies& p, double graceSeconds) {
  return std::to_string(p.answered) + "/" + std::to_string(p.sent) + " answered, p50 " +
         latencyFigure(p.p50, graceSeconds) + ", p99 " + latencyFigure(p.p99, graceSeconds);
}

Send listServerCall(Dorvek_LstServerIdl_ptr frontRef, const std::string& caller) {
  // The front is duplicated into a _var owned by the lambda, so the Send keeps its own reference.
  return [front = Dorvek_LstServerIdl_var(Dorvek_LstServerIdl::_duplicate(frontRef)), caller](
             CORBA::ULong index, KvoProcessIdl_ptr reply) {
    const KvoMessageTag tag = makeTag(index);
    if (caller.empty())
      front->deleteStateList(reply, index, kPriority, tag, timeOf(tag), "faults", 1);
    else
      front->deleteStateList(reply, index, kPriority, tag, timeOf(tag), caller.c_str(),
                             static_cast<CORBA::UShort>(index));
  };
}

Send taskSchedulerCall(Dorvek_TscIdl_ptr frontRef) {
  return [front = Dorvek_TscIdl_var(Dorvek_TscIdl::_duplicate(frontRef))](CORBA::ULong index,
                                                                          KvoProcessIdl_ptr reply) {
    const KvoMessageTag tag = makeTag(index);
    front->getDates(reply, index, kPriority, tag, timeOf(tag), 1);
  };
}

// Each front is resolved once; every lambda holds a copy of its _var.
std::map<std::string, Send> moduleCalls(Stage& stage) {
  Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
  Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
  Dorvek_SecIdl_var sec = stage.front<Dorvek_SecIdl>("Sec");
  Dorvek_DssIdl_var dss = stage.front<Dorvek_DssIdl>("Dss");
  Dorvek_OlsIdl_var ols = stage.front<Dorvek_OlsIdl>("Ols");
  return {
      {"Tsc", taskSchedulerCall(tsc.in())},
      {"LstServer", listServerCall(lst.in())},
      {"Sec",
       [sec](CORBA::ULong i, KvoProcessIdl_ptr r) {
         const KvoMessageTag t = makeTag(i);
         sec->loadUserProfile(r, i, kPriority, t, timeOf(t), "operator");
       }},
      {"Dss",
       [dss](CORBA::ULong i, KvoProcessIdl_ptr r) {
         const KvoMessageTag t = makeTag(i);
         dss->unlockScenario(r, i, kPriority, t, timeOf(t), 7);
       }},
      {"Ols",
       [ols](CORBA::ULong i, KvoProcessIdl_ptr r) {
         const KvoMessageTag t = makeTag(i);
         ols->read(r, i, kPriority, t, timeOf(t), "faults", "*");
       }},
  };
}

// Servers start before dorvek so it finds them under this stage's names; the warm-up leaves dorvek
// connected to the list server.
Send startTaskAndListServers(Lab& lab, Stage& stage, const std::vector<std::string>& dorvekArgs) {
  stage.startServer("Tsc");
  stage.startServer("LstServer");
  stage.startDorvek(dorvekArgs);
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

// The condition is checked once before any deadline test, so one that already holds returns true
// at once.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A call that arrived twice and returned once is unfinished.
std::set<std::string> ServerLog::unfinished() const {
  std::set<std::string> calls;
  for (const auto& a : arrived)
    if (a.second > (returned.count(a.first) ? returned.at(a.first) : 0)) calls.insert(a.first);
  return calls;
}

ServerLog readServerLog(const Child& server) {
  ServerLog log;
  std::istringstream out(dvktest::ReadFile(server.stdoutPath()));
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::string kind, op, call;
    long long arrived = 0, returned = 0;
    // Lines lacking a kind, an operation and a number are skipped. An "event" line carries a
    // second number before the call name; both numbers are read and discarded.
    if (!(words >> kind >> op >> arrived)) continue;
    if (kind == "arrive" && words >> call) ++log.arrived[call];
    if (kind == "event" && words >> returned >> call) ++log.returned[call];
  }
  return log;
}

}  // namespace dvkfaults
