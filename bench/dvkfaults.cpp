// Fault scenarios of dorvek's queue: does a hung, slow, dead or refusing party
// hold up only itself? Starts on loopback its own naming service and
// application-state agent, then for each measurement fresh stand-in servers
// (processes of their own, so that they can be stopped with SIGSTOP; one
// process may serve several modules, as in a deployment), callers (threads
// of this process, or processes of their own for callers that are slow, hang
// or die; one process may hold many reply objects) and dorvek with the
// default settings, and prints each scenario's figures beside its bound,
// then one summary table.
//
//   1 hung server        8, then 32 callers' calls stuck on a stopped task scheduler; another module at 100/s
//   2 4 hung servers     four modules' servers stopped with calls queued; another module at 100/s
//   3 slow callers       4, then 16 callers taking 500 ms per answer; a healthy caller at 500/s
//   4 hung callers       16, then 32 callers stopped at one moment; a healthy caller at 500/s
//   5 refused call       a call its server's ORB refuses, and 5 callers' 100 calls each to that server
//   6 drops              a backlog expiring, then a dead caller's answers dropped: longest front call of another module
//   7 memory             resident bytes per answer held for a hung caller, per message waiting for a server
//   8 order              a type-1 call to a two-way target that takes 1 s, then the same caller's next call
//   9 dead-caller waves  200 callers hung with answers due, then killed, five rounds, twice; a live caller meanwhile
//  10 shared server      one module hung in a process that serves four others; a caller of each of those
//  11 shared callers     32 slow and 4 healthy reply objects in one process, each calling at 4/s
//  12 later refusals     a server refusing with TRANSIENT (completed NO) 300 ms of every 3 s; 4 callers at 50/s
//  13 raised after acting a server raising MARSHAL, IMP_LIMIT, NO_MEMORY or BAD_PARAM (completed NO) after
//                        running every 5th call; 2 callers: is each call run once?
//  14 killed while idle  a server killed while dorvek's connections to it are idle, restarted at once on its
//                        port; then 8 callers x 20 calls, five rounds: does each call run?
//  15 soak with kills    4 callers at 100/s and a slow one, the server SIGKILLed and restarted 8 times in 3
//                        minutes: "may have run" answers against the calls out at each kill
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
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "Dorvek_OlsIdl.hh"
#include "Dorvek_TscIdl.hh"
#include "FaultLab.h"
#include "FaultServants.h"
#include "Process.h"
#include "VelmoORB.h"

using namespace dvkfaults;

