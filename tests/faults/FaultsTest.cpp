// A hung, slow or refusing party holds up only itself: dorvek with the
// stand-in agent, a task scheduler in a process of its own (which can be
// stopped), the list server's and the online-list server's stand-ins and the
// callers' reply objects in this process (so that it is also a server process
// of two modules and a caller process of many reply objects, as deployments
// have them), slow callers in a process of their own. The bounds are
// generous: speed is measured by bench/dvkfaults, not here.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Dorvek_LstServerIdl.hh"
#include "Dorvek_OlsIdl.hh"
#include "Dorvek_TscIdl.hh"
#include "DsiServants.h"
#include "FrontCaller.h"
#include "FrontOpTable.h"
#include "NamingService.h"
#include "Process.h"
#include "SlowReply.h"
#include "VelmoORB.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kEnvironment = "dvkfaults";
const CORBA::UShort kPriority = 10;
// How long the answers of a party that is not at fault may take: far above
// what they take when nothing holds them up (a few milliseconds).
const double kAnswerBound = 5;

double secondsUntil(Clock::time_point deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

KvoStatusIdl statusOf(const DsiCall& answer) {
  const KvoStatusIdl* status = nullptr;
  return answer.arguments.size() > 1 && (answer.arguments[1] >>= status) ? *status : KvoStatusIdl{-1, -1};
}

// A target server that also notes when each call arrived and returned, and
// takes its time over one operation, hangs in another until released, or
// refuses every call for a while.
class TimedTarget : public DsiTarget {
 public:
  using DsiTarget::DsiTarget;
  struct Visit {
    std::string operation;
    Clock::time_point arrived, returned;
  };
  void slowDown(const std::string& operation, std::chrono::milliseconds delay) {
    slow_ = operation;
    delay_ = delay;
  }
  // Each call of the operation runs, then waits inside the server until release().
  void hang(const std::string& operation) {
    std::lock_guard<std::mutex> hold(lock_);
    hung_ = operation;
  }
  // While on, every call fails with TRANSIENT, completed NO, without running:
  // the server's "try again later".
  void refuseLater(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    refusing_ = on;
  }
  size_t refusals() const {
    std::lock_guard<std::mutex> hold(lock_);
    return refusals_;
  }
  // Ends the hang and the refusals; returns once no call hangs any more.
  void release() {
    std::unique_lock<std::mutex> hold(lock_);
    hung_.clear();
    refusing_ = false;
    released_.notify_all();
    released_.wait(hold, [this] { return hanging_ == 0; });
  }
  // Forgets the calls of earlier tests.
  void reset() {
    clear();
    std::lock_guard<std::mutex> hold(lock_);
    visits_.clear();
    refusals_ = 0;
  }
  void invoke(CORBA::ServerRequest_ptr request) override {
    const Visit visit{request->operation(), Clock::now(), {}};
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (refusing_) {
        ++refusals_;
        throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
      }
    }
    DsiTarget::invoke(request);
    if (visit.operation == slow_) std::this_thread::sleep_for(delay_);
    std::unique_lock<std::mutex> hold(lock_);
    if (visit.operation == hung_) {
      ++hanging_;
      released_.wait(hold, [&] { return visit.operation != hung_; });
      --hanging_;
      released_.notify_all();
    }
    visits_.push_back(visit);
    visits_.back().returned = Clock::now();
  }
  std::vector<Visit> visits() const {
    std::lock_guard<std::mutex> hold(lock_);
    return visits_;
  }

 private:
  std::string slow_;
  std::chrono::milliseconds delay_{0};
  mutable std::mutex lock_;
  std::condition_variable released_;
  std::string hung_;
  int hanging_ = 0;  // calls waiting in the hang
  bool refusing_ = false;
  size_t refusals_ = 0;
  std::vector<Visit> visits_;
};

// Servants of this process stay to its end: the ORB may still hold them.
TimedTarget* listServer = nullptr;
TimedTarget* onlineListServer = nullptr;

// A caller of this process: its reply object records every answer (and
// takes that long over each).
struct Caller {
  DsiReplyObject* answers;
  KvoProcessIdl_var reply;
};

