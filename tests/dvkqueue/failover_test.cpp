// Failover with real instances, each a process of its own: a standby given
// up and attached again, a standby that restarts, a stale standby, answers
// that outlive the online instance, forged copy markers, copies sent again,
// a standby stopped under load before the online instance dies, and one
// announced before it is up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DorvekBindingsIdl.hh"
#include "DvkCopyContext.h"
#include "NamingService.h"
#include "Process.h"
#include "QtServants.h"
#include "QtTestKit.h"
#include "VelmoORB.h"

namespace {

using qt::eventually;
using qt::listLengths;
using qt::LocalReply;
using qt::received;
using qt::resolveAs;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Calls in flight per server (KVO_DVK_INFLIGHT) plus completed calls whose
// acknowledgement had not left (at most one batch): what a failover may run twice.
const size_t kReplayWindow = 8 + 64;

#if defined(__SANITIZE_ADDRESS__)
const int kCallsPerSecond = 200;  // the sanitizers slow every process down
#else
const int kCallsPerSecond = 500;
#endif

// A caller whose reply object takes its time over every answer.
class SlowReply : public qt::Reply {
 public:
  void recordReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::Long twice,
                   const char* text) override {
    std::this_thread::sleep_for(milliseconds(20));
    qt::Reply::recordReply(tag, status, twice, text);
  }
};

void signal(dvktest::ChildProcess& process, int number) { ::kill(process.pid(), number); }

// Every thread of the process has stopped: no call it reads from here on is served.
void suspend(dvktest::ChildProcess& process) {
  signal(process, SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(process.pid()) + "/task";
  eventually([&] {
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return true;
    bool stopped = true;
    while (dirent* task = ::readdir(dir)) {
      if (task->d_name[0] == '.') continue;
      const std::string stat = dvktest::ReadFile(tasks + "/" + task->d_name + "/stat");
      const size_t close = stat.rfind(')');
      stopped = stopped && (close == std::string::npos || stat.compare(close + 2, 1, "T") == 0);
    }
    ::closedir(dir);
    return stopped;
  });
}

// The online instance dies as in a crash.
void crash(dvktest::ChildProcess& process) {
  signal(process, SIGKILL);
  process.wait(seconds(10));
}

std::map<CORBA::Long, int> runs(QtTarget_ptr target) {
  std::map<CORBA::Long, int> counts;
  for (CORBA::Long v : received(target)) ++counts[v];
  return counts;
}

size_t ranTwice(const std::map<CORBA::Long, int>& counts) {
  size_t n = 0;
  for (const auto& c : counts) n += c.second > 1 ? c.second - 1 : 0;
  return n;
}

// The answers' indexes, each the first time it came: in the caller's order.
std::vector<CORBA::ULong> firstAnswers(const std::vector<qt::Answer>& answers) {
  std::set<CORBA::ULong> seen;
  std::vector<CORBA::ULong> first;
  for (const qt::Answer& a : answers)
    if (seen.insert(a.index).second) first.push_back(a.index);
  return first;
}

// How often an instance's traces (its standard error) say what. They reach the
// test on a reader thread of its own: a trace written before a call returned
// may come after it, so a test waits for what it looks for.
size_t tracesOf(dvktest::ChildProcess& process, const std::string& what) {
  const std::string text = process.stderrText();
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A standby instance and the server of its module; the test plays its
// online instance: it attaches the standby and sends it copies itself.
struct PlayedOnline {
  bool start(const std::string& standbyName) {
    if (!qt::startHost(server, {"target", "Qt"})) return false;
    if (!qt::startHost(standby, {"instance", standbyName, "standby", "3600"})) return false;
    bindings = resolveAs<DorvekBindingsIdl>(standbyName.c_str(), "DorvekBindingsIdl");
    control = resolveAs<DorvekIdl>(standbyName.c_str(), "DorvekIdl");
    front = resolveAs<QtFront>(standbyName.c_str(), "QtFront");
    target = resolveAs<QtTarget>("Qt", "QtTarget");
    return !CORBA::is_nil(front.in());
  }
  // Attaches the standby with these copies pending and new ones from `from`:
  // the copies it misses; marker gets the secret of the attach.
  std::vector<CORBA::ULongLong> attach(const std::vector<CORBA::ULongLong>& pending, CORBA::ULongLong from) {
    ULongLongList keep;
    keep.length(static_cast<CORBA::ULong>(pending.size()));
    for (CORBA::ULong i = 0; i < keep.length(); ++i) keep[i] = pending[i];
    ULongLongList_var missing;
    EXPECT_EQ(bindings->keepCopies(keep, from, false, "", dvkq::steadyMicros(), missing.out(), secret.out()).major, 0);
    EXPECT_TRUE(dvkq::secretOf(secret.in(), marker.secret));
    marker.boundMs = 60000;
    return std::vector<CORBA::ULongLong>(missing->get_buffer(), missing->get_buffer() + missing->length());
  }
  // The copy of the call of value n, numbered n; false when the standby refused it.
  bool send(CORBA::Long n, KvoProcessIdl_ptr reply) {
    marker.copy = static_cast<uint64_t>(n);
    marker.sentUs = dvkq::steadyMicros();
    return sendAgain(marker, reply);
  }
  // A copy as it was sent before.
  bool sendAgain(const dvkq::CopyMarker& copy, KvoProcessIdl_ptr reply) {
    dvkq::OutgoingCopy outgoing(copy);
    try {
      qt::Pair::call(front.in(), static_cast<CORBA::Long>(copy.copy), reply);
      return true;
    } catch (const CORBA::NO_PERMISSION& e) {
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
      return false;
    }
  }

  dvktest::ChildProcess server, standby;
  DorvekBindingsIdl_var bindings;
  DorvekIdl_var control;
  QtFront_var front;
  QtTarget_var target;
  OctetList_var secret;     // of the last attach
  dvkq::CopyMarker marker;  // of the last copy sent
};

class Failover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dvktest::InitPlatform("dvktest", "DvkFailoverTest");
    if (VelmoORB::inst) dvkq::installCopyContext();  // this process forges markers
  }
  void SetUp() override { ASSERT_NE(VelmoORB::inst, nullptr); }
};

