// Benchmark of dorvek's forwarding path. Starts on loopback its own naming
// service, the application-state agent, a quiet task scheduler (which also
// serves a plain front of the same shape) and dorvek, then measures one task
// scheduler operation with the same arguments on every path:
//   1. accept rate of dorvek's front against a plain two-way call,
//   2. answers per second and call-to-answer latency through dorvek against
//      direct dynamic calls to the task scheduler, with 1 and N client threads,
//   3. dorvek's resident memory per message waiting for an unreachable server,
//      and after the backlog drained (measured first, on a fresh dorvek).
// Prints one table. Every loop is bounded in count and time; every process it
// started is stopped by its process id, on failure and interruption too.
//
//   dvkbench [--operation getDates|setDates] [--seconds S] [--rounds R] [--threads N]
//            [--only accept|forwarding|backlog]
//            [--backlog N] [--environment NAME] [--keep-work] [--max-minutes M]
//            [--dorvek-env VAR=VALUE]...      (a setting tried on dorvek: queue tunable, ORB parameter)
//            [--dorvek-wrapper "/usr/bin/valgrind --tool=massif ..."]   (runs dorvek under a profiler)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchServants.h"
#include "BenchWorkload.h"
#include "DorvekIdl.hh"
#include "Dorvek_TscIdl.hh"
#include "Process.h"
#include "Velmorin.h"
#include "VelmoORB.h"

#include <omniORB4/omniORB.h>  // after the ORB's own headers

using namespace dvkbench;

namespace {

const char* const kUsage =
    "usage: dvkbench [--operation getDates|setDates] [--seconds S] [--rounds R] [--threads N] [--backlog N]\n"
    "                [--only accept|forwarding|backlog] [--connections N]\n"
    "                [--environment NAME] [--keep-work] [--max-minutes M] [--dorvek-env VAR=VALUE]...\n"
    "                [--dorvek-wrapper \"/path/of/profiler and its options\"]\n";

struct Options {
  std::string operation = "getDates";
  double seconds = 2;          // length of each measurement
  int rounds = 3;              // measurements of each figure
  std::string only;            // one part alone: accept, forwarding or backlog
  int threads = 8;             // client threads of the wide measurement
  int connections = 16;        // this process's connections per server (the ORB's default is 5)
  long backlog = 100000;       // messages left waiting for an unreachable server
  std::string environment = "dvkbench";
  bool keepWork = false;
  Env dorvekEnv;               // settings tried on dorvek (queue tunables, ORB parameters)
  std::vector<std::string> dorvekWrapper;  // a profiler that runs dorvek, program path first
  long maxMinutes = 20;        // the whole run
  // Fixed bounds of every loop besides its time.
  long maxCallsPerMeasure = 2000000;
  int warmupCalls = 300;
};

// Client threads that fill the backlog.
const int kBacklogSenders = 4;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }


// ---------------------------------------------------------------------------
// The processes of the run.

class Platform {
 public:
  Platform(const Options& options, const std::string& binDir) : options_(options), binDir_(binDir) {}
  ~Platform() { stopAll(); }

  void start() {
    work_ = dvktest::MakeTempDir("dvkbench");
    if (work_.empty()) throw Failure("cannot create a work directory");
    NoteWorkDir(work_);
    startNaming();
    const Env env = LoopbackEnv(port_);
    Progress("naming service on 127.0.0.1:" + std::to_string(port_) + ", work directory " + work_);
    startAndWait(agent_, "ascagent", binDir_ + "/ascagent", {"-e", options_.environment}, env, "", "ready");
    startTarget();
    Env dorvekEnv = env;
    dorvekEnv.push_back({"KVO_TRACE_FILE", work_ + "/dorvek.trace"});
    dorvekEnv.push_back({"KVO_ERROR_LOG", work_ + "/dorvek.errors"});
    dorvekEnv.insert(dorvekEnv.end(), options_.dorvekEnv.begin(), options_.dorvekEnv.end());
    // A wrapper (a profiler) runs dorvek in its own process: the process id stays dorvek's.
    std::vector<std::string> command = options_.dorvekWrapper;
    command.insert(command.end(), {binDir_ + "/dorvek", "-e", options_.environment, "-n", "Dorvek"});
    const std::string program = command.front();
    command.erase(command.begin());
    startAndWait(dorvek_, "dorvek", program, command, dorvekEnv, work_ + "/dorvek.trace", "Dorvek Online");
    Progress("dorvek online, process id " + std::to_string(dorvek_.pid()));
  }