Caller newCaller(const std::string& front, std::chrono::milliseconds perAnswer = std::chrono::milliseconds(0)) {
  static int next = 0;
  CORBA::ORB_ptr orb = VelmoORB::inst->orb();
  Caller c{perAnswer.count() ? new SlowReply(orb, front.c_str(), perAnswer) : new DsiReplyObject(orb, DvkFrontOpsOf(front)),
           {}};
  CORBA::Object_var ref = DsiActivate(c.answers, "caller" + std::to_string(++next));
  c.reply = KvoProcessIdl::_narrow(ref.in());
  return c;
}

// Calls that threads of this process keep sending until the test ends.
class Background {
 public:
  void run(std::function<void()> body) {
    threads_.emplace_back([this, body] {
      omni_thread::create_dummy();
      try {
        body();
      } catch (const CORBA::Exception&) {
        // dorvek went first at the end of the test
      }
      omni_thread::release_dummy();
    });
  }
  bool over() const { return over_; }
  // Ends the calls: returns once every thread is done.
  void stop() {
    over_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  ~Background() { stop(); }

 private:
  std::atomic<bool> over_{false};
  std::deque<std::thread> threads_;
};

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This process sends a message bigger than the ORB's default limit, and
    // serves several calls of one connection at once, as a multi-threaded
    // server may: only dorvek's waiting for a reply keeps a caller's order then.
    ::setenv("ORBgiopMaxMsgSize", kBigMessages, 1);
    ::setenv("ORBmaxServerThreadPerConnection", "8", 1);
    dvktest::InitPlatform(kEnvironment, "DvkFaultsTest");
    ::unsetenv("ORBgiopMaxMsgSize");
    ::unsetenv("ORBmaxServerThreadPerConnection");
    if (!VelmoORB::inst || listServer) return;
    listServer = bindTarget("LstServer", "IDL:LstServerIdl:1.0", "Dorvek_LstServerIdl", "LstServerIdl");
    onlineListServer = bindTarget("Ols", "IDL:OlsIdl:1.0", "Dorvek_OlsIdl", "OlsIdl");
  }

  static TimedTarget* bindTarget(const char* module, const char* repoId, const char* front, const char* name) {
    auto* target = new TimedTarget(VelmoORB::inst->orb(), repoId, DvkFrontOpsOf(front));
    CORBA::Object_var ref = DsiActivate(target, std::string("target-") + module);
    VelmoORB::inst->bindObject(module, name, ref.in());
    return target;
  }

  void SetUp() override {
    ASSERT_NE(VelmoORB::inst, nullptr);
    for (TimedTarget* t : {listServer, onlineListServer}) t->reset();
    ASSERT_TRUE(agent_.start(dvktest::BinPath("ascagent"), {"-e", kEnvironment}) && agent_.waitForOutput("ready"))
        << agent_.stderrText();
  }

  void TearDown() override {
    for (TimedTarget* t : {listServer, onlineListServer}) t->release();
    // What is stopped takes SIGTERM only once continued; nothing needs an orderly end.
    for (dvktest::ChildProcess* c : {&slowCallers_, &taskScheduler_}) {
      if (c->running()) ::kill(c->pid(), SIGCONT);
    }
    if (HasFailure()) std::cerr << "dorvek's standard error:\n" << dorvek_.stderrText() << std::endl;
    for (dvktest::ChildProcess* c : {&slowCallers_, &dorvek_, &taskScheduler_, &agent_})
      c->terminate(std::chrono::milliseconds(500));
  }

  // The task scheduler, bound as <env>/Tsc/TscIdl.
  void startTaskScheduler(const dvktest::Env& env = {}) {
    ASSERT_TRUE(taskScheduler_.start(dvktest::BinPath("tscserver"), {"-e", kEnvironment}, env) &&
                taskScheduler_.waitForOutput("ready"))
        << taskScheduler_.stderrText();
  }

  // dorvek with the default settings but those given; waits until it is online.
  void startDorvek(const std::vector<std::string>& args = {}, const dvktest::Env& env = {}) {
    std::vector<std::string> all = {"-e", kEnvironment, "-n", kDorvek};
    all.insert(all.end(), args.begin(), args.end());
    dvktest::Env settings = {{"KVO_TRACE_FILE", dvktest::kUnset}, {"KVO_ERROR_LOG", dvktest::kUnset}};
    settings.insert(settings.end(), env.begin(), env.end());
    ASSERT_TRUE(dorvek_.start(dvktest::BinPath("dorvek"), all, settings) &&
                dorvek_.waitForOutput("Dorvek Online", true))
        << dorvek_.stderrText();
    tsc_ = front<Dorvek_TscIdl>("Dorvek_TscIdl");
    lst_ = front<Dorvek_LstServerIdl>("Dorvek_LstServerIdl");
    ols_ = front<Dorvek_OlsIdl>("Dorvek_OlsIdl");
  }

  template <class Front>
  typename Front::_ptr_type front(const char* name) {
    CORBA::Object_var obj;
    VelmoORB::inst->resolveObject(obj.out(), kDorvek, name, 0);
    return Front::_narrow(obj.in());
  }

  void getDates(KvoProcessIdl_ptr reply, CORBA::ULong index) {
    const KvoMessageTag tag = dvktest::CallerTag(index);
    tsc_->getDates(reply, index, kPriority, tag, KvoTimeValIdl{tag.time, 0}, 1);
  }
  void deleteStateList(KvoProcessIdl_ptr reply, CORBA::ULong index) {
    const KvoMessageTag tag = dvktest::CallerTag(index);
    lst_->deleteStateList(reply, index, kPriority, tag, KvoTimeValIdl{tag.time, 0}, "faults", 1);
  }

  // One call answered: dorvek holds its connection to the task scheduler.
  void warmUpTaskScheduler() {
    Caller warm = newCaller("Dorvek_TscIdl");
    getDates(warm.reply.in(), 1);
    ASSERT_EQ(warm.answers->waitFor("getDatesReply", 1, 20).size(), 1u) << dorvek_.stderrText();
  }

  void read(KvoProcessIdl_ptr reply, CORBA::ULong index) {
    const KvoMessageTag tag = dvktest::CallerTag(index);
    ols_->read(reply, index, kPriority, tag, KvoTimeValIdl{tag.time, 0}, "faults", "*");
  }

  // A healthy caller of the list server sends `calls` calls, `spacing` apart;
  // the answers that came within the bound after the last.
  std::vector<DsiCall> healthyAnswers(size_t calls, std::chrono::milliseconds spacing) {
    Caller healthy = newCaller("Dorvek_LstServerIdl");
    for (size_t i = 1; i <= calls; ++i) {
      deleteStateList(healthy.reply.in(), static_cast<CORBA::ULong>(i));
      std::this_thread::sleep_for(spacing);
    }
    return healthy.answers->waitFor("deleteStateListReply", calls, kAnswerBound);
  }

  // How many calls of the operation the target ran to their end.
  static size_t ran(const TimedTarget& target, const std::string& operation) {
    size_t n = 0;
    for (const TimedTarget::Visit& v : target.visits()) n += v.operation == operation;
    return n;
  }

  static constexpr const char* kDorvek = "DvkFaults";
  static constexpr const char* kBigMessages = "16777216";
  dvktest::ChildProcess agent_, taskScheduler_, dorvek_, slowCallers_;
  Dorvek_TscIdl_var tsc_;
  Dorvek_LstServerIdl_var lst_;
  Dorvek_OlsIdl_var ols_;
};