// The standby stops (given up after the copy wait) while calls are pending;
// once it answers again it is attached again on its own, keeps what is still
// pending, gets the copies of the calls accepted meanwhile, and learns that
// its copies were stale until then.
TEST_F(Failover, AGivenUpStandbyIsAttachedAgainAndGetsTheCallsAcceptedMeanwhile) {
  qt::Pair pair("DvkBackOnline", "DvkBackStandby");
  ASSERT_TRUE(pair.start({{"KVO_DVK_COPY_WAIT_MS", "300"}}));
  LocalReply reply("Back.reply");
  pair.target->hold(true);  // every call stays pending
  pair.call(1, reply.ref.in());
  ASSERT_TRUE(eventually([&] { return received(pair.target.in()).size() == 1; }));

  suspend(pair.standby);
  for (CORBA::Long v = 2; v <= 11; ++v) pair.call(v, reply.ref.in());  // the first waits for its copy, then none
  EXPECT_TRUE(eventually([&] { return tracesOf(pair.online, "given up (no copy taken within 300 ms)") == 1; }));
  EXPECT_EQ(listLengths(pair.onlineControl.in())["backlog"], 10);
  signal(pair.standby, SIGCONT);

  EXPECT_TRUE(eventually([&] { return tracesOf(pair.online, "caught up") == 1; })) << pair.online.stderrText();
  EXPECT_EQ(listLengths(pair.standbyControl.in())["held"], 11);  // every pending call, once
  EXPECT_EQ(listLengths(pair.onlineControl.in())["peer"], 1);
  EXPECT_EQ(listLengths(pair.onlineControl.in())["backlog"], 0);
  EXPECT_EQ(tracesOf(pair.online, "attached again:"), 1u);
  EXPECT_TRUE(eventually([&] { return listLengths(pair.standbyControl.in())["stale"] == 0; }));
  const std::string said = pair.standby.stderrText();
  EXPECT_LT(said.find("copies of this standby are stale"), said.find("up to date again")) << said;

  pair.target->hold(false);
  EXPECT_EQ(reply.servant->waitFor(11).size(), 11u);
  // Done on the online instance: acknowledged to the standby attached again.
  EXPECT_TRUE(eventually([&] { return listLengths(pair.standbyControl.in())["held"] == 0; }));
}

