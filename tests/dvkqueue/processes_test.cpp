// The queue with servers and instances in processes of their own: a server
// that dies and comes back, a stop while a server blocks, and the standby
// instance taking over without losing an accepted call.
#include <gtest/gtest.h>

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

TEST_F(Processes, CallsWaitWhileTheirServerIsDownAndGoToItsNextInstanceInOrder) {
  DvkQueueAccess::setRetryMax(milliseconds(500));
  dvktest::ChildProcess first;
  ASSERT_TRUE(startHost(first, {"target", "QtRestart"}));
  qt::Module module("QtRestart");
  LocalReply reply("QtRestart.reply");
  auto call = [&](CORBA::Long v) {
    qt::queue(&module, qt::Call{"record", v, 0, reply.ref.in(), true, static_cast<CORBA::ULong>(v)});
  };
  call(1);
  ASSERT_EQ(reply.servant->waitFor(1).size(), 1u);

  first.terminate(milliseconds(0));
  const int attempts = module.connectAttempts();
  call(2);
  call(3);
  // Failed, reconnected, failed again: the calls wait.
  ASSERT_TRUE(eventually([&] { return module.connectAttempts() >= attempts + 2; }));
  for (const qt::Answer& a : reply.servant->answers()) EXPECT_NE(a.index, 3u) << "3 was answered while it waits";

  dvktest::ChildProcess second;
  ASSERT_TRUE(startHost(second, {"target", "QtRestart"}));
  const std::vector<qt::Answer> answers = reply.servant->waitFor(3);
  ASSERT_EQ(answers.size(), 3u);
  // The first call after the kill may go out on the dead server's connection
  // (the ORB then cannot tell whether it ran: completion MAYBE). Such a call
  // is answered with its preset and never sent again; the others wait.
  QtTarget_var target = resolveAs<QtTarget>("QtRestart", "QtTarget");
  const std::vector<CORBA::Long> got = received(target.in());
  const bool secondRan = answers[1].status.major == 0;
  EXPECT_EQ(got, secondRan ? (std::vector<CORBA::Long>{2, 3}) : (std::vector<CORBA::Long>{3}));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(answers[i].index, i + 1);
    const bool ran = i == 2 || secondRan;
    EXPECT_EQ(answers[i].status.major, ran ? 0 : 1);
    EXPECT_EQ(answers[i].status.minor, ran ? static_cast<CORBA::Short>(i + 1) : 915);
  }
  DvkQueueAccess::setRetryMax(seconds(5));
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
      qt::queue(&module, qt::Call{"record", ++value, 0, hung[i].in(), true, static_cast<CORBA::ULong>(value)});
  // Every hung caller has been tried once.
  ASSERT_TRUE(eventually([&] { return countTraces(traces, 0, "not delivered") >= static_cast<size_t>(hungCallers); }));
  // Before the fix every sender sat in a hung call for 3 s per answer and the
  // live caller got about one answer per round: its 20 took about a minute.
  const size_t answers = 20;
  for (size_t i = 0; i < answers; ++i) {
    const CORBA::Long v = 1000 + static_cast<CORBA::Long>(i);
    qt::queue(&module, qt::Call{"record", v, 0, live.ref.in(), true, static_cast<CORBA::ULong>(v)});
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
    qt::queue(modules[0].get(),
              qt::Call{"record", static_cast<CORBA::Long>(c), 0, hungCallers.back()->ref.in(), true, c});
  }
  // Counted here, not asked of the host: a call of this test to it would need a connection too.
  ASSERT_TRUE(eventually([&] { return listLengths()["sending"] == static_cast<CORBA::Long>(inflight); }));

  LocalReply live("QtShared.live");
  const CORBA::Long perModule = 5;
  for (size_t m = 1; m < modules.size(); ++m)
    for (CORBA::Long i = 0; i < perModule; ++i) {
      const CORBA::Long v = static_cast<CORBA::Long>(m) * 100 + i;
      qt::queue(modules[m].get(), qt::Call{"record", v, 0, live.ref.in(), true, static_cast<CORBA::ULong>(v)});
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
    qt::queue(&module, qt::Call{"record", v, 0, reply.ref.in(), true, static_cast<CORBA::ULong>(v)});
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
  qt::queue(&module, qt::Call{"record", 3, 0, reply.ref.in(), true, 3});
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