  void startTarget() {
    startAndWait(target_, "target", SelfPath(), {"--target-server", options_.environment}, LoopbackEnv(port_), "",
                 "ready");
  }
  void stopTarget() { target_.stop(); }
  pid_t dorvekPid() const { return dorvek_.pid(); }
  bool dorvekRunning() { return dorvek_.running(); }
  const std::string& work() const { return work_; }
  // This process's ORB uses the private naming service and loopback only.
  void exportToThisProcess() const {
    for (const auto& kv : LoopbackEnv(port_)) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
  }

  void stopAll() {
    dorvek_.stop();
    target_.stop();
    agent_.stop();
    names_.stop();
  }
  void removeWork() {
    dvktest::RemoveTree(work_);
    work_.clear();
  }

 private:
  void startNaming() { port_ = StartNamingService(names_, work_); }

  void startAndWait(Child& child, const std::string& name, const std::string& program,
                    const std::vector<std::string>& args, const Env& env, const std::string& readyFile,
                    const std::string& readyText) {
    StartAndWait(child, name, program, args, env, work_, readyFile, readyText);
  }

  const Options& options_;
  std::string binDir_;
  std::string work_;
  int port_ = -1;
  Child names_, agent_, target_, dorvek_;
};

// ---------------------------------------------------------------------------
// Measurements.

std::atomic<CORBA::ULong> nextIndex{1};

KvoMessageTag makeTag(const std::string& environment) { return dvkbench::CallerTag(environment, "dvkbench", 0); }

KvoTimeValIdl timeNow() {
  const timeval t = Velmorin::GetTime();
  KvoTimeValIdl v;
  v.sec = static_cast<CORBA::ULong>(t.tv_sec);
  v.usec = static_cast<CORBA::ULong>(t.tv_usec);
  return v;
}

struct Sample {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
  uint64_t calls = 0;
};

double percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(std::floor(q * sorted.size())));
  return sorted[at];
}

// The measurements of one figure, one per round.
using Rounds = std::vector<Sample>;

// Each field's median over the rounds.
Sample median(const Rounds& rounds) {
  auto mid = [&](double Sample::*field) {
    std::vector<double> v;
    for (const Sample& s : rounds) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  Sample m;
  m.perSecond = mid(&Sample::perSecond);
  m.p50us = mid(&Sample::p50us);
  m.p99us = mid(&Sample::p99us);
  for (const Sample& s : rounds) m.calls += s.calls;
  return m;
}

// One client call: sends it and says when its answer arrived; throws Failure
// (or a CORBA exception) when it went wrong.
using Call = std::function<Clock::time_point(int thread)>;

// `threads` client threads each repeat call() in a closed loop (the next call
// once the last one is answered) for the measurement's time.
Sample closedLoop(const Options& options, int threads, const Call& call) {
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::string> errors(threads);
  std::vector<Clock::time_point> ended(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  const long perThread = options.maxCallsPerMeasure / threads;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      omni_thread::create_dummy();
      try {
        for (int i = 0; i < options.warmupCalls; ++i) call(t);
        ++ready;
        while (!go) std::this_thread::sleep_for(std::chrono::microseconds(200));
        latencies[t].reserve(200000);
        for (long i = 0; i < perThread && !stop; ++i) {
          const Clock::time_point sent = Clock::now();
          latencies[t].push_back(micros(call(t) - sent));
        }
      } catch (const CORBA::Exception& e) {
        errors[t] = VelmoORB::inst->exceptionToString(e);
        ++ready;
      } catch (const std::exception& e) {
        errors[t] = e.what();
        ++ready;
      }
      ended[t] = Clock::now();
      omni_thread::release_dummy();
    });
  }
  const auto warmEnd = Clock::now() + std::chrono::seconds(120);
  while (ready < threads && Clock::now() < warmEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Clock::time_point start = Clock::now();
  go = true;
  const auto measureEnd = start + std::chrono::duration<double>(options.seconds);
  while (Clock::now() < measureEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (std::thread& t : pool) t.join();
  for (const std::string& e : errors)
    if (!e.empty()) throw Failure(e);
  if (ready < threads) throw Failure("the warm-up calls did not end in time");

  Sample s;
  std::vector<double> all;
  Clock::time_point last = start;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    last = std::max(last, ended[t]);
  }
  std::sort(all.begin(), all.end());
  s.calls = all.size();
  s.perSecond = s.calls / secondsBetween(start, last);
  s.p50us = percentile(all, 0.50);
  s.p99us = percentile(all, 0.99);
  return s;
}