// A standby that dies and comes back as a new process (with back-off) is
// told which copies are pending, has none of them, and gets them all again:
// a failover to it then loses no accepted call.
TEST_F(Failover, ARestartedStandbyGetsEveryPendingCopyAgain) {
  qt::Pair pair("DvkAgainOnline", "DvkAgainStandby");
  ASSERT_TRUE(pair.start({{"KVO_DVK_RETRY_MAX_MS", "400"}}));
  LocalReply reply("Again.reply");
  pair.target->hold(true);
  for (CORBA::Long v = 1; v <= 3; ++v) pair.call(v, reply.ref.in());
  crash(pair.standby);
  for (CORBA::Long v = 4; v <= 6; ++v) pair.call(v, reply.ref.in());
  EXPECT_EQ(listLengths(pair.onlineControl.in())["peer"], 0);
  std::this_thread::sleep_for(milliseconds(500));  // a few attempts fail meanwhile

  ASSERT_TRUE(pair.startStandby());
  ASSERT_TRUE(eventually([&] { return listLengths(pair.standbyControl.in())["held"] == 6; }));
  EXPECT_EQ(listLengths(pair.onlineControl.in())["peer"], 1);

  crash(pair.online);
  EXPECT_EQ(pair.standbyControl->Dorvek_failOver().major, 0);
  pair.target->hold(false);
  ASSERT_EQ(reply.servant->waitFor(6).size(), 6u);
  std::map<CORBA::Long, int> counts = runs(pair.target.in());
  for (CORBA::Long v = 1; v <= 6; ++v) EXPECT_GE(counts[v], 1) << v;
}

// A standby in step that dies and is announced again before its new process
// serves anything: the attach that fails gives it up at once (the new
// process holds none of the copies), and it is attached again once it is up.
TEST_F(Failover, AStandbyAnnouncedAgainThatCannotBeReachedIsGivenUp) {
  qt::Pair pair("DvkReannOnline", "DvkReannStandby");
  ASSERT_TRUE(pair.start({{"KVO_DVK_RETRY_MAX_MS", "400"}}));
  LocalReply reply("Reann.reply");
  for (CORBA::Long v = 1; v <= 3; ++v) pair.call(v, reply.ref.in());
  ASSERT_EQ(reply.servant->waitFor(3).size(), 3u);
  crash(pair.standby);
  pair.onlineControl->standbyEnvironmentUp();  // oneway: its outcome is traced
  ASSERT_TRUE(eventually([&] { return tracesOf(pair.online, "standbyEnvironmentUp: ") >= 1; }));
  EXPECT_TRUE(eventually([&] { return listLengths(pair.onlineControl.in())["peer"] == 0; }))
      << pair.online.stderrText();

  pair.target->hold(true);
  for (CORBA::Long v = 4; v <= 6; ++v) pair.call(v, reply.ref.in());
  ASSERT_TRUE(pair.startStandby());
  EXPECT_TRUE(eventually([&] {
    return listLengths(pair.onlineControl.in())["peer"] == 1 && listLengths(pair.standbyControl.in())["held"] == 3;
  }));
  pair.target->hold(false);
  EXPECT_EQ(reply.servant->waitFor(6).size(), 6u);
}

// The standby stops, is given up, and the online instance dies before it is
// attached again: the copy that reached it late tells it that its copies are
// stale; it says so in dump and when it is failed over, and replays what it holds.
TEST_F(Failover, AStaleStandbySaysSoInItsDumpAndWhenItIsFailedOver) {
  qt::Pair pair("DvkStaleOnline", "DvkStaleStandby");
  ASSERT_TRUE(pair.start({{"KVO_DVK_COPY_WAIT_MS", "300"}}));
  LocalReply reply("Stale.reply");
  pair.target->hold(true);
  pair.call(1, reply.ref.in());
  suspend(pair.standby);
  pair.call(2, reply.ref.in());  // its copy waits in the stopped standby's connection
  pair.call(3, reply.ref.in());  // given up: not copied
  crash(pair.online);
  signal(pair.standby, SIGCONT);

  EXPECT_TRUE(eventually([&] { return listLengths(pair.standbyControl.in())["stale"] == 1; }))
      << pair.standby.stderrText();
  DvkListLengthList_var lists;
  pair.standbyControl->dump(lists.out(), true);
  for (CORBA::ULong i = 0; i < lists->length(); ++i)
    if (std::string(lists[i].listName.in()) == "stale") {
      EXPECT_EQ(lists[i].contents.length(), 1u);
    }
  EXPECT_EQ(pair.standbyControl->Dorvek_failOver().major, 0);
  EXPECT_TRUE(pair.standby.waitForOutput("Failover to a stale standby", true));
  pair.target->hold(false);
  // What it holds is replayed; the call accepted after the give-up is not among it.
  EXPECT_TRUE(eventually([&] { return runs(pair.target.in())[1] == 2; }));
  EXPECT_EQ(runs(pair.target.in())[3], 0);
}