namespace {

const char* const kUsage =
    "usage: dvkfaults [--only N[,N...]] [--quick] [--seconds S] [--grace S] [--drops N] [--memory N]\n"
    "                 [--refused-wait S] [--environment NAME] [--keep-work] [--max-minutes M]\n"
    "                 [--dorvek-env VAR=VALUE]... [--dorvek PATH] [--control]\n"
    "  --only       scenarios to run (1 hung server, 2 four hung servers, 3 slow callers, 4 hung callers,\n"
    "               5 refused call, 6 drops, 7 memory, 8 order, 9 dead-caller waves, 10 shared server\n"
    "               process, 11 shared caller process, 12 later refusals, 13 raised after acting,\n"
    "               14 killed while idle, 15 soak with kills); default all\n"
    "  --quick      shorter measurements and smaller counts (4 s, 100000 drops, 20000 held, -g 20,\n"
    "               one run of two waves of dead callers, 50 calls per caller in 13, two rounds in 14,\n"
    "               40 s and 3 kills in 15)\n"
    "  --seconds    length of each healthy caller's measurement (default 10)\n"
    "  --grace      how long late answers are waited for after the last call (default 5)\n"
    "  --drops      messages expiring and answers dropped in scenario 6 (default 500000)\n"
    "  --memory     messages and held answers measured in scenario 7 (default 100000)\n"
    "  --refused-wait  dorvek's -g in scenario 5, seconds (default 60)\n"
    "  --dorvek-env a setting for every dorvek started (VAR= removes it)\n"
    "  --dorvek     the dorvek program to measure (default: the one beside dvkfaults)\n"
    "  --control    the same runs with every party healthy (nothing stopped, hung, killed or refusing,\n"
    "               no delay, the big call small; scenarios 1 to 5 and 9 to 12): a bound missed then\n"
    "               is the run's own limit, not the engine's\n";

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
  std::map<std::string, Send> sends = moduleCalls(stage);
  const Send healthy = sends["LstServer"];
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
  stage.startCallers(count, {{1, o.control ? 0u : 500u}}, 250, calls);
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
  for (const std::string& ior : stage.startCallers(count, {{1, 0}})) replies.push_back(replyOf(ior));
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
  const Latencies all = Combine(pacedCallers(lab, std::vector<Send>(5, getDates), 10, 10, o.grace));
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
  const std::vector<std::string> dead = stage.startCallers(1, {{1, 0}});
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
    const std::vector<std::string> hung = stage.startCallers(1, {{1, 0}});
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

// 9: waves of dead callers. Each round 200 callers (processes of their own,
// one reply object each) are stopped with 20 answers each due: the answer
// threads go into their first answers together and come back together at the
// call time-out, the other answers are held; then the callers are killed.
// Their answers must go at -g, the pools end at their base size once there
// is nothing to do, and a live caller's calls are answered all along (100/s
// through the round, then 200 at once, which need the answer threads). dorvek's thread count stands for the
// pools' size: its other threads (the ORB's) are the same at the end of each
// round once its connections are made.
const int kWaveCallers = 200, kWaveCalls = 20, kWaveBurst = 200, kWavePeriod = 20;

// What one round saw.
struct Wave {
  long held = 0;                 // answers held before the kill
  double droppedAfter = kNever;  // seconds from the kill until none was held
  int threads = 0;               // dorvek's, once spare ones could end
  Latencies paced, burst;        // the live caller's
  bool liveAnswered() const { return paced.answered == paced.sent && burst.answered == burst.sent; }
};

// The dorvek of the stage, the live caller's call, the dead callers' call.
struct WaveStage {
  Stage& stage;
  Send live, dead;
  pid_t dorvek;
  int base;  // dorvek's threads with its connections made, spare ones ended
  int peak;  // the most seen
};

Wave deadCallerWave(Lab& lab, WaveStage& w) {
  const Options& o = lab.options();
  Wave wave;
  std::vector<KvoProcessIdl_var> replies;
  for (const std::string& ior : w.stage.startCallers(kWaveCallers, {{1, 0}})) replies.push_back(replyOf(ior));
  if (!o.control)
    for (auto& c : w.stage.callers()) c->signal(SIGSTOP);
  std::atomic<bool> over{false};
  CallingThread liveThread([&, caller = lab.newCaller()] { wave.paced = paced(caller, 100, 0, o.grace, w.live, &over); });
  const RaiseOnExit ending{over};
  // Each caller's calls in turn: every one has answers due at once.
  for (int k = 1; k <= kWaveCalls; ++k)
    for (const KvoProcessIdl_var& reply : replies) w.dead(static_cast<CORBA::ULong>(k), reply.in());
  // Past the call time-out of their first answers (10 s): the answer threads are back, the rest is held.
  const auto heldBy = Clock::now() + std::chrono::seconds(12);
  while (Clock::now() < heldBy) {
    wave.held = std::max(wave.held, w.stage.lists()["answers"]);
    w.peak = std::max(w.peak, dvkbench::ThreadCount(w.dorvek));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!o.control)
    for (auto& c : w.stage.callers()) c->signal(SIGKILL);
  const Clock::time_point killed = Clock::now();
  // Dropped once their callers took no answer for the collection period (and a back-off).
  if (waitUntil([&] { return w.stage.lists()["answers"] == 0; }, std::chrono::seconds(2 * kWavePeriod + 15)))
    wave.droppedAfter = msBetween(killed, Clock::now()) / 1000;
  over = true;
  liveThread.join();
  // Nothing to do now: a spare thread ends after 2 s idle.
  waitUntil([&] { return dvkbench::ThreadCount(w.dorvek) == w.base; }, std::chrono::seconds(10));
  wave.threads = dvkbench::ThreadCount(w.dorvek);
  wave.burst = burst(lab.newCaller(), kWaveBurst, o.grace, w.live);
  w.stage.stopCallers();
  return wave;
}

void deadCallerWaves(Lab& lab, int run) {
  const Options& o = lab.options();
  const int rounds = static_cast<int>(scaled(o, 5, 2));
  Stage stage(lab, "s9-" + std::to_string(run));
  WaveStage w{stage, startTaskAndListServers(lab, stage, {"-g", std::to_string(kWavePeriod)}), {}, stage.dorvekPid(), 0, 0};
  Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
  w.dead = taskSchedulerCall(tsc.in());
  warm(lab, "Tsc", w.dead);
  // The connections of a round made (the live caller, the calls, the lists asked), then the base.
  {
    std::atomic<bool> over{false};
    CallingThread liveThread([&, caller = lab.newCaller()] { paced(caller, 100, 0, 0, w.live, &over); });
    const RaiseOnExit ending{over};
    const Caller c = lab.newCaller();
    for (int k = 1; k <= kWaveCalls; ++k) w.dead(static_cast<CORBA::ULong>(k), c.reply.in());
    waitUntil([&] { return stage.queued() == 0; }, std::chrono::seconds(10));
    over = true;
    liveThread.join();
    std::this_thread::sleep_for(std::chrono::seconds(4));
  }
  w.base = dvkbench::ThreadCount(w.dorvek);
  const long long residentBefore = dvkbench::ResidentBytes(w.dorvek);

  std::vector<Wave> waves;
  for (int r = 1; r <= rounds; ++r) {
    Progress("round " + std::to_string(r) + " of " + std::to_string(rounds));
    waves.push_back(deadCallerWave(lab, w));
    const Wave& v = waves.back();
    Progress("round " + std::to_string(r) + ": " + std::to_string(v.held) + " answers held, dropped " +
             (std::isinf(v.droppedAfter) ? "never" : number(v.droppedAfter, 1) + " s after the kill") + ", " +
             std::to_string(v.threads) + " threads (base " + std::to_string(w.base) + "), live caller " +
             pacedFigure(v.paced, o.grace) + ", then " + pacedFigure(v.burst, o.grace));
  }
  const long long residentAfter = dvkbench::ResidentBytes(w.dorvek);

  int answered = 0, dropped = 0, atBase = 0;
  long heldMax = 0;
  double dropMin = kNever, dropMax = 0;
  std::string threads, firstMissed;
  for (size_t i = 0; i < waves.size(); ++i) {
    const Wave& v = waves[i];
    answered += v.liveAnswered();
    if (!v.liveAnswered() && firstMissed.empty())
      firstMissed = "; round " + std::to_string(i + 1) + ": " + std::to_string(v.paced.answered) + "/" +
                    std::to_string(v.paced.sent) + " and " + std::to_string(v.burst.answered) + "/" +
                    std::to_string(v.burst.sent);
    if (!std::isinf(v.droppedAfter)) {
      ++dropped;
      dropMin = std::min(dropMin, v.droppedAfter);
      dropMax = std::max(dropMax, v.droppedAfter);
    }
    atBase += v.threads == w.base;
    heldMax = std::max(heldMax, v.held);
    threads += (threads.empty() ? "" : " ") + std::to_string(v.threads);
  }
  const std::string name = "9 dead-caller waves", of = "/" + std::to_string(rounds) + " rounds";
  const std::string what = "run " + std::to_string(run) + ", " + std::to_string(rounds) + " rounds of " +
                           std::to_string(kWaveCallers) + " callers hung, then killed (-g " +
                           std::to_string(kWavePeriod) + "): ";
  report(name, what + "a live caller's calls (100/s, then " + std::to_string(kWaveBurst) + " at once)",
         "all answered in " + std::to_string(answered) + of + firstMissed, "all, every round", answered == rounds);
  report(name, what + "held answers (up to " + std::to_string(heldMax) + ") back to 0",
         "in " + std::to_string(dropped) + of +
             (dropped ? ", " + number(dropMin, 1) + "-" + number(dropMax, 1) + " s after the kill" : "") +
             "; resident " + number(residentBefore / 1e6, 1) + " -> " + number(residentAfter / 1e6, 1) + " MB",
         "every round, < " + std::to_string(2 * kWavePeriod + 15) + " s", dropped == rounds);
  report(name, what + "dorvek's threads after each round (peak " + std::to_string(w.peak) + ")",
         threads + " (base " + std::to_string(w.base) + ")", "the base, every round", atBase == rounds);
}

// 10: one module hung inside its calls in a process that also serves four
// other modules, as a deployment may lay them out; callers of the other four
// at a steady rate.
void sharedServer(Lab& lab) {
  const Options& o = lab.options();
  Stage stage(lab, "s10");
  // The scenario server's calls never return; the process serves the others meanwhile.
  const std::string hung = "Dss";
  const std::vector<std::string> others = {"Tsc", "LstServer", "Ols", "Sec"};
  stage.startSharedServer({std::begin(kModules), std::end(kModules)},
                          o.control ? std::vector<std::string>{} : std::vector<std::string>{"--hang", "unlockScenario"});
  stage.startDorvek();
  std::map<std::string, Send> sends = moduleCalls(stage);
  std::vector<Send> healthy;
  for (const std::string& m : others) {
    warm(lab, m, sends[m]);
    healthy.push_back(sends[m]);
  }
  // As many callers as calls in flight per server: each holds a connection to the process.
  sendBurst(newCallers(lab, 8), 50, sends[hung]);
  const Latencies all = Combine(pacedCallers(lab, healthy, 50, o.seconds, o.grace));
  const std::string what = "Dss hung (8 callers x 50) in a process with Tsc, LstServer, Ols, Sec: ";
  report("10 shared server process", what + "a caller of each at 50/s", worstFigure(all, o.grace),
         "all answered, p99 < 200 ms", all.answered == all.sent && all.p99 < 200);
  // Only what was answered is known: a call still due may yet get the preset.
  report("10 shared server process", what + "their calls answered 1,915",
         std::to_string(all.preset) + " of " + std::to_string(all.answered) + " answered", "0, all answered",
         all.answered == all.sent && all.preset == 0);
}

// 11: slow and healthy reply objects in one caller process, each calling at a steady rate.
void sharedCallerProcess(Lab& lab) {
  const Options& o = lab.options();
  Stage stage(lab, "s11");
  stage.startServer("Tsc");
  stage.startDorvek();
  Dorvek_TscIdl_var tsc = stage.front<Dorvek_TscIdl>("Tsc");
  warm(lab, "Tsc", taskSchedulerCall(tsc.in()));
  const int slow = 32, healthy = 4;
  // Four calls a second each: the slow ones, at 300 ms per answer, keep a backlog of answers.
  stage.startCallers(1, {{slow, o.control ? 0u : 300u}, {healthy, 0}}, 250, std::lround(o.seconds * 4));
  Child& host = *stage.callers().front();
  // The process prints its figures once its last answers are due.
  const auto deadline = std::chrono::milliseconds(static_cast<long>((o.seconds + o.grace + 60) * 1000));
  if (!dvkbench::WaitForText(host.stdoutPath(), "done", deadline))
    throw Failure("the caller process gave no figures: " + host.errorTail());
  std::vector<Latencies> slowOnes, healthyOnes;
  std::istringstream out(dvktest::ReadFile(host.stdoutPath()));
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::string word;
    int caller = -1;
    std::string rest;
    Latencies l;
    if (!(words >> word >> caller) || word != "figures" || !std::getline(words, rest) || !ParseLatencyLine(rest, l))
      continue;
    (caller < slow ? slowOnes : healthyOnes).push_back(l);
  }
  if (slowOnes.size() != static_cast<size_t>(slow) || healthyOnes.size() != static_cast<size_t>(healthy))
    throw Failure("the caller process gave figures of " + std::to_string(slowOnes.size() + healthyOnes.size()) +
                  " callers");
  const Latencies all = Combine(healthyOnes);
  report("11 shared caller process",
         "32 reply objects at 300 ms per answer and 4 healthy in one process, 4 calls/s each: the healthy",
         worstFigure(all, o.grace), "all answered, p99 < 1000 ms", all.answered == all.sent && all.p99 < 1000);
  std::printf("  (the slow ones: %s)\n", worstFigure(Combine(slowOnes), o.grace).c_str());
}

