// The queue with servers and instances in processes of their own: a server
// that dies and comes back, a stop while a server blocks, and the standby
// instance taking over without losing an accepted call.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DorvekIdl.hh"
#include "Dorvek_i.h"
#include "DvkQueueAccess.h"
#include "NamingService.h"
#include "Process.h"
#include "QtServants.h"
#include "QtTestKit.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

using qt::eventually;
using qt::listLengths;
using qt::LocalReply;
using qt::received;
using qt::resolveAs;
using qt::startHost;
using dvktest::TraceCapture;
using qt::countTraces;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Processes : public qt::QueueSuite {
 protected:
  static void SetUpTestSuite() { StartQueue("DvkQueueProcesses"); }
};

// Queues record(v) from the caller `reply`; the value is the call's tag index too.
void record(KvoDvkModule* module, KvoProcessIdl_ptr reply, CORBA::Long v) {
  qt::queue(module, qt::Call{"record", v, 0, reply, true, static_cast<CORBA::ULong>(v)});
}

// Kills a host at once, as a crash does, and waits until it is gone.
void crash(dvktest::ChildProcess& host) {
  ::kill(host.pid(), SIGKILL);
  host.wait();
}

// Longer than the queue lets a server's connections idle before it checks
// the server ahead of a call.
void idle() { std::this_thread::sleep_for(milliseconds(300)); }

// A server that died while its connections were idle: the next calls never
// go out on a dead connection (which would answer them as calls that may
// have run, though no process saw them); they wait while it is down and run
// in its next process, in order.
TEST_F(Processes, CallsWaitWhileTheirServerIsDownAndGoToItsNextInstanceInOrder) {
  TraceCapture traces;
  DvkQueueAccess::setRetryMax(milliseconds(500));
  dvktest::ChildProcess first;
  ASSERT_TRUE(startHost(first, {"target", "QtRestart"}));
  qt::Module module("QtRestart");
  LocalReply reply("QtRestart.reply");
  auto call = [&](CORBA::Long v) { record(&module, reply.ref.in(), v); };
  call(1);
  ASSERT_EQ(reply.servant->waitFor(1).size(), 1u);

  crash(first);
  idle();
  const int attempts = module.connectAttempts();
  call(2);
  call(3);
  // Failed, reconnected, failed again: the calls wait.
  ASSERT_TRUE(eventually([&] { return module.connectAttempts() >= attempts + 2; }));
  EXPECT_EQ(reply.servant->answers().size(), 1u) << "answered while its server is down";

  dvktest::ChildProcess second;
  ASSERT_TRUE(startHost(second, {"target", "QtRestart"}));
  const std::vector<qt::Answer> answers = reply.servant->waitFor(3);
  ASSERT_EQ(answers.size(), 3u);
  QtTarget_var target = resolveAs<QtTarget>("QtRestart", "QtTarget");
  EXPECT_EQ(received(target.in()), (std::vector<CORBA::Long>{2, 3}));
  for (CORBA::Long v : {2, 3}) {
    EXPECT_EQ(answers[v - 1].index, static_cast<CORBA::ULong>(v));
    EXPECT_EQ(answers[v - 1].status.major, 0);
    EXPECT_EQ(answers[v - 1].status.minor, v);
  }
  EXPECT_EQ(countTraces(traces, 0, "may have run"), 0u);
  DvkQueueAccess::setRetryMax(seconds(5));
}