// The standby side of answers that outlive the online instance: this test
// plays the online instance, attaches a standby, copies three calls to it and
// hands it the answer of the first (and values that do not fit for the
// second). After the failover the first is answered with those values and
// never runs; the others run and answer as usual.
TEST_F(Failover, AStandbySendsTheAnswerItHoldsInsteadOfRunningTheCallAgain) {
  PlayedOnline online;
  ASSERT_TRUE(online.start("DvkHeldStandby"));
  LocalReply reply("Held.reply");
  EXPECT_TRUE(online.attach({}, 1).empty());
  for (CORBA::Long v = 1; v <= 3; ++v) EXPECT_TRUE(online.send(v, reply.ref.in()));
  ASSERT_EQ(listLengths(online.control.in())["held"], 3);

  auto answer = [](CORBA::ULong copy, CORBA::Short minor, bool fits) {
    DvkPendingAnswer a;
    a.copy = copy;
    qt::Call c{"record", static_cast<CORBA::Long>(copy)};
    c.index = copy;
    a.values.length(fits ? 4 : 2);
    a.values[0] <<= qt::tagOf(c);
    a.values[1] <<= KvoStatusIdl{0, minor};
    if (fits) {
      a.values[2] <<= static_cast<CORBA::Long>(1234);
      a.values[3] <<= "held";
    }
    return a;
  };
  DvkPendingAnswerList answers;
  answers.length(2);
  answers[0] = answer(1, 77, true);
  answers[1] = answer(2, 78, false);
  online.bindings->answersPending(online.secret.in(), answers);
  OctetList forged(online.secret.in());
  forged[0] = static_cast<CORBA::Octet>(forged[0] ^ 1);
  answers.length(1);
  answers[0] = answer(3, 79, true);
  online.bindings->answersPending(forged, answers);
  ASSERT_TRUE(online.standby.waitForOutput("Answer of copy 2 does not fit", true));
  ASSERT_TRUE(online.standby.waitForOutput("Pending answers refused", true));

  ASSERT_EQ(online.control->Dorvek_failOver().major, 0);
  std::vector<qt::Answer> got = reply.servant->waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].index, 1u);  // first: no call runs before it
  EXPECT_EQ(got[0].status.minor, 77);
  EXPECT_EQ(got[0].number, 1234);
  EXPECT_EQ(got[0].text, "held");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(got[i].index, i + 1);
    EXPECT_EQ(got[i].status.minor, static_cast<CORBA::Short>(i + 1));  // the server's answer
    EXPECT_EQ(got[i].text, "v" + std::to_string(i + 1));
  }
  EXPECT_EQ(received(online.target.in()), (std::vector<CORBA::Long>{2, 3}));
  EXPECT_TRUE(online.standby.waitForOutput("1 of them answered without running again", true));
}