// 12: a server that refuses with TRANSIENT, completed NO ("later") for 300 ms
// of every 3 s, while it runs the calls that come outside those windows.
void laterRefusals(Lab& lab) {
  const Options& o = lab.options();
  const int period = 30;
  Stage stage(lab, "s12");
  Child& server = stage.startServer(
      "LstServer", o.control ? std::vector<std::string>{"--log"} : std::vector<std::string>{"--log", "--refuse", "300/3000"});
  stage.startDorvek({"-g", std::to_string(period)});
  Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
  // No warm-up: every call that the server runs is one of the measured ones.
  const double seconds = scaled(o, 20, 8);
  // A call that waits must run within the collection period: the answers are awaited that long.
  const Latencies all =
      Combine(pacedCallers(lab, std::vector<Send>(4, listServerCall(lst.in())), 50, seconds, period + o.grace));
  long runs = 0;
  waitUntil(
      [&] {
        std::istringstream out(dvktest::ReadFile(server.stdoutPath()));
        runs = 0;
        for (std::string line; std::getline(out, line);) runs += line.compare(0, 22, "event deleteStateList ") == 0;
        return runs >= static_cast<long>(all.sent);
      },
      std::chrono::seconds(2));
  report("12 later refusals",
         "4 callers x " + std::to_string(all.sent / 4) +
             " calls, the server refusing (TRANSIENT, NO) 300 ms of every 3 s: answered 1,915",
         std::to_string(all.preset) + " of " + std::to_string(all.sent) + "; " + std::to_string(runs) + " run, " +
             std::to_string(all.done) + " answered 0,0",
         "0; each run once, answered 0,0",
         all.preset == 0 && runs == static_cast<long>(all.sent) && all.done == all.sent);
}