// Calls per second of a two-way front call from one thread, without waiting
// for answers. Afterwards waits until every answer came, so that the next
// measurement starts on an empty queue.
Sample acceptRate(const Options& options, const Workload& workload, Dorvek_TscIdl_ptr front,
                  KvoProcessIdl_ptr reply, ReplySlot* answers) {
  KvoMessageTag tag = makeTag(options.environment);
  const KvoTimeValIdl time = timeNow();
  uint64_t expected = answers ? answers->count() : 0;  // answers the slot will have had
  auto send = [&] {
    tag.index = nextIndex++;
    workload.callFront(front, reply, tag, time);
    ++expected;
  };
  for (int i = 0; i < options.warmupCalls; ++i) send();
  if (answers && !answers->waitFor(expected, Clock::now() + std::chrono::seconds(60)))
    throw Failure("the answers of the warm-up calls did not come");
  const Clock::time_point start = Clock::now();
  const auto end = start + std::chrono::duration<double>(options.seconds);
  uint64_t measured = 0;
  for (; measured < static_cast<uint64_t>(options.maxCallsPerMeasure) && Clock::now() < end; ++measured) send();
  const Clock::time_point stop = Clock::now();
  if (answers && !answers->waitFor(expected, Clock::now() + std::chrono::seconds(300)))
    throw Failure("only " + std::to_string(answers->count()) + " of " + std::to_string(expected) +
                  " answers came after the accept-rate calls");
  Sample s;
  s.calls = measured;
  s.perSecond = measured / secondsBetween(start, stop);
  return s;
}

// Messages in dorvek's queues (everything but the peer entry).
long queuedInDorvek(DorvekIdl_ptr control) {
  DvkListLengthList_var lists;
  control->dump(lists.out(), false);
  long total = 0;
  for (CORBA::ULong i = 0; i < lists->length(); ++i)
    if (std::string(lists[i].listName.in()) != "peer") total += lists[i].listLength;
  return total;
}

struct Backlog {
  long sent = 0;
  long queued = 0;
  long long before = 0, withBacklog = 0, after = 0;  // resident bytes of dorvek
  double retrySeconds = 0;    // from the server's return to the first answer
  double drainPerSecond = 0;  // answers per second from the first to the last
};