// A copy is taken once per attach. This test plays the online instance: it
// attaches a standby, copies three calls, runs the first itself and
// acknowledges it. Sent again unchanged, the first (forgotten as done) and
// the second (still held) are refused with NO_PERMISSION and traced. Attached
// again with copies 2 to 4 pending and new ones from 10 on, the standby takes
// the one it misses and the new ones once each. After the failover every
// call has run once.
TEST_F(Failover, ACopyIsTakenOncePerAttach) {
  PlayedOnline online;
  ASSERT_TRUE(online.start("DvkOnceStandby"));
  LocalReply reply("Once.reply");
  EXPECT_TRUE(online.attach({}, 1).empty());
  std::map<CORBA::Long, dvkq::CopyMarker> sent;
  for (CORBA::Long n = 1; n <= 3; ++n) {
    EXPECT_TRUE(online.send(n, reply.ref.in())) << n;
    sent[n] = online.marker;
  }
  // The online instance runs the first call and acknowledges its copy.
  CORBA::Long twice;
  CORBA::String_var text;
  online.target->record(1, twice, text.out());
  ULongLongList done;
  done.length(1);
  done[0] = 1;
  online.bindings->copiesCompleted(online.secret.in(), done);
  ASSERT_TRUE(eventually([&] { return listLengths(online.control.in())["held"] == 2; }));
  EXPECT_FALSE(online.sendAgain(sent[1], reply.ref.in())) << "a copy forgotten as done, taken again";
  EXPECT_FALSE(online.sendAgain(sent[2], reply.ref.in())) << "a copy still held, taken again";
  EXPECT_TRUE(eventually([&] { return tracesOf(online.standby, "refused: its copy 1 was taken already") == 1; }))
      << online.standby.stderrText();
  EXPECT_TRUE(eventually([&] { return tracesOf(online.standby, "refused: its copy 2 was taken already") == 1; }));

  EXPECT_EQ(online.attach({2, 3, 4}, 10), std::vector<CORBA::ULongLong>{4});
  const struct Case {
    CORBA::Long copy;
    bool taken;
    const char* what;
  } cases[] = {{3, false, "held since the first attach"},
               {4, true, "missing"},
               {4, false, "missing, taken already"},
               {5, false, "neither pending nor new"},
               {10, true, "new"},
               {10, false, "new, taken already"},
               {12, true, "new"}};
  for (const Case& c : cases) EXPECT_EQ(online.send(c.copy, reply.ref.in()), c.taken) << c.copy << ": " << c.what;
  EXPECT_EQ(listLengths(online.control.in())["held"], 5);
  EXPECT_EQ(listLengths(online.control.in())["stale"], 0);

  ASSERT_EQ(online.control->Dorvek_failOver().major, 0);
  ASSERT_EQ(reply.servant->waitFor(5).size(), 5u);
  ASSERT_TRUE(eventually([&] {
    std::map<std::string, CORBA::Long> lists = listLengths(online.control.in());
    return lists["ready"] + lists["wait"] + lists["sending"] + lists["held"] == 0;
  }));
  const std::map<CORBA::Long, int> once = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {10, 1}, {12, 1}};
  EXPECT_EQ(runs(online.target.in()), once);
}

// A caller that adds the copy marker to a front call: refused with
// NO_PERMISSION and traced, on the online instance and on the standby, never
// run, held or dropped in silence. The standby takes copies only with the
// secret of its current attach: not with one of an earlier attach.
TEST_F(Failover, ACallWithAForgedCopyMarkerIsRefusedOnBothInstances) {
  qt::Pair pair("DvkForgedOnline", "DvkForgedStandby");
  ASSERT_TRUE(pair.start());
  // An earlier attach of the standby (by this test), then the online instance's own.
  DorvekBindingsIdl_var bindings = resolveAs<DorvekBindingsIdl>("DvkForgedStandby", "DorvekBindingsIdl");
  ULongLongList_var missing;
  OctetList_var earlier;
  ULongLongList none;
  ASSERT_EQ(bindings->keepCopies(none, 1, false, "", dvkq::steadyMicros(), missing.out(), earlier.out()).major, 0);
  pair.onlineControl->standbyEnvironmentUp();
  // Three attaches completed: the pair's own, this test's, the online instance's again.
  ASSERT_TRUE(eventually([&] { return tracesOf(pair.standby, "Attached by the online instance") == 3; }));
  LocalReply reply("Forged.reply");

  dvkq::CopyMarker random;
  random.secret = dvkq::newCopySecret();
  random.copy = 424242;
  dvkq::CopyMarker noNumber = random;
  noNumber.copy = 0;
  dvkq::CopyMarker ofEarlierAttach = random;
  for (CORBA::ULong i = 0; i < 16; ++i) ofEarlierAttach.secret[i] = earlier[i];
  const struct Case {
    const char* what;
    dvkq::CopyMarker marker;
  } cases[] = {{"a secret of its own", random}, {"no copy number", noNumber}, {"an earlier attach's secret", ofEarlierAttach}};
  CORBA::Long value = 700;
  for (const Case& c : cases) {
    for (QtFront_ptr front : {pair.front.in(), pair.standbyFront.in()}) {
      SCOPED_TRACE(std::string(c.what) + (front == pair.front.in() ? " on the online instance" : " on the standby"));
      dvkq::OutgoingCopy forged(c.marker);
      EXPECT_THROW(qt::Pair::call(front, ++value, reply.ref.in()), CORBA::NO_PERMISSION);
    }
  }
  EXPECT_TRUE(eventually([&] { return tracesOf(pair.online, "refused: it") == 3; }));
  EXPECT_TRUE(eventually([&] { return tracesOf(pair.standby, "refused: it") == 3; }));
  EXPECT_EQ(listLengths(pair.standbyControl.in())["held"], 0);
  EXPECT_EQ(listLengths(pair.standbyControl.in())["ready"], 0);  // no forged call brought it online

  // The pair goes on: a caller's call is copied and answered.
  pair.call(800, reply.ref.in());
  std::vector<qt::Answer> got = reply.servant->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].index, 800u);
  EXPECT_EQ(received(pair.target.in()), (std::vector<CORBA::Long>{800}));
  EXPECT_EQ(listLengths(pair.onlineControl.in())["peer"], 1);
}