// The server's process is killed and started again at once, with
// connections open to the old one (several callers' calls were out at once).
// Every call after it runs once in the new process and is answered 0,0; none
// is lost on a dead connection (before, one per dead connection was answered
// with its preset as a call that may have run). Either of two things keeps
// the calls off the dead connections: the check of a server whose calls
// were idle, which closes them, or, right after the last call, the closed
// state of the connections themselves.
TEST_F(Processes, AServerKilledAndStartedAgainRunsEveryCallAfterIt) {
  const struct Way {
    const char* server;
    bool idleFirst;  // the calls come after an idle gap: the server is checked first
    bool watch;      // connections that their peer closed are kept out of use
  } ways[] = {{"QtKillIdle", true, false}, {"QtKillBusy", false, true}};
  const CORBA::Long callers = 8, calls = 20;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.server);
    TraceCapture traces;
    const bool watched = DvkQueueAccess::setClosedConnectionWatch(way.watch);
    // Busy: never idle long enough for a check.
    const milliseconds slowAfter = DvkQueueAccess::setSlowAfter(way.idleFirst ? milliseconds(100) : seconds(60));
    dvktest::ChildProcess first;
    ASSERT_TRUE(startHost(first, {"target", way.server}));
    qt::Module module(way.server);
    std::vector<std::unique_ptr<LocalReply>> replies;
    for (CORBA::Long c = 0; c < callers; ++c)
      replies.emplace_back(new LocalReply(std::string(way.server) + ".reply" + std::to_string(c)));
    // Value c * 100 + i: caller c's call i; 0: the warm-up.
    auto send = [&](CORBA::Long i) {
      for (CORBA::Long c = 0; c < callers; ++c) {
        const CORBA::Long v = c * 100 + i;
        record(&module, replies[c]->ref.in(), v);
      }
    };
    send(0);
    for (auto& r : replies) ASSERT_EQ(r->servant->waitFor(1).size(), 1u);

    crash(first);
    dvktest::ChildProcess second;
    ASSERT_TRUE(startHost(second, {"target", way.server}));
    if (way.idleFirst) idle();
    for (CORBA::Long i = 1; i <= calls; ++i) send(i);
    for (CORBA::Long c = 0; c < callers; ++c) {
      const std::vector<qt::Answer> answers = replies[c]->servant->waitFor(calls + 1);
      ASSERT_EQ(answers.size(), static_cast<size_t>(calls + 1)) << "caller " << c;
      for (CORBA::Long i = 1; i <= calls; ++i) {
        const qt::Answer& a = answers[i];
        EXPECT_EQ(a.index, static_cast<CORBA::ULong>(c * 100 + i));
        EXPECT_EQ(a.status.major, 0) << "caller " << c << " call " << i;
        EXPECT_EQ(a.status.minor, static_cast<CORBA::Short>(c * 100 + i));
      }
    }
    QtTarget_var target = resolveAs<QtTarget>(way.server, "QtTarget");
    std::vector<CORBA::Long> got = received(target.in());
    std::sort(got.begin(), got.end());
    std::vector<CORBA::Long> all;
    for (CORBA::Long c = 0; c < callers; ++c)
      for (CORBA::Long i = 1; i <= calls; ++i) all.push_back(c * 100 + i);
    EXPECT_EQ(got, all) << "each call runs once, in the new process";
    EXPECT_EQ(countTraces(traces, 0, "may have run"), 0u);
    if (way.idleFirst) EXPECT_GE(countTraces(traces, 0, "broken connection(s) closed before call"), 1u);
    DvkQueueAccess::setSlowAfter(slowAfter);
    DvkQueueAccess::setClosedConnectionWatch(watched);
  }
}

// A server stopped while idle does not answer the check before the next
// call: the call is not sent into it (where it would time out as one that
// may have run, and run all the same once the server goes on) but waits as
// for a server that cannot be reached, and runs once when it answers again.
TEST_F(Processes, ACallToAServerStoppedWhileIdleWaitsAndRunsOnceItGoesOn) {
  TraceCapture traces;
  DvkQueueAccess::setCallTimeout(500);
  DvkQueueAccess::setRetryMax(milliseconds(200));
  dvktest::ChildProcess host;
  ASSERT_TRUE(startHost(host, {"target", "QtStopIdle"}));
  qt::Module module("QtStopIdle");
  LocalReply reply("QtStopIdle.reply");
  auto call = [&](CORBA::Long v) { record(&module, reply.ref.in(), v); };
  call(1);
  ASSERT_EQ(reply.servant->waitFor(1).size(), 1u);

  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
  idle();
  call(2);
  // Checked, timed out, tried again after the back-off: still waiting.
  ASSERT_TRUE(eventually([&] { return countTraces(traces, 0, "checked before it was sent") >= 2u; }));
  EXPECT_EQ(reply.servant->answers().size(), 1u) << "answered while its server is stopped";

  ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
  const std::vector<qt::Answer> answers = reply.servant->waitFor(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].index, 2u);
  EXPECT_EQ(answers[1].status.major, 0);
  EXPECT_EQ(answers[1].status.minor, 2);
  QtTarget_var target = resolveAs<QtTarget>("QtStopIdle", "QtTarget");
  EXPECT_EQ(received(target.in()), (std::vector<CORBA::Long>{1, 2}));
  EXPECT_EQ(countTraces(traces, 0, "may have run"), 0u);
  DvkQueueAccess::setRetryMax(seconds(5));
  DvkQueueAccess::setCallTimeout(10000);
}