// Stops the target, leaves options.backlog messages waiting in dorvek, starts
// the target again and waits for the backlog to drain; dorvek's resident
// memory before, with the backlog and after.
Backlog backlogMemory(const Options& options, const Workload& workload, Platform& platform,
                      Dorvek_TscIdl_ptr front, DorvekIdl_ptr control, const std::vector<KvoProcessIdl_var>& replies,
                      std::vector<ReplySlot>& slots, int senders) {
  Backlog b;
  std::vector<uint64_t> answeredBefore(senders);
  for (int t = 0; t < senders; ++t) answeredBefore[t] = slots[t].count();
  platform.stopTarget();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let dorvek settle before the first figure
  b.before = ResidentBytes(platform.dorvekPid());

  Progress("sending " + std::to_string(options.backlog) + " calls while the task scheduler is down");
  std::vector<long> sent(senders, 0);
  std::vector<std::string> errors(senders);
  const auto sendEnd = Clock::now() + std::chrono::seconds(600);
  std::vector<std::thread> pool;
  for (int t = 0; t < senders; ++t) {
    pool.emplace_back([&, t] {
      omni_thread::create_dummy();
      try {
        KvoMessageTag tag = makeTag(options.environment);
        const KvoTimeValIdl time = timeNow();
        const long share = options.backlog / senders + (t < options.backlog % senders ? 1 : 0);
        for (long i = 0; i < share && Clock::now() < sendEnd; ++i) {
          tag.index = nextIndex++;
          workload.callFront(front, replies[t].in(), tag, time);
          ++sent[t];
        }
      } catch (const CORBA::Exception& e) {
        errors[t] = VelmoORB::inst->exceptionToString(e);
      }
      omni_thread::release_dummy();
    });
  }
  for (std::thread& t : pool) t.join();
  for (const std::string& e : errors)
    if (!e.empty()) throw Failure("backlog call failed: " + e);
  for (long n : sent) b.sent += n;
  if (b.sent < options.backlog) throw Failure("the backlog calls took longer than their limit");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  b.queued = queuedInDorvek(control);
  b.withBacklog = ResidentBytes(platform.dorvekPid());
  Progress(std::to_string(b.queued) + " messages wait in dorvek; starting the task scheduler again");

  const Clock::time_point restart = Clock::now();
  platform.startTarget();
  const auto drainEnd = Clock::now() + std::chrono::seconds(900);
  // The first answer comes when dorvek's next retry finds the server: the
  // drain rate counts from there, the back-off before it is its own figure.
  auto answered = [&] {
    uint64_t n = 0;
    for (int t = 0; t < senders; ++t) n += slots[t].count() - answeredBefore[t];
    return n;
  };
  while (answered() == 0 && Clock::now() < drainEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Clock::time_point firstAnswer = Clock::now();
  Clock::time_point lastAnswer = firstAnswer;
  for (int t = 0; t < senders; ++t) {
    Clock::time_point last;
    if (!slots[t].waitFor(answeredBefore[t] + sent[t], drainEnd, &last))
      throw Failure("the backlog did not drain in time (" + std::to_string(queuedInDorvek(control)) + " left)");
    lastAnswer = std::max(lastAnswer, last);
  }
  b.retrySeconds = secondsBetween(restart, firstAnswer);
  b.drainPerSecond = b.sent / std::max(secondsBetween(firstAnswer, lastAnswer), 1e-3);
  while (queuedInDorvek(control) != 0 && Clock::now() < drainEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  b.after = ResidentBytes(platform.dorvekPid());
  return b;
}

// ---------------------------------------------------------------------------
// The table.

std::string number(double v, int decimals = 0) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string mebibytes(long long bytes) { return number(bytes / 1048576.0, 1) + " MiB"; }

void row(const std::string& measure, const std::string& dorvek, const std::string& reference,
         const std::string& ratio, const std::string& target, const std::string& verdict) {
  std::printf("%-56s %12s %12s %7s %9s  %s\n", measure.c_str(), dorvek.c_str(), reference.c_str(), ratio.c_str(),
              target.c_str(), verdict.c_str());
}

const char* met(bool ok) { return ok ? "met" : "MISSED"; }

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

// What a run measured; a part left out by --only stays empty.
struct Results {
  Rounds acceptFront, acceptPlain, front1, direct1, frontN, directN;
  bool backlogMeasured = false;
  Backlog backlog;
  uint64_t invalidAnswers = 0;
};

void printTable(const Options& options, const Workload& workload, const Results& r) {
  const std::string n = std::to_string(options.threads);
  std::printf(
      "\ndorvek forwarding benchmark: TscIdl::%s, median of %d rounds of %g s, %u CPUs (%s), omniORB %s,\n"
      "client connections per server: %d\n",
      workload.operation(), options.rounds, options.seconds, std::thread::hardware_concurrency(), cpuModel().c_str(),
      omniORB::versionString(), options.connections);
  row("measure", "dorvek", "reference", "ratio", "target", "");
  if (!r.acceptFront.empty()) {
    const Sample front = median(r.acceptFront), plain = median(r.acceptPlain);
    row("accept rate, 1 thread (calls/s) [vs plain two-way]", number(front.perSecond), number(plain.perSecond),
        number(front.perSecond / plain.perSecond, 2), ">= 0.80", met(front.perSecond >= 0.8 * plain.perSecond));
  }
  auto forwarding = [&](const std::string& threads, const Rounds& viaDorvek, const Rounds& direct, bool rateTarget) {
    if (viaDorvek.empty()) return;
    const Sample f = median(viaDorvek), d = median(direct);
    const double rate = f.perSecond / d.perSecond;
    row("answers/s, " + threads + " [vs direct DII]", number(f.perSecond), number(d.perSecond), number(rate, 2),
        rateTarget ? ">= 0.25" : "", rateTarget ? met(rate >= 0.25) : "");
    // Each answer costs three calls (caller to front, front to target, front
    // to caller) against the direct call's one: a third of the direct rate is
    // the forwarding floor.
    row("answers/s, " + threads + " [vs the three-call floor]", number(f.perSecond), number(d.perSecond / 3),
        number(3 * rate, 2), rateTarget ? ">= 0.75" : "", rateTarget ? met(3 * rate >= 0.75) : "");
    const double added = (f.p50us - d.p50us) / d.p50us;
    const double addedTarget = rateTarget ? 1.0 : 3.0;
    row("latency p50 (us), " + threads + " [added / direct]", number(f.p50us), number(d.p50us), number(added, 2),
        "<= " + number(addedTarget, 2), met(added <= addedTarget));
    row("latency p99 (us), " + threads, number(f.p99us), number(d.p99us), number(f.p99us / d.p99us, 2), "", "");
  };
  forwarding("1 thread", r.front1, r.direct1, false);
  forwarding(n + " threads", r.frontN, r.directN, true);
  if (r.backlogMeasured) {
    const Backlog& b = r.backlog;
    const double perMessage = b.queued > 0 ? static_cast<double>(b.withBacklog - b.before) / b.queued : 0;
    row("resident per waiting message (bytes), " + std::to_string(b.queued) + " waiting", number(perMessage), "",
        "", "<= 1536", met(b.queued > 0 && perMessage <= 1536));
    const double retained =
        b.withBacklog > b.before ? static_cast<double>(b.after - b.before) / (b.withBacklog - b.before) : 0;
    row("resident after drain [vs before the backlog]", mebibytes(b.after), mebibytes(b.before),
        number(retained, 2), "<= 0.10", met(retained <= 0.10));
    std::printf("  resident with the backlog: %s; the first answer came %.1f s after the task scheduler came back,\n"
                "  then the backlog drained at %.0f answers/s\n",
                mebibytes(b.withBacklog).c_str(), b.retrySeconds, b.drainPerSecond);
    std::printf("  ratio of the drain row: share of the backlog's growth still resident after the drain\n");
  }
  if (r.invalidAnswers)
    std::printf("  WARNING: %llu answers did not carry the target's status and values\n",
                static_cast<unsigned long long>(r.invalidAnswers));
}

// ---------------------------------------------------------------------------

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--keep-work") {
      o.keepWork = true;
    } else if (a == "--operation" && (v = value())) {
      o.operation = v;
    } else if (a == "--seconds" && (v = value())) {
      o.seconds = std::atof(v);
    } else if (a == "--only" && (v = value()) &&
               (std::string(v) == "accept" || std::string(v) == "forwarding" || std::string(v) == "backlog")) {
      o.only = v;
    } else if (a == "--rounds" && (v = value())) {
      o.rounds = std::atoi(v);
    } else if (a == "--connections" && (v = value())) {
      o.connections = std::atoi(v);
    } else if (a == "--threads" && (v = value())) {
      o.threads = std::atoi(v);
    } else if (a == "--backlog" && (v = value())) {
      o.backlog = std::atol(v);
    } else if (a == "--environment" && (v = value())) {
      o.environment = v;
    } else if (a == "--max-minutes" && (v = value())) {
      o.maxMinutes = std::atol(v);
    } else if (a == "--dorvek-wrapper" && (v = value()) && *v == '/') {
      std::istringstream words(v);
      for (std::string w; words >> w;) o.dorvekWrapper.push_back(w);
    } else if (a == "--dorvek-env" && (v = value()) && AddSetting(v, o.dorvekEnv)) {
    } else {
      return false;
    }
  }
  return o.seconds > 0 && o.seconds <= 600 && o.rounds >= 1 && o.rounds <= 99 && o.threads >= 1 && o.threads <= 64 && o.connections >= 1 && o.connections <= 256 && o.backlog >= 1 &&
         o.backlog <= 10000000 && o.maxMinutes >= 1 && !o.environment.empty();
}