// 13 to 15: callers whose calls carry their names ("<prefix><n>") and
// numbers, so that a server's log (--log) tells each call apart.
struct NamedCaller {
  std::string name;
  Caller caller;
  Send send;
  std::string call(CORBA::ULong index) const { return name + "/" + std::to_string(index); }
};

// A caller's answer to its call of that index; null when none came.
const AnswerLog::Answer* answerTo(const std::map<CORBA::ULong, AnswerLog::Answer>& answers, CORBA::ULong index) {
  auto a = answers.find(index);
  return a == answers.end() ? nullptr : &a->second;
}

std::vector<NamedCaller> namedCallers(Lab& lab, Dorvek_LstServerIdl_ptr front, const std::string& prefix, int count,
                                      unsigned delayMs = 0) {
  std::vector<NamedCaller> callers;
  for (int i = 1; i <= count; ++i) {
    const std::string name = prefix + std::to_string(i);
    callers.push_back({name, lab.newCaller(delayMs), listServerCall(front, name)});
  }
  return callers;
}

// Each caller's `calls` calls at once, a thread each; then up to `grace` for their answers.
void namedBurst(const std::vector<NamedCaller>& callers, long calls, double grace) {
  std::vector<Caller> replies;
  std::vector<Send> sends;
  for (const NamedCaller& c : callers) {
    replies.push_back(c.caller);
    sends.push_back(c.send);
  }
  sendBurst(replies, calls, sends);
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace));
  for (const NamedCaller& c : callers) c.caller.log->waitFor(static_cast<uint64_t>(calls), due);
}