// A server whose code acts and then raises MARSHAL, IMP_LIMIT, NO_MEMORY or
// BAD_PARAM with their default completion (NO): such a call ran, so it is
// never sent again; its caller gets one answer, the preset (1, 915), and
// both callers' other calls go on, in order.
TEST_F(Processes, ACallWhoseServerRaisesAfterActingRunsOnceAndIsAnsweredWithItsPreset) {
  TraceCapture traces;
  dvktest::ChildProcess host;
  ASSERT_TRUE(startHost(host, {"raising", "QtRaising"}));
  qt::Module module("QtRaising");
  LocalReply first("QtRaising.reply0"), second("QtRaising.reply1");
  // Per caller: a plain call, then one raising each of the four, each followed by a plain one.
  const std::vector<CORBA::Long> values = {1, 100, 2, 200, 3, 300, 4, 400, 5};
  auto queueAll = [&](LocalReply& reply, CORBA::Long offset) {
    for (CORBA::Long v : values)
      record(&module, reply.ref.in(), v + offset);
  };
  queueAll(first, 0);
  queueAll(second, 10);
  for (LocalReply* reply : {&first, &second}) {
    const CORBA::Long offset = reply == &first ? 0 : 10;
    const std::vector<qt::Answer> answers = reply->servant->waitFor(values.size());
    ASSERT_EQ(answers.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const CORBA::Long v = values[i] + offset;
      const bool raises = values[i] >= 100;
      EXPECT_EQ(answers[i].index, static_cast<CORBA::ULong>(v));
      EXPECT_EQ(answers[i].status.major, raises ? 1 : 0) << v;
      EXPECT_EQ(answers[i].status.minor, raises ? 915 : v) << v;
    }
  }
  QtTarget_var target = resolveAs<QtTarget>("QtRaising", "QtTarget");
  std::vector<CORBA::Long> got = received(target.in());
  std::sort(got.begin(), got.end());
  std::vector<CORBA::Long> all;
  for (CORBA::Long offset : {0, 10})
    for (CORBA::Long v : values) all.push_back(v + offset);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(got, all) << "each call ran once";
  for (const char* name : {"MARSHAL", "IMP_LIMIT", "NO_MEMORY", "BAD_PARAM"})
    EXPECT_TRUE(eventually([&] {
      return countTraces(traces, 0, std::string("(") + name + ", completed NO): answered with its preset, not sent again") == 2u;
    })) << name;
}

// Callers whose reply objects take the answer and never return: each holds
// an answer sender for the whole call time-out. Twice as many of them as
// there are senders must not keep a live caller from its answers.
TEST_F(Processes, HungCallersDelayOnlyTheirOwnAnswers) {
  DvkQueueAccess::setCallTimeout(3000);
  const int hungCallers = 8;  // 2 for each of the 4 answer senders
  dvktest::ChildProcess callers;
  ASSERT_TRUE(startHost(callers, {"hung", "QtHungCallers", std::to_string(hungCallers)}));
  std::vector<KvoProcessIdl_var> hung;
  for (int i = 0; i < hungCallers; ++i)
    hung.push_back(resolveAs<KvoProcessIdl>("QtHungCallers", ("Hung" + std::to_string(i)).c_str()));
  dvktest::ChildProcess server;
  ASSERT_TRUE(startHost(server, {"target", "QtHung"}));
  qt::Module module("QtHung");
  LocalReply live("QtHung.reply");
  TraceCapture traces;
  CORBA::Long value = 0;
  for (int round = 0; round < 6; ++round)
    for (int i = 0; i < hungCallers; ++i)
      record(&module, hung[i].in(), ++value);
  // Every hung caller has been tried once.
  ASSERT_TRUE(eventually([&] { return countTraces(traces, 0, "not delivered") >= static_cast<size_t>(hungCallers); }));
  // Before the fix every sender sat in a hung call for 3 s per answer and the
  // live caller got about one answer per round: its 20 took about a minute.
  const size_t answers = 20;
  for (size_t i = 0; i < answers; ++i) {
    const CORBA::Long v = 1000 + static_cast<CORBA::Long>(i);
    record(&module, live.ref.in(), v);
  }
  std::vector<qt::Answer> got = live.servant->waitFor(answers, seconds(20));
  ASSERT_EQ(got.size(), answers);
  for (size_t i = 0; i < answers; ++i) EXPECT_EQ(got[i].index, 1000 + i);  // in order
  callers.terminate(milliseconds(0));
  DvkQueueAccess::setCallTimeout(10000);
}