// Callers at a steady rate, each with its own reply object; returns the
// values each had accepted when its calls began to fail.
class Load {
 public:
  // name: of the reply objects, each activated once in this process.
  Load(const std::string& name, QtFront_ptr front, int callers, int callsPerSecond)
      : front_(QtFront::_duplicate(front)) {
    for (int c = 0; c < callers; ++c) replies_.emplace_back(new LocalReply(name + ".reply" + std::to_string(c)));
    accepted_.resize(callers);
    const auto period = std::chrono::microseconds(1000000LL * callers / callsPerSecond);
    for (int c = 0; c < callers; ++c) {
      threads_.emplace_back([this, c, period] {
        auto next = std::chrono::steady_clock::now();
        for (CORBA::Long seq = 1; !stop_.load(); ++seq) {
          const CORBA::Long value = (c + 1) * 100000 + seq;
          try {
            qt::Pair::call(front_.in(), value, replies_[c]->ref.in());
          } catch (const CORBA::Exception&) {
            return;  // the online instance is gone
          }
          accepted_[c].push_back(value);
          ++total_;
          next += period;
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  ~Load() { join(); }
  void join() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  size_t callers() const { return replies_.size(); }
  size_t total() const { return total_.load(); }  // accepted so far, while the callers run
  const std::vector<CORBA::Long>& accepted(size_t c) const { return accepted_[c]; }
  qt::Reply& reply(size_t c) { return *replies_[c]->servant; }

 private:
  QtFront_var front_;
  std::vector<std::unique_ptr<LocalReply>> replies_;
  std::vector<std::vector<CORBA::Long>> accepted_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> total_{0};
};

// After the failover: every call the load had accepted ran and was answered
// in its caller's order, and none ran twice outside the replay window.
void expectNothingLost(Load& load, QtTarget_ptr target) {
  size_t accepted = 0;
  for (size_t c = 0; c < load.callers(); ++c) {
    SCOPED_TRACE("caller " + std::to_string(c));
    const std::vector<CORBA::Long>& values = load.accepted(c);
    accepted += values.size();
    ASSERT_FALSE(values.empty());
    std::set<CORBA::ULong> wanted(values.begin(), values.end());
    const bool all = eventually([&] {
      std::set<CORBA::ULong> got;
      for (const qt::Answer& a : load.reply(c).answers()) got.insert(a.index);
      return std::includes(got.begin(), got.end(), wanted.begin(), wanted.end());
    });
    EXPECT_TRUE(all) << "an accepted call was not answered";

    const std::vector<CORBA::ULong> first = firstAnswers(load.reply(c).answers());
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end())) << "answers out of the caller's order";
  }
  std::map<CORBA::Long, int> counts = runs(target);
  size_t lost = 0;
  for (size_t c = 0; c < load.callers(); ++c)
    for (CORBA::Long v : load.accepted(c)) lost += counts[v] == 0;
  EXPECT_EQ(lost, 0u) << "of " << accepted << " accepted calls";
  EXPECT_LE(ranTwice(counts), kReplayWindow) << "of " << accepted << " accepted calls";
}

// The case that broke before: the standby stopped for 2 s under load (given
// up), resumed, the online instance killed 3 s later, the standby failed
// over. Every accepted call runs and is answered, in each caller's order;
// none runs twice beyond the replay window.
TEST_F(Failover, AStandbyStoppedUnderLoadCatchesUpAndTheFailoverLosesNothing) {
  qt::Pair pair("DvkLoadOnline", "DvkLoadStandby");
  ASSERT_TRUE(pair.start());
  Load load("Load", pair.front.in(), 4, kCallsPerSecond);
  std::this_thread::sleep_for(seconds(1));
  suspend(pair.standby);
  std::this_thread::sleep_for(seconds(2));
  signal(pair.standby, SIGCONT);
  std::this_thread::sleep_for(seconds(3));
  crash(pair.online);
  load.join();
  EXPECT_EQ(pair.standbyControl->Dorvek_failOver().major, 0);
  EXPECT_EQ(tracesOf(pair.online, "given up ("), 1u) << pair.online.stderrText();
  EXPECT_EQ(tracesOf(pair.online, "attached again:"), 1u);
  EXPECT_EQ(tracesOf(pair.standby, "Failover to a stale standby"), 0u) << "it had not caught up in 3 s";
  expectNothingLost(load, pair.target.in());
}

// The old online instance comes back as the standby of the new one, with
// calls coming in, and the new one is told it is up too early: before it
// serves its bindings, then while it still creates its fronts. Until every
// front is bound the standby is not attached: it is tried again, its copies
// are kept for it, and it knows that it is stale; it says once that a front
// is missing, however often it is tried, and "Attached" once per attach
// that completes. About 1 100 calls then wait on the online instance (their
// server holds them) when it dies: the failover loses none of them.
TEST_F(Failover, AStandbyAnnouncedBeforeItIsUpIsInStepOnlyOnceEveryFrontIsBound) {
  qt::Pair pair("DvkEarlyFirst", "DvkEarlySecond");
  // Level 4: the online instance's tries after the first.
  ASSERT_TRUE(pair.start({{"KVO_DVK_RETRY_MAX_MS", "1000"}, {"DVKQ_TRACE_LEVEL", "4"}}));
  LocalReply reply("Early.reply");
  for (CORBA::Long v = 1; v <= 3; ++v) pair.call(v, reply.ref.in());
  ASSERT_EQ(reply.servant->waitFor(3).size(), 3u);
  crash(pair.online);
  ASSERT_EQ(pair.standbyControl->Dorvek_failOver().major, 0);
  DorvekIdl_ptr second = pair.standbyControl.in();  // online from here

  Load load("EarlyLoad", pair.standbyFront.in(), 4, kCallsPerSecond);
  ASSERT_TRUE(eventually([&] { return load.total() >= 100; }));
  second->standbyEnvironmentUp();  // oneway: its outcome is traced
  ASSERT_TRUE(eventually([&] { return tracesOf(pair.standby, "standbyEnvironmentUp: ") >= 1; }));
  EXPECT_EQ(tracesOf(pair.standby, "; tried again in "), 1u) << pair.standby.stderrText();
  EXPECT_EQ(listLengths(second)["peer"], 0);

  const std::string dir = dvktest::MakeTempDir("dvkearly");
  const std::string fronts = dir + "/fronts";
  ASSERT_TRUE(qt::startHost(pair.online, {"instance", pair.onlineName, "standby", "3600"},
                            {{"KVO_DVK_PEER", pair.standbyName}, {"DVKQ_FRONTS_AFTER", fronts}}, "bindings"));
  DorvekIdl_var first = resolveAs<DorvekIdl>(pair.onlineName.c_str(), "DorvekIdl");
  EXPECT_TRUE(eventually([&] { return listLengths(first.in())["stale"] == 1; }));
  EXPECT_EQ(listLengths(second)["peer"], 0) << "attached while its front was not bound";
  EXPECT_TRUE(eventually([&] {
    DvkListLengthList_var lists;
    second->dump(lists.out(), true);
    for (CORBA::ULong i = 0; i < lists->length(); ++i)
      if (std::string(lists[i].listName.in()) == "peer" && lists[i].contents.length() == 2)
        return std::string(lists[i].contents[1].in()).find("front(s) Qt not bound yet") != std::string::npos;
    return false;
  }));
  const size_t announced = load.total();
  ASSERT_TRUE(eventually([&] { return load.total() >= announced + 100; }));
  const std::string triedAgain =
      "Standby instance " + pair.onlineName + " not attached again yet (front(s) Qt not bound yet)";
  ASSERT_TRUE(eventually([&] { return tracesOf(pair.standby, triedAgain) >= 2; })) << pair.standby.stderrText();

  std::ofstream(fronts).close();
  ASSERT_TRUE(pair.online.waitForOutput("ready"));
  EXPECT_TRUE(eventually([&] {
    std::map<std::string, CORBA::Long> online = listLengths(second);
    return online["peer"] == 1 && online["backlog"] == 0 && listLengths(first.in())["stale"] == 0;
  })) << pair.standby.stderrText();
  pair.target->hold(true);  // every call from here waits on the online instance
  const size_t inStep = load.total();
  ASSERT_TRUE(eventually([&] { return load.total() >= inStep + 1100; }));
  crash(pair.standby);
  load.join();
  EXPECT_EQ(tracesOf(pair.online, "not attached yet: front(s) Qt not bound"), 1u) << pair.online.stderrText();
  const size_t attaches = tracesOf(pair.standby, "Standby instance " + pair.onlineName + " attached");
  EXPECT_GE(attaches, 1u);
  EXPECT_EQ(tracesOf(pair.online, "Attached by the online instance"), attaches) << pair.online.stderrText();
  EXPECT_EQ(first->Dorvek_failOver().major, 0);
  pair.target->hold(false);
  EXPECT_EQ(tracesOf(pair.online, "Failover to a stale standby"), 0u);
  expectNothingLost(load, pair.target.in());
  dvktest::RemoveTree(dir);
}

// A caller that takes 20 ms over each answer, at 200 calls/s: its answers
// queue up on the online instance, which dies with them. After the failover
// every call that ran is answered, and none is answered twice outside the
// replay window: the standby held the computed answers.
TEST_F(Failover, AnswersQueuedForASlowCallerOutliveTheOnlineInstance) {
  qt::Pair pair("DvkSlowOnline", "DvkSlowStandby");
  ASSERT_TRUE(pair.start());
  LocalReply reply("Slow.reply", new SlowReply);
  std::vector<CORBA::Long> accepted;
  const auto start = std::chrono::steady_clock::now();
  for (CORBA::Long v = 1; std::chrono::steady_clock::now() - start < seconds(3); ++v) {
    pair.call(v, reply.ref.in());
    accepted.push_back(v);
    std::this_thread::sleep_until(start + milliseconds(5 * v));
  }
  crash(pair.online);
  EXPECT_EQ(pair.standbyControl->Dorvek_failOver().major, 0);

  std::set<CORBA::ULong> ran;
  for (CORBA::Long v : received(pair.target.in())) ran.insert(static_cast<CORBA::ULong>(v));
  const bool answered = eventually([&] {
    std::set<CORBA::ULong> got;
    for (const qt::Answer& a : reply.servant->answers()) got.insert(a.index);
    for (CORBA::Long v : received(pair.target.in())) ran.insert(static_cast<CORBA::ULong>(v));
    return std::includes(got.begin(), got.end(), ran.begin(), ran.end());
  });
  EXPECT_TRUE(answered) << ran.size() << " calls ran, " << reply.servant->answers().size() << " answers";
  std::map<CORBA::ULong, int> answers;
  for (const qt::Answer& a : reply.servant->answers()) ++answers[a.index];
  size_t twice = 0;
  for (const auto& a : answers) twice += a.second > 1 ? a.second - 1 : 0;
  EXPECT_LE(twice, kReplayWindow) << "of " << accepted.size() << " accepted calls";
}

}  // namespace