// Waits (2 s at most) until the server logged `calls` returns, then reads its log.
ServerLog settledLog(const Child& server, long calls) {
  ServerLog log;
  waitUntil(
      [&] {
        log = readServerLog(server);
        long returned = 0;
        for (const auto& r : log.returned) returned += r.second;
        return returned >= calls;
      },
      std::chrono::seconds(2));
  return log;
}

bool answeredWith(const AnswerLog::Answer* a, CORBA::Long major, CORBA::Long minor) {
  return a && a->status.major == major && a->status.minor == minor;
}

// 13: a server whose code raises, after the call ran (acted), one of the
// exceptions that say "refused for itself" (MARSHAL, IMP_LIMIT, NO_MEMORY,
// BAD_PARAM), default constructed: completed NO. It does so on every fifth
// call, by the call's number, so that a call sent again raises again.
void raisedAfterActing(Lab& lab) {
  const Options& o = lab.options();
  const CORBA::ULong every = 5;
  const long calls = static_cast<long>(scaled(o, 200, 50));  // per caller: 80 (20) of 2 callers raise
  for (const std::string kind : {"MARSHAL", "IMP_LIMIT", "NO_MEMORY", "BAD_PARAM"}) {
    Stage stage(lab, "s13-" + kind);
    Child& server = stage.startServer("LstServer", {"--log", "--raise-after", kind + "/" + std::to_string(every)});
    stage.startDorvek();
    Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
    const std::vector<NamedCaller> callers = namedCallers(lab, lst.in(), "c", 2);
    namedBurst(callers, calls, o.grace);
    const ServerLog log = settledLog(server, 2 * calls);
    long sent = 0, raising = 0, notRun = 0;
    std::map<long, long> ranMore;  // runs -> calls run that often, for calls run more than once
    long once = 0, raisingPreset = 0, othersDone = 0;
    for (const NamedCaller& c : callers) {
      const auto answers = c.caller.log->answers();
      for (CORBA::ULong k = 1; k <= static_cast<CORBA::ULong>(calls); ++k) {
        ++sent;
        const bool raises = k % every == 0;
        raising += raises;
        auto runs = log.returned.find(c.call(k));
        const long n = runs == log.returned.end() ? 0 : runs->second;
        if (n > 1) ++ranMore[n];
        notRun += n == 0;
        const AnswerLog::Answer* a = answerTo(answers, k);
        once += a && a->times == 1;
        if (raises)
          raisingPreset += answeredWith(a, 1, 915);
        else
          othersDone += answeredWith(a, 0, 0);
      }
    }
    const std::string what = kind + " (NO) raised after running every " + std::to_string(every) +
                             "th call, 2 callers x " + std::to_string(calls) + ": ";
    const std::string of = "/" + std::to_string(sent);
    long more = 0;
    std::string often;
    for (const auto& r : ranMore) {
      more += r.second;
      often += (often.empty() ? " (" : ", ") + std::to_string(r.second) + " ran " + std::to_string(r.first) + " times";
    }
    report("13 raised after acting", what + "calls run more than once",
           std::to_string(more) + of + (often.empty() ? "" : often + ")") + ", " + std::to_string(notRun) + " not run",
           "0, each run once", more == 0 && notRun == 0);
    report("13 raised after acting", what + "answers",
           std::to_string(once) + of + " once; " + std::to_string(raisingPreset) + "/" + std::to_string(raising) +
               " raising 1,915, " + std::to_string(othersDone) + "/" + std::to_string(sent - raising) + " 0,0",
           "each once; raising 1,915, others 0,0",
           once == sent && raisingPreset == raising && othersDone == sent - raising);
  }
}