// Modules whose servers share one process share the connections to it. A
// module that hangs holds as many of them as it has calls in flight; the
// other modules' calls must still find connections of their own, and reach
// their servers (before, they waited for one until they timed out unsent and
// were answered with their presets as calls that "may have run").
TEST_F(Processes, AHungModuleDoesNotHoldUpTheOtherModulesOfItsProcess) {
  const std::vector<std::string> names = {"QtShared0", "QtShared1", "QtShared2", "QtShared3", "QtShared4"};
  dvktest::ChildProcess host;
  std::vector<std::string> args = {"targets"};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_TRUE(startHost(host, args));
  // The hung calls hold their connections for longer than the test waits.
  DvkQueueAccess::setCallTimeout(60000);
  std::vector<std::unique_ptr<qt::Module>> modules;
  for (const std::string& name : names) modules.emplace_back(new qt::Module(name.c_str()));
  QtTarget_var hung = resolveAs<QtTarget>(names[0].c_str(), "QtTarget");
  hung->hold(true);
  // One call per caller: the hung module gets as many calls in flight as it may have.
  const unsigned inflight = 8;
  const unsigned previous = DvkQueueAccess::setInflight(inflight);
  std::vector<std::unique_ptr<LocalReply>> hungCallers;
  for (unsigned c = 0; c < inflight; ++c) {
    hungCallers.emplace_back(new LocalReply("QtShared.hung" + std::to_string(c)));
    record(modules[0].get(), hungCallers.back()->ref.in(), static_cast<CORBA::Long>(c));
  }
  // Counted here, not asked of the host: a call of this test to it would need a connection too.
  ASSERT_TRUE(eventually([&] { return listLengths()["sending"] == static_cast<CORBA::Long>(inflight); }));

  LocalReply live("QtShared.live");
  const CORBA::Long perModule = 5;
  for (size_t m = 1; m < modules.size(); ++m)
    for (CORBA::Long i = 0; i < perModule; ++i) {
      const CORBA::Long v = static_cast<CORBA::Long>(m) * 100 + i;
      record(modules[m].get(), live.ref.in(), v);
    }
  // Well within the call time-out, which a call waiting for a connection would wait.
  const size_t expected = (modules.size() - 1) * perModule;
  const std::vector<qt::Answer> answers = live.servant->waitFor(expected, seconds(20));
  ASSERT_EQ(answers.size(), expected);
  for (const qt::Answer& a : answers) {
    EXPECT_EQ(a.status.major, 0) << a.index;
    EXPECT_EQ(a.status.minor, static_cast<CORBA::Short>(a.index)) << a.index;
  }
  EXPECT_EQ(received(hung.in()).size(), inflight);  // still held
  hung->hold(false);
  for (auto& caller : hungCallers) EXPECT_EQ(caller->servant->waitFor(1).size(), 1u);
  DvkQueueAccess::setInflight(previous);
  DvkQueueAccess::setCallTimeout(10000);
}

TEST_F(Processes, StopEndsWhileAServerBlocksAndReportsWhatItLeaves) {
  DvkQueueAccess::setCallTimeout(1000);
  dvktest::ChildProcess child;
  ASSERT_TRUE(startHost(child, {"target", "QtBlock"}));
  QtTarget_var target = resolveAs<QtTarget>("QtBlock", "QtTarget");
  target->hold(true);
  qt::Module module("QtBlock");
  LocalReply reply("QtBlock.reply");
  for (CORBA::Long v : {1, 2}) {
    record(&module, reply.ref.in(), v);
  }
  ASSERT_TRUE(eventually([&] { return received(target.in()).size() == 1; }));

  TraceCapture traces;
  Dorvek_i::GetInstance()->stopThreads();  // returns although the server never answers
  // The blocked call timed out: its answer went out as built. The other was
  // never sent: its caller still hears of it, with the preset, in order.
  const std::vector<qt::Answer> answers = reply.servant->answers();
  ASSERT_EQ(answers.size(), 2u);
  for (CORBA::ULong i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i].index, i + 1);
    EXPECT_EQ(answers[i].status.major, 1);
    EXPECT_EQ(answers[i].status.minor, 915);
  }
  EXPECT_EQ(countTraces(traces, 0, "not sent: the queue stopped; answered with its preset"), 1u);

  target->hold(false);
  DvkQueueAccess::setCallTimeout(10000);
  Dorvek_i::GetInstance()->startDispatcher();
  record(&module, reply.ref.in(), 3);
  EXPECT_EQ(reply.servant->waitFor(3).size(), 3u);  // running again
}