int run(const Options& options, const Workload& workload) {
  // This process and its children reach only loopback and the private naming service.
  Platform platform(options, SelfDirectory());
  const bool ok = RunReportingFailure([&] {
    platform.start();
    // The naming service is known only now: this process's ORB starts after it.
    platform.exportToThisProcess();
    // The ORB's default of 5 connections per server would cap the direct
    // reference of several client threads: this process alone gets more, so
    // the reference is the server's real figure. Children started later do
    // not inherit the setting.
    ::setenv("ORBmaxGIOPConnectionPerServer", std::to_string(options.connections).c_str(), 1);
    if (!Velmorin::Initialize(options.environment.c_str(), "DvkBench").isValid())
      throw Failure("cannot initialise the platform in the benchmark");
    ::unsetenv("ORBmaxGIOPConnectionPerServer");
    Velmorin::SetORBTimeout(60000);  // no call of the benchmark waits forever

    Dorvek_TscIdl_var front = Resolve<Dorvek_TscIdl>("Dorvek", "Dorvek_TscIdl");
    DorvekIdl_var control = Resolve<DorvekIdl>("Dorvek", "DorvekIdl");

    const int clients = std::max(options.threads, kBacklogSenders);
    std::vector<ReplySlot> slots(clients);
    std::vector<CORBA::Object_var> replyRefs = ActivateReplyObjects(workload, slots);
    std::vector<KvoProcessIdl_var> replies;
    for (auto& r : replyRefs) replies.push_back(KvoProcessIdl::_unchecked_narrow(r.in()));

    Results r;
    const bool all = options.only.empty();
    // The backlog first: its figures are then those of a fresh process.
    if (all || options.only == "backlog") {
      Progress("backlog memory");
      r.backlog =
          backlogMemory(options, workload, platform, front.in(), control.in(), replies, slots, kBacklogSenders);
      r.backlogMeasured = true;
    }
    // The task scheduler of the backlog measurement is a new process: its references are taken now.
    Dorvek_TscIdl_var plain = Resolve<Dorvek_TscIdl>("Tsc", kPlainFrontName);
    CORBA::Object_var target = ResolveObject("Tsc", "TscIdl");

    // Through dorvek: one call in flight per client thread, each with its own reply object.
    std::vector<KvoMessageTag> tags(clients, makeTag(options.environment));
    const KvoTimeValIdl time = timeNow();
    const Call viaDorvek = [&](int t) {
      tags[t].index = nextIndex++;
      workload.callFront(front.in(), replies[t].in(), tags[t], time);
      Clock::time_point answered;
      if (!slots[t].waitForIndex(tags[t].index, Clock::now() + std::chrono::seconds(60), &answered))
        throw Failure("an answer did not come within 60 s");
      return answered;
    };
    std::atomic<uint64_t> failedDirectCalls{0};
    const Call direct = [&](int) {
      if (!DirectCall(target.in(), workload)) ++failedDirectCalls;
      return Clock::now();
    };

    // Rounds alternate the reference and dorvek, so that a change in the
    // machine's load touches both sides alike; each figure is the median round.
    for (int round = 1; round <= options.rounds && (all || options.only != "backlog"); ++round) {
      Progress("round " + std::to_string(round) + " of " + std::to_string(options.rounds));
      if (all || options.only == "accept") {
        r.acceptPlain.push_back(acceptRate(options, workload, plain.in(), replies[0].in(), nullptr));
        r.acceptFront.push_back(acceptRate(options, workload, front.in(), replies[0].in(), &slots[0]));
      }
      if (all || options.only == "forwarding") {
        r.direct1.push_back(closedLoop(options, 1, direct));
        r.front1.push_back(closedLoop(options, 1, viaDorvek));
        r.directN.push_back(closedLoop(options, options.threads, direct));
        r.frontN.push_back(closedLoop(options, options.threads, viaDorvek));
      }
      if (failedDirectCalls) throw Failure(std::to_string(failedDirectCalls) + " direct calls failed");
    }
    for (ReplySlot& s : slots) r.invalidAnswers += s.invalid();
    if (!platform.dorvekRunning()) throw Failure("dorvek ended during the run");
    printTable(options, workload, r);
  });
  platform.stopAll();
  if (ok && !options.keepWork) {
    platform.removeWork();
  } else {
    ReportWorkDir(platform.work());
  }
  // The ORB is left to the end of the process: answers may still be on their way in.
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--target-server") return RunTargetServer(argv[2]);
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Workload* workload = Workload::Find(options.operation);
  if (!workload) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  InstallStopGuard(std::chrono::minutes(options.maxMinutes));
  const int rc = run(options, *workload);
  std::fflush(stdout);
  // Skips the ORB's shutdown: everything this run started has been stopped.
  ::_exit(rc);
}