// The server of 14 and 15: the list server with its log, its port pinned so
// that a restarted process listens where the killed one did: dorvek's
// reference stays good, only its connections die (a restart on a new port
// showed the fault as much).
Child& startPinnedListServer(Stage& stage) {
  const int port = dvktest::FreeLoopbackPort();
  if (port <= 0) throw Failure("no free port for the list server");
  return stage.startServer("LstServer", {"--log"}, {{"ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port)}});
}

// 14: a server killed while dorvek's connections to it are idle, and
// restarted at once: the next calls, which dorvek may write on a dead
// connection, must still run.
void killedWhileIdle(Lab& lab) {
  const Options& o = lab.options();
  const int rounds = static_cast<int>(scaled(o, 5, 2)), count = 8;
  const long calls = 20;
  Stage stage(lab, "s14");
  startPinnedListServer(stage);
  stage.startDorvek();
  Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
  long sent = 0, answered = 0, preset = 0, presetRan = 0, ranOnce = 0;
  std::string perRound;
  for (int r = 1; r <= rounds; ++r) {
    const std::string round = "r" + std::to_string(r);
    // 8 callers at once: dorvek holds a connection for each call it had out at once.
    namedBurst(namedCallers(lab, lst.in(), round + "w", count), 10, o.grace);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // idle, well past KVO_DVK_SLOW_MS
    Child& fresh = stage.restartServer("LstServer");
    const std::vector<NamedCaller> callers = namedCallers(lab, lst.in(), round + "c", count);
    namedBurst(callers, calls, o.grace);
    const ServerLog log = settledLog(fresh, count * calls);
    long roundPreset = 0;
    for (const NamedCaller& c : callers) {
      const auto answers = c.caller.log->answers();
      for (CORBA::ULong k = 1; k <= static_cast<CORBA::ULong>(calls); ++k) {
        ++sent;
        const AnswerLog::Answer* a = answerTo(answers, k);
        auto runs = log.returned.find(c.call(k));
        const long n = runs == log.returned.end() ? 0 : runs->second;
        answered += a != nullptr;
        ranOnce += n == 1;
        if (answeredWith(a, 1, 915)) {
          ++roundPreset;
          presetRan += n > 0;
        }
      }
    }
    preset += roundPreset;
    perRound += (perRound.empty() ? "" : " ") + std::to_string(roundPreset);
  }
  const std::string what = std::to_string(rounds) +
                           " rounds: a server killed 1.5 s idle, restarted at once on its port, then " +
                           std::to_string(count) + " callers x " + std::to_string(calls) + ": ";
  const std::string of = "/" + std::to_string(sent);
  report("14 killed while idle", what + "answered 1,915",
         std::to_string(preset) + of + " (per round " + perRound + "), " + std::to_string(presetRan) + " of them ran",
         "0", preset == 0);
  report("14 killed while idle", what + "answered; run once by the new process",
         std::to_string(answered) + of + "; " + std::to_string(ranOnce) + of, "all; all",
         answered == sent && ranOnce == sent);
}

// 15: a soak: 4 callers at 100 calls/s and a slow one (300 ms per answer, 2
// calls/s) while the server is SIGKILLed and restarted at once, 8 times in 3
// minutes. Only the calls out when a process died may be answered "may have
// run" (1,915). Its log shows those that arrived and had not returned, not
// one on its way in nor an answer on its way back: the callers' records do
// (sent before the process was gone, not answered by the kill), and bound the
// answers 1,915. A killed process takes a while to go (its threads end, then
// its sockets close): a call sent meanwhile goes into a process that is still
// there and is lost with it, as one sent before the signal is.
void soakWithKills(Lab& lab) {
  const Options& o = lab.options();
  const double seconds = scaled(o, 180, 40);
  const int kills = static_cast<int>(scaled(o, 8, 3));
  Stage stage(lab, "s15");
  std::vector<Child*> processes = {&startPinnedListServer(stage)};
  stage.startDorvek();
  Dorvek_LstServerIdl_var lst = stage.front<Dorvek_LstServerIdl>("LstServer");
  std::vector<NamedCaller> callers = namedCallers(lab, lst.in(), "h", 4);
  const std::vector<NamedCaller> slow = namedCallers(lab, lst.in(), "s", 1, 300);
  callers.insert(callers.end(), slow.begin(), slow.end());
  std::vector<Paced> seen(callers.size());
  std::atomic<bool> over{false};
  std::vector<Clock::time_point> killedAt, goneAt;
  {
    std::deque<CallingThread> threads;
    for (size_t i = 0; i < callers.size(); ++i)
      threads.emplace_back([&, i] {
        seen[i] = paced(callers[i].caller, i < 4 ? 100 : 2, 0, o.grace, callers[i].send, &over);
      });
    const RaiseOnExit ending{over};
    const Clock::time_point start = Clock::now();
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / (kills + 1)));
    // The callers call in step, every 10 ms: each kill falls at a moment of its own in that period.
    std::mt19937 phases(15);
    std::uniform_int_distribution<int> phase(0, 9999);
    for (int k = 1; k <= kills; ++k) {
      std::this_thread::sleep_until(start + k * every + std::chrono::microseconds(phase(phases)));
      killedAt.push_back(Clock::now());
      goneAt.emplace_back();
      processes.push_back(&stage.restartServer("LstServer", &goneAt.back()));  // from this thread: children end with theirs
    }
    std::this_thread::sleep_until(start + (kills + 1) * every);
    over = true;
    joinAll(threads);
  }
  long sent = 0;
  for (const Paced& p : seen) sent += static_cast<long>(p.sent);
  std::vector<ServerLog> logs;
  for (Child* p : processes) logs.push_back(p == processes.back() ? settledLog(*p, 0) : readServerLog(*p));
  std::map<std::string, int> arrived;
  for (const ServerLog& l : logs)
    for (const auto& a : l.arrived) arrived[a.first] += a.second;
  long unanswered = 0, preset = 0, neverRan = 0;
  // By kill: the answers 1,915 that came after it (and before the next), those of them never run;
  // the calls out at it. Index 0: before the first kill.
  std::vector<long> presetAfter(kills + 1), neverRanAfter(kills + 1), outAt(kills + 1), outAtSignal(kills + 1);
  for (size_t i = 0; i < callers.size(); ++i) {
    const auto answers = callers[i].caller.log->answers();
    for (CORBA::ULong k = 1; k <= seen[i].sent; ++k) {
      const AnswerLog::Answer* a = answerTo(answers, k);
      const Clock::time_point sentAt = seen[i].accepts[k - 1].first;
      for (int n = 1; n <= kills; ++n) {
        const bool open = !a || a->at > killedAt[n - 1];
        outAt[n] += sentAt < goneAt[n - 1] && open;
        outAtSignal[n] += sentAt < killedAt[n - 1] && open;
      }
      if (!a) {
        ++unanswered;
        continue;
      }
      if (!answeredWith(a, 1, 915)) continue;
      const bool ran = arrived.count(callers[i].call(k)) > 0;
      ++preset;
      neverRan += !ran;
      const size_t after = std::upper_bound(killedAt.begin(), killedAt.end(), a->at) - killedAt.begin();
      ++presetAfter[after];
      neverRanAfter[after] += !ran;
    }
  }
  long ranTwice = 0;
  for (const auto& a : arrived) ranTwice += a.second > 1;
  bool withinBound = presetAfter[0] == 0;
  std::string perKill, never, inside, atSignal;
  double longestGoing = 0;
  for (int k = 1; k <= kills; ++k) {
    withinBound = withinBound && presetAfter[k] <= outAt[k];
    const std::string space = perKill.empty() ? "" : " ";
    perKill += space + std::to_string(presetAfter[k]) + "/" + std::to_string(outAt[k]);
    never += space + std::to_string(neverRanAfter[k]);
    inside += space + std::to_string(logs[k - 1].unfinished().size());
    atSignal += space + std::to_string(outAtSignal[k]);
    longestGoing = std::max(longestGoing, msBetween(killedAt[k - 1], goneAt[k - 1]));
  }
  const std::string what = "4 callers at 100/s and 1 at 2/s taking 300 ms per answer, " + number(seconds) +
                           " s, the server SIGKILLed and restarted " + std::to_string(kills) + " times: ";
  report("15 soak with kills", what + "calls unanswered; run twice",
         std::to_string(unanswered) + " and " + std::to_string(ranTwice) + " of " + std::to_string(sent),
         "0; 0", unanswered == 0 && ranTwice == 0);
  report("15 soak with kills", what + "answered 1,915, and per kill / calls out when it died (sent, not answered)",
         std::to_string(preset) + " (" + std::to_string(neverRan) + " never ran): " + perKill,
         "per kill <= calls out", withinBound);
  std::printf("  (per kill: answered 1,915 and never run %s; calls out at the signal %s, the process gone within "
              "%.1f ms of it; calls inside the killed process (arrived, not returned) %s; answered 1,915 before "
              "the first kill: %ld)\n",
              never.c_str(), atSignal.c_str(), longestGoing, inside.c_str(), presetAfter[0]);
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
        if (s < 1 || s > 15) return false;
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
    // Their fault is what they measure: nothing to take away for a control run (6 to 8, 13 to 15).
    if (o.runs(6) && !o.control) drops(lab);
    if (o.runs(7) && !o.control) memory(lab);
    if (o.runs(8) && !o.control) order(lab);
    if (o.runs(9)) {
      // The fault showed in 3 runs of 4: each run a dorvek of its own.
      for (int run = 1; run <= static_cast<int>(scaled(o, 2, 1)); ++run) deadCallerWaves(lab, run);
    }
    if (o.runs(10)) sharedServer(lab);
    if (o.runs(11)) sharedCallerProcess(lab);
    if (o.runs(12)) laterRefusals(lab);
    if (o.runs(13) && !o.control) raisedAfterActing(lab);
    if (o.runs(14) && !o.control) killedWhileIdle(lab);
    if (o.runs(15) && !o.control) soakWithKills(lab);
  });
  lab.stop();

  const bool passed = PrintSummary(o);
  if (ok && !o.keepWork) {
    lab.removeWork();
  } else {
    dvkbench::ReportWorkDir(lab.work());
  }
  if (!ok) return 3;
  return passed ? 0 : 1;
}