TEST_F(Faults, AStoppedServerHoldsUpOnlyItsOwnCalls) {
  startTaskScheduler();
  // Calls that hang end sooner, so that the test would also see the calls
  // stuck behind them go out one time-out after the other.
  startDorvek({}, {{"KVO_DVK_CALL_TIMEOUT_MS", "3000"}});
  warmUpTaskScheduler();
  ASSERT_EQ(::kill(taskScheduler_.pid(), SIGSTOP), 0);

  // 8 callers (as many as calls in flight per server, and as dispatcher
  // threads) with 20 calls each for the stopped server.
  for (int c = 0; c < 8; ++c) {
    Caller stuck = newCaller("Dorvek_TscIdl");
    for (CORBA::ULong i = 1; i <= 20; ++i) getDates(stuck.reply.in(), i);
  }
  EXPECT_EQ(healthyAnswers(20, std::chrono::milliseconds(50)).size(), 20u)
      << "another module's calls waited behind the stopped server's";
}

TEST_F(Faults, CallersThatTakeHalfASecondPerAnswerDelayOnlyTheirOwnAnswers) {
  // 4 callers (as many as answer threads) whose reply objects take 500 ms per
  // answer: below the call time-out, so none of them ever counts as failing.
  dvktest::Env env = dvktest::SharedNaming().clientEnv();
  env.push_back({"KVOENV", kEnvironment});
  ASSERT_TRUE(slowCallers_.start(dvktest::BinPath("faults_host"), {"4", "500"}, env) &&
              slowCallers_.waitForOutput("ready"))
      << slowCallers_.stderrText();
  std::vector<KvoProcessIdl_var> slow;
  std::istringstream out(slowCallers_.stdoutText());
  for (std::string line; std::getline(out, line);) {
    if (line.compare(0, 4, "ior ") != 0) continue;
    CORBA::Object_var obj = VelmoORB::inst->orb()->string_to_object(line.substr(4).c_str());
    slow.push_back(KvoProcessIdl::_unchecked_narrow(obj.in()));
  }
  ASSERT_EQ(slow.size(), 4u);
  startTaskScheduler();
  startDorvek();

  // Each keeps calling, 4 calls a second: twice what its answers take.
  Background calling;
  calling.run([&] {
    for (CORBA::ULong i = 1; !calling.over(); ++i) {
      for (const KvoProcessIdl_var& r : slow) getDates(r.in(), i);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // All at once, so that its answers queue too (one at a time, each would go
  // out at once from the thread that made its call).
  EXPECT_EQ(healthyAnswers(100, std::chrono::milliseconds(0)).size(), 100u)
      << "a healthy caller's answers waited behind slow callers'";
}

TEST_F(Faults, ACallItsServersOrbRefusesGetsItsPresetWhileOthersCallsToThatServerAreAnswered) {
  // The server takes no message above 64 KiB, dorvek up to 16 MiB; a broken
  // engine would answer the refused call, and the others, only after -g.
  startTaskScheduler({{"ORBgiopMaxMsgSize", "65536"}});
  startDorvek({"-g", "30"}, {{"ORBgiopMaxMsgSize", kBigMessages}});
  warmUpTaskScheduler();

  // 8 MB: refused while dorvek still sends it (COMM_FAILURE, completed NO).
  Caller big = newCaller("Dorvek_TscIdl");
  LongList dates(2000000);
  dates.length(2000000);
  for (CORBA::ULong i = 0; i < dates.length(); ++i) dates[i] = 20260101;
  const KvoMessageTag tag = dvktest::CallerTag(1);
  tsc_->setDates(big.reply.in(), 1, kPriority, tag, KvoTimeValIdl{tag.time, 0}, 1, dates.length(), dates, "faults");

  const Clock::time_point bigSent = Clock::now();

  // 3 other callers, 20 calls each at 10 a second, from now on.
  std::vector<Caller> others;
  for (int c = 0; c < 3; ++c) others.push_back(newCaller("Dorvek_TscIdl"));
  for (CORBA::ULong i = 1; i <= 20; ++i) {
    for (const Caller& c : others) getDates(c.reply.in(), i);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Clock::time_point answersDue = Clock::now() + std::chrono::seconds(static_cast<int>(kAnswerBound));
  for (const Caller& c : others) {
    const std::vector<DsiCall> answers = c.answers->waitFor("getDatesReply", 20, secondsUntil(answersDue));
    EXPECT_EQ(answers.size(), 20u) << "calls to the refusing call's server waited behind it";
    for (const DsiCall& a : answers) EXPECT_EQ(statusOf(a).major, 0) << "a call was not run by its server";
  }
  // A few attempts, not the whole wait period.
  const std::vector<DsiCall> refused =
      big.answers->waitFor("setDatesReply", 1, secondsUntil(bigSent + std::chrono::seconds(10)));
  ASSERT_EQ(refused.size(), 1u) << "the refused call was not given up after a few attempts";
  EXPECT_EQ(statusOf(refused[0]).major, 1);
  EXPECT_EQ(statusOf(refused[0]).minor, 915);
}

TEST_F(Faults, ACallersNextCallReachesItsServerOnlyAfterItsTypeOneCallReturned) {
  // unsubscribeIdList returns nothing and is two-way; it takes 1 s here.
  onlineListServer->slowDown("unsubscribeIdList", std::chrono::milliseconds(1000));
  startDorvek();
  Caller caller = newCaller("Dorvek_OlsIdl");
  KvoMessageTag tag = dvktest::CallerTag(1);
  ols_->unsubscribeIdList(caller.reply.in(), 1, kPriority, tag, KvoTimeValIdl{tag.time, 0}, 5, "faults");
  tag = dvktest::CallerTag(2);
  ols_->read(caller.reply.in(), 2, kPriority, tag, KvoTimeValIdl{tag.time, 0}, "faults", "*");
  ASSERT_EQ(caller.answers->waitFor("readReply", 1, 10).size(), 1u);

  // Each call is noted once it returned.
  std::vector<TimedTarget::Visit> visits;
  for (int i = 0; i < 100 && (visits = onlineListServer->visits()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(visits.size(), 2u);
  const bool inOrder = visits[0].operation == "unsubscribeIdList" && visits[1].operation == "read";
  ASSERT_TRUE(inOrder) << "read returned before unsubscribeIdList";
  EXPECT_GE(visits[1].arrived, visits[0].returned) << "read ran while unsubscribeIdList still ran";
}

// Parties that share a process: this one serves the online-list server and
// the list server, as a deployment's server process may serve several
// modules, and holds the callers' reply objects.
TEST_F(Faults, AModuleHungInsideItsCallsHoldsUpNoOtherPartyOfItsProcess) {
  onlineListServer->hang("read");
  startDorvek();
  // As many callers as calls in flight per server, each with a read that hangs.
  for (int c = 0; c < 8; ++c) {
    Caller stuck = newCaller("Dorvek_OlsIdl");
    for (CORBA::ULong i = 1; i <= 2; ++i) read(stuck.reply.in(), i);
  }
  ASSERT_EQ(onlineListServer->waitFor("read", 8, 20).size(), 8u) << "the reads did not reach the server";

  const std::vector<DsiCall> answers = healthyAnswers(20, std::chrono::milliseconds(50));
  EXPECT_EQ(answers.size(), 20u) << "the list server's calls waited behind the hung module of its process";
  for (const DsiCall& a : answers) EXPECT_EQ(statusOf(a).major, 0) << "a call was answered without running";
}

TEST_F(Faults, SlowReplyObjectsHoldUpNoOtherReplyObjectOfTheirProcess) {
  startTaskScheduler();
  startDorvek();
  // 32 reply objects of this process take 300 ms per answer, one beside them
  // none; from one moment on each caller calls 4 times a second.
  std::vector<Caller> slow;
  for (int c = 0; c < 32; ++c) slow.push_back(newCaller("Dorvek_TscIdl", std::chrono::milliseconds(300)));
  Caller healthy = newCaller("Dorvek_TscIdl");
  std::atomic<CORBA::ULong> sent{0};
  Background calling;
  calling.run([&] {
    for (CORBA::ULong i = 1; !calling.over(); ++i) {
      for (const Caller& c : slow) getDates(c.reply.in(), i);
      getDates(healthy.reply.in(), i);
      sent = i;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  calling.stop();
  EXPECT_EQ(healthy.answers->waitFor("getDatesReply", sent, kAnswerBound).size(), sent.load())
      << "a healthy reply object's answers waited behind the slow ones of its process";
}

TEST_F(Faults, ACallRefusedForLaterWaitsAndRunsOnceItsServerTakesCallsAgain) {
  startDorvek();
  Caller first = newCaller("Dorvek_LstServerIdl");
  deleteStateList(first.reply.in(), 1);
  ASSERT_EQ(first.answers->waitFor("deleteStateListReply", 1, kAnswerBound).size(), 1u);
  const size_t ranBefore = ran(*listServer, "deleteStateList");

  // The server refuses every call for a while ("later"): 4 callers' 5 calls each meanwhile.
  listServer->refuseLater(true);
  std::vector<Caller> callers;
  for (int c = 0; c < 4; ++c) callers.push_back(newCaller("Dorvek_LstServerIdl"));
  for (CORBA::ULong i = 1; i <= 5; ++i)
    for (const Caller& c : callers) deleteStateList(c.reply.in(), i);
  for (int i = 0; i < 100 && listServer->refusals() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(listServer->refusals(), 4u) << "no call reached the server";
  // Long enough for a call tried again at once to be refused several times.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  listServer->refuseLater(false);

  // Tried again with growing waits (100 ms doubling): a few seconds at most.
  const Clock::time_point due = Clock::now() + std::chrono::seconds(20);
  for (const Caller& c : callers) {
    const std::vector<DsiCall> answers = c.answers->waitFor("deleteStateListReply", 5, secondsUntil(due));
    EXPECT_EQ(answers.size(), 5u) << "a call refused for later was not answered";
    for (const DsiCall& a : answers)
      EXPECT_EQ(statusOf(a).major, 0) << "a call refused for later was answered with its preset without running";
  }
  EXPECT_EQ(ran(*listServer, "deleteStateList") - ranBefore, 20u) << "each call runs once";
}

}  // namespace