TEST_F(Processes, TheStandbyTakesOverWithoutLosingAnAcceptedCall) {
  qt::Pair pair("DvkOnline", "DvkStandby");
  ASSERT_TRUE(pair.start());
  LocalReply reply("Failover.reply");

  // Done on the online instance: the standby forgets its copies. The copy of a
  // front operation that answers a status reaches the standby as well.
  for (CORBA::Long v = 100; v < 105; ++v) pair.call(v, reply.ref.in());
  qt::Call snapshot{"foregroundSnapshot", 0};
  snapshot.index = 150;
  const KvoTimeValIdl time = {5, 6};
  const KvoStatusIdl accepted = pair.front->foregroundSnapshot(reply.ref.in(), 0, qt::tagOf(snapshot), time, 1);
  EXPECT_EQ(accepted.major, 0);
  ASSERT_EQ(reply.servant->waitFor(6).size(), 6u);
  ASSERT_TRUE(eventually([&] { return listLengths(pair.standbyControl.in())["held"] == 0; }));
  EXPECT_EQ(listLengths(pair.onlineControl.in())["peer"], 1);  // every copy was taken

  // Accepted, not done: the server holds the first, the rest wait in the online instance.
  pair.target->hold(true);
  for (CORBA::Long v = 200; v < 206; ++v) pair.call(v, reply.ref.in());
  ASSERT_TRUE(eventually([&] { return received(pair.target.in()).size() == 7; }));
  std::map<std::string, CORBA::Long> standby = listLengths(pair.standbyControl.in());
  EXPECT_EQ(standby["held"], 6);   // every accepted call has its copy
  EXPECT_EQ(standby["ready"], 0);  // the copies did not bring it online

  pair.online.terminate(milliseconds(0));
  const KvoStatusIdl status = pair.standbyControl->Dorvek_failOver();
  EXPECT_EQ(status.major, 0);
  pair.target->hold(false);

  const std::vector<qt::Answer> answers = reply.servant->waitFor(12);
  std::map<CORBA::ULong, int> answered;
  for (const qt::Answer& a : answers) {
    ++answered[a.index];
    EXPECT_EQ(a.status.major, 0) << a.index;
  }
  std::map<CORBA::Long, int> executed;
  ASSERT_TRUE(eventually([&] { return received(pair.target.in()).size() >= 13; }));
  for (CORBA::Long v : received(pair.target.in())) ++executed[v];
  for (CORBA::Long v : {100, 101, 102, 103, 104, -1}) {
    EXPECT_EQ(executed[v], 1) << v;  // completed calls are not replayed
    EXPECT_EQ(answered[v == -1 ? 150 : v], 1) << v;
  }
  for (CORBA::Long v = 200; v < 206; ++v) {
    EXPECT_GE(answered[v], 1) << v;  // no accepted call is lost
    // Only the call in the server when the online instance died may run twice.
    EXPECT_EQ(executed[v], v == 200 ? 2 : 1) << v;
  }
}

TEST_F(Processes, AStandbyThatDisappearsIsGivenUpAndCallsGoOn) {
  qt::Pair pair("DvkAlone", "DvkGone");
  ASSERT_TRUE(pair.start());
  LocalReply reply("Alone.reply");
  pair.standby.terminate(milliseconds(0));
  for (CORBA::Long v = 300; v < 303; ++v) pair.call(v, reply.ref.in());
  EXPECT_EQ(reply.servant->waitFor(3).size(), 3u);
  EXPECT_EQ(listLengths(pair.onlineControl.in())["peer"], 0);
  EXPECT_EQ(received(pair.target.in()), (std::vector<CORBA::Long>{300, 301, 302}));
}

}  // namespace