// A server process of the run:
//   --server <env> <module>=<server name>[,...] [--delay <operation>=<ms>]... [--hang <operation>]...
//            [--log] [--refuse <ms>/<every ms>] [--raise-after <exception>/<every N>]
int serverMain(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> modules;
  std::istringstream list(argv[3]);
  for (std::string item; std::getline(list, item, ',');) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return 2;
    modules.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  ServerBehaviour behaviour;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--log") {
      behaviour.logEvents = true;
      continue;
    }
    if (!v) return 2;
    ++i;
    const std::string value = v;
    const size_t sep = value.find(a == "--refuse" || a == "--raise-after" ? '/' : '=');
    if (a == "--hang") {
      behaviour.hung.insert(value);
    } else if (a == "--delay" && sep != std::string::npos) {
      behaviour.delays[value.substr(0, sep)] = static_cast<unsigned>(std::atoi(v + sep + 1));
    } else if (a == "--refuse" && sep != std::string::npos) {
      behaviour.refuseMs = static_cast<unsigned>(std::atoi(v));
      behaviour.refuseEveryMs = static_cast<unsigned>(std::atoi(v + sep + 1));
    } else if (a == "--raise-after" && sep != std::string::npos && RaisableAfterRun(value.substr(0, sep)) &&
               std::atoi(v + sep + 1) > 0) {
      behaviour.raised = value.substr(0, sep);
      behaviour.raiseEvery = static_cast<unsigned>(std::atoi(v + sep + 1));
    } else {
      return 2;
    }
  }
  return RunServer(argv[2], modules, behaviour);
}

}  // namespace

int main(int argc, char** argv) {
  // The child processes of the run: stand-in servers and callers.
  if (argc >= 4 && std::string(argv[1]) == "--server") return serverMain(argc, argv);
  if (argc == 8 && std::string(argv[1]) == "--callers") {
    std::vector<CallerGroup> groups;
    if (!ParseCallerGroups(argv[4], groups)) return 2;
    return RunCallerHost(argv[2], argv[3], groups, static_cast<unsigned>(std::atoi(argv[5])), std::atol(argv[6]),
                         std::atof(argv[7]));
  }

  Options options;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  SetControlRun(options.control);
  dvkbench::NoteProgramName("dvkfaults");
  dvkbench::InstallStopGuard(std::chrono::minutes(options.maxMinutes));
  const int rc = run(options);
  std::fflush(stdout);
  // Skips the ORB's shutdown: everything this run started has been stopped.
  ::_exit(rc);
}
