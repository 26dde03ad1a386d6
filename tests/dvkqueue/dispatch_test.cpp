// The queue in one process: order, sending types, answers, waiting for a
// server, dropping after the period, lanes, concurrency, module creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <map>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DorvekBindings_i.h"
#include "Dorvek_i.h"
#include "DvkQueueAccess.h"
#include "NamingService.h"
#include "QtServants.h"
#include "QtTestKit.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

using qt::eventually;
using qt::listLengths;
using dvktest::TraceCapture;
using qt::countTraces;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A module of the test's own, its server bound as <env>/<name>/QtTarget, and a reply object.
struct Rig {
  explicit Rig(const std::string& name, bool bindNow = true) : name(name), module(new qt::Module(name.c_str())) {
    target = new qt::Target;
    targetRef = qt::activate(target, name + ".target");
    reply = new qt::Reply;
    CORBA::Object_var r = qt::activate(reply, name + ".reply");
    replyRef = KvoProcessIdl::_narrow(r.in());
    if (bindNow) bindTarget();
  }
  ~Rig() { delete module; }
  void bindTarget() { VelmoORB::inst->bindObject(name.c_str(), "QtTarget", targetRef.in()); }
  qt::Call call(const char* operation, CORBA::Long value, KvoPriorityLevels priority = 0) {
    return qt::Call{operation, value, priority, replyRef.in(), true, static_cast<CORBA::ULong>(value)};
  }
  void queue(const qt::Call& call) { qt::queue(module, call); }

  std::string name;
  qt::Module* module;
  qt::Target* target;
  CORBA::Object_var targetRef;
  qt::Reply* reply;
  KvoProcessIdl_var replyRef;
};

class Dispatch : public qt::QueueSuite {
 protected:
  static void SetUpTestSuite() { StartQueue("DvkQueueTest"); }
};

TEST_F(Dispatch, MostUrgentFirstThenFirstInFirstOut) {
  Rig rig("QtOrder");
  rig.target->hold(true);
  rig.queue(qt::Call{"record", 1000, 0});
  ASSERT_EQ(rig.target->waitFor(1).size(), 1u);  // in the server, holding the lane

  // Lower value first, the whole 16-bit range, arrival order within a priority.
  const struct {
    KvoPriorityLevels priority;
    CORBA::Long value;
  } calls[] = {{65535, 1}, {7, 2}, {0, 3}, {7, 4}, {65535, 5}, {0, 6}, {300, 7}, {1, 8}};
  for (const auto& c : calls) rig.queue(qt::Call{"record", c.value, c.priority});
  rig.target->hold(false);

  const std::vector<CORBA::Long> expected = {1000, 3, 6, 8, 2, 4, 7, 1, 5};
  EXPECT_EQ(rig.target->waitFor(expected.size()), expected);
}

TEST_F(Dispatch, EachSendingTypeReachesItsServerAndOnlyThoseWithOutValuesAnswer) {
  Rig rig("QtTypes");
  const CORBA::ULong cyclesBefore = Dorvek_i::CycleNumber;
  const struct Case {
    const char* operation;
    CORBA::Long value;
    const char* answer;  // null: no answer
    KvoStatusIdl status;
    CORBA::Long number;
    const char* text;
  } cases[] = {
      {"record", 21, "recordReply", {0, 21}, 42, "v21"},
      {"count", 5, "countReply", {0, 0}, 5, ""},
      {"plain", 7, nullptr, {0, 0}, 0, ""},
      {"fire", 9, nullptr, {0, 0}, 0, ""},
  };
  for (const Case& c : cases) rig.queue(rig.call(c.operation, c.value));
  // Answers to one caller keep their order: a wrong answer would come before this one.
  rig.queue(rig.call("record", 99));

  EXPECT_EQ(rig.target->waitFor(5), (std::vector<CORBA::Long>{21, 5, 7, 9, 99}));
  std::vector<qt::Answer> answers = rig.reply->waitFor(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.back().index, 99u);
  for (const Case& c : cases) {
    auto found = std::find_if(answers.begin(), answers.end(),
                              [&](const qt::Answer& a) { return a.index == static_cast<CORBA::ULong>(c.value); });
    if (!c.answer) {
      EXPECT_EQ(found, answers.end()) << c.operation;
      continue;
    }
    ASSERT_NE(found, answers.end()) << c.operation;
    EXPECT_EQ(found->operation, c.answer);
    EXPECT_EQ(found->status.major, c.status.major) << c.operation;
    EXPECT_EQ(found->status.minor, c.status.minor) << c.operation;
    EXPECT_EQ(found->number, c.number) << c.operation;
    EXPECT_EQ(found->text, c.text) << c.operation;
  }
  EXPECT_GE(Dorvek_i::CycleNumber - cyclesBefore, 4u);
}

TEST_F(Dispatch, AnAnswerKeepsItsPresetUnlessASucceededCallFillsIt) {
  Rig rig("QtFail");
  const struct Case {
    long failing;   // calls the server fails
    bool callback;  // the message has a reply callback
    KvoStatusIdl status;
    CORBA::Long number;
    const char* text;
  } cases[] = {
      {1, true, {1, 915}, 0, ""},   // failing server
      {0, false, {1, 915}, 0, ""},  // nothing fills the answer
      {0, true, {0, 33}, 66, "v33"},
  };
  CORBA::ULong index = 0;
  for (const Case& c : cases) {
    rig.target->failNext(c.failing);
    qt::Call call = rig.call("record", 33);
    call.callback = c.callback;
    call.index = ++index;
    rig.queue(call);
    std::vector<qt::Answer> answers = rig.reply->waitFor(index);
    ASSERT_EQ(answers.size(), index);
    const qt::Answer& a = answers.back();
    EXPECT_EQ(a.index, index);
    EXPECT_EQ(a.status.major, c.status.major) << index;
    EXPECT_EQ(a.status.minor, c.status.minor) << index;
    EXPECT_EQ(a.number, c.number) << index;
    EXPECT_EQ(a.text, c.text) << index;
  }
  EXPECT_EQ(rig.target->values().size(), 3u);  // a failing server is not retried
}

TEST_F(Dispatch, AReplyObjectThatRaisesCostsOneTraceAndNothingElse) {
  TraceCapture traces;
  // One call in flight: three callers' calls then reach the server in arrival order.
  const unsigned previous = DvkQueueAccess::setInflight(1);
  Rig rig("QtRaise");
  qt::Reply* good = new qt::Reply;
  CORBA::Object_var goodObject = qt::activate(good, "QtRaise.good");
  KvoProcessIdl_var goodRef = KvoProcessIdl::_narrow(goodObject.in());

  rig.reply->raiseOnAnswer(true);
  rig.queue(rig.call("record", 1));
  qt::Call second = rig.call("record", 2);
  second.reply = goodRef.in();
  rig.queue(second);
  // A nil reply object: no answer request at all, the call still goes out.
  qt::Call third = rig.call("record", 3);
  third.reply = KvoProcessIdl::_nil();
  rig.queue(third);

  EXPECT_EQ(rig.reply->waitFor(1).size(), 1u);
  EXPECT_EQ(good->waitFor(1).size(), 1u);
  EXPECT_EQ(rig.target->waitFor(3), (std::vector<CORBA::Long>{1, 2, 3}));
  EXPECT_TRUE(eventually([&] { return countTraces(traces, 0, "not delivered") == 1; }));
  DvkQueueAccess::setInflight(previous);
}

// A reply object that keeps its answers at a closed door.
class HeldReply : public qt::Reply {
 public:
  void recordReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::Long twice,
                   const char* text) override {
    std::unique_lock<std::mutex> lock(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lock.unlock();
    qt::Reply::recordReply(tag, status, twice, text);
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitArrived() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, seconds(30), [&] { return arrived_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The ORB hashes a reference by its object key alone, and every process
// registers its objects under their names in a POA of the same name: the
// reply objects of two instances of one caller program hash alike. Their
// answers must still leave independently. Two keys that differ only in their
// last two bytes as below hash alike as well, which shows it in one process.
TEST_F(Dispatch, CallersWhoseReplyObjectsHashAlikeAreAnsweredIndependently) {
  Rig rig("QtAlike");
  HeldReply* held = new HeldReply;
  qt::Reply* other = new qt::Reply;
  CORBA::Object_var heldObject = qt::activate(held, "QtAlike.@A");
  CORBA::Object_var otherObject = qt::activate(other, "QtAlike.Aa");
  KvoProcessIdl_var heldRef = KvoProcessIdl::_narrow(heldObject.in());
  KvoProcessIdl_var otherRef = KvoProcessIdl::_narrow(otherObject.in());
  ASSERT_EQ(heldRef->_hash(0x7fffffff), otherRef->_hash(0x7fffffff));
  ASSERT_FALSE(heldRef->_is_equivalent(otherRef.in()));

  qt::Call first = rig.call("record", 1);
  first.reply = heldRef.in();
  rig.queue(first);
  ASSERT_TRUE(held->waitArrived());  // its answer sender waits at the door
  qt::Call second = rig.call("record", 2);
  second.reply = otherRef.in();
  rig.queue(second);
  EXPECT_EQ(other->waitFor(1).size(), 1u);

  held->open();
  EXPECT_EQ(held->waitFor(1).size(), 1u);
  // Each caller still gets its answers in order.
  for (CORBA::Long v : {3, 4}) {
    qt::Call next = rig.call("record", v);
    next.reply = (v == 3 ? heldRef : otherRef).in();
    rig.queue(next);
  }
  EXPECT_EQ(held->waitFor(2).size(), 2u);
  EXPECT_EQ(other->waitFor(2).size(), 2u);
}

// A backlog for a server that is down expires message by message: its
// expiry must cost what expires, not a scan of the backlog each time, and
// must not hold up the calls of other modules.
TEST_F(Dispatch, AnExpiringBacklogDoesNotHoldUpOtherModules) {
  TraceCapture traces;  // one drop trace per message
  DvkQueueAccess::setRetryMax(milliseconds(50));
  DvkQueueAccess::setWaitPeriod(seconds(2));
  qt::Module down("QtBacklogDown");
  Rig healthy("QtBacklogHealthy");
  qt::queue(&down, qt::Call{"fire", 0, 0, KvoProcessIdl::_nil(), false, 0});
  ASSERT_TRUE(eventually([&] { return listLengths()["wait"] == 1; }));  // its server is known to be down
  // Accepted one after the other: each expires at its own time.
  using Clock = std::chrono::steady_clock;
  const int backlog = 50000;
  for (int i = 1; i <= backlog; ++i) qt::queue(&down, qt::Call{"fire", i, 0, KvoProcessIdl::_nil(), false, 0});
  const Clock::time_point allExpired = Clock::now() + seconds(2);

  Clock::duration slowest{0};
  CORBA::Long sent = 0;
  // Calls on the healthy module while the backlog expires.
  while (countTraces(traces, 0, "dropped: its server was not reachable") < static_cast<size_t>(backlog) + 1) {
    const auto start = Clock::now();
    healthy.queue(healthy.call("record", ++sent));
    slowest = std::max(slowest, Clock::now() - start);
    ASSERT_LT(Clock::now(), allExpired + seconds(60)) << "the backlog did not expire";
    std::this_thread::sleep_for(milliseconds(10));
  }
  // A scan of the backlog at every expiry kept the queue busy long after the
  // last message was due (and held up other modules' calls). The bounds are
  // generous, for loaded machines and sanitizers; scripts/faults measures
  // the real figures.
  EXPECT_LT(Clock::now() - allExpired, seconds(15)) << "expiring the backlog took that long";
  EXPECT_LT(slowest, seconds(2)) << "a front call waited that long";
  EXPECT_EQ(healthy.reply->waitFor(static_cast<size_t>(sent)).size(), static_cast<size_t>(sent));
  DvkQueueAccess::setWaitPeriod(seconds(3600));
  DvkQueueAccess::setRetryMax(seconds(5));
}

// A message waits for its server at most the wait period from its first
// failed attempt (or from its acceptance, when the server was already known
// to be down), even when it is first tried late; the answers of a caller
// whose messages all expire keep their order.
TEST_F(Dispatch, MessagesThatExpireAreAnsweredInTheirOrder) {
  TraceCapture traces;
  DvkQueueAccess::setRetryMax(milliseconds(20));
  DvkQueueAccess::setWaitPeriod(milliseconds(600));
  Rig rig("QtExpireOrder", /*bindNow=*/false);
  rig.queue(rig.call("record", 1));
  ASSERT_TRUE(eventually([&] { return listLengths()["wait"] == 1; }));
  for (CORBA::Long v : {2, 3, 4}) {
    std::this_thread::sleep_for(milliseconds(100));
    rig.queue(rig.call("record", v));
  }
  std::vector<qt::Answer> answers = rig.reply->waitFor(4);
  ASSERT_EQ(answers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].index, i + 1);
    EXPECT_EQ(answers[i].status.minor, 915);
  }
  DvkQueueAccess::setWaitPeriod(seconds(3600));
  DvkQueueAccess::setRetryMax(seconds(5));
}

// A server that died inside a call (completion MAYBE) may have run it: it is
// answered with its preset and never sent again; what follows goes on.
TEST_F(Dispatch, ACallThatMayHaveRunIsNotSentAgain) {
  TraceCapture traces;
  Rig rig("QtMaybe");
  rig.target->failNextMaybe(1);
  rig.queue(rig.call("record", 1));
  rig.queue(rig.call("record", 2));
  std::vector<qt::Answer> answers = rig.reply->waitFor(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status.major, 1);
  EXPECT_EQ(answers[0].status.minor, 915);
  EXPECT_EQ(answers[1].status.minor, 2);
  EXPECT_EQ(rig.target->values(), (std::vector<CORBA::Long>{1, 2}));
  EXPECT_TRUE(eventually([&] { return countTraces(traces, 0, "may have run, not sent again") == 1u; }));
}

// How a call that did not reach its server, or that its server refused, is
// tried again. "Later" (TRANSIENT, or TIMEOUT before the call was sent) waits
// with back-off and runs once the server takes it; a call put off past the
// wait period is dropped with its preset. A call whose connection closed for
// it never reached a servant and is tried a few times. A call refused with
// MARSHAL, IMP_LIMIT, NO_MEMORY or BAD_PARAM (completed NO, as server code
// raises them after it has acted) is sent once and answered with its preset.
// A caller's next calls stay behind its call, and every answer comes in the
// caller's order.
TEST_F(Dispatch, ACallThatDidNotReachItsServerWaitsOrIsRefusedByWhatItsServerSaid) {
  TraceCapture traces;
  DvkQueueAccess::setRetryMax(milliseconds(200));
  DvkQueueAccess::setWaitPeriod(seconds(3));
  // Raises `times` times (0: always) for the value 1, then lets it run.
  auto refuseOne = [](int times, std::function<void()> raise) {
    auto left = std::make_shared<int>(times);
    return [left, times, raise](CORBA::Long value) {
      if (value != 1 || (times > 0 && *left == 0)) return;
      --*left;
      raise();
    };
  };
  const struct Case {
    const char* name;
    std::function<void(CORBA::Long)> refuse;
    bool acts;  // refuse raises once the call has run, as server code does
    bool runs;  // the call runs in the end and gets the server's answer
    const char* trace;
  } cases[] = {
      {"QtLaterTransient", refuseOne(3, [] { throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO); }), false, true, nullptr},
      {"QtLaterTimeout", refuseOne(3, [] { throw CORBA::TIMEOUT(0, CORBA::COMPLETED_NO); }), false, true, nullptr},
      {"QtLaterExpires", refuseOne(0, [] { throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO); }), false, false,
       "dropped: its server put it off"},
      {"QtRefusedClosed", refuseOne(0, [] { throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO); }), false, false,
       "refused 3 times"},
      {"QtRefusedMarshal", refuseOne(0, [] { throw CORBA::MARSHAL(); }), true, false,
       "refused by its server or its ORB (MARSHAL, completed NO): answered with its preset, not sent again"},
      {"QtRefusedImpLimit", refuseOne(0, [] { throw CORBA::IMP_LIMIT(); }), true, false,
       "refused by its server or its ORB (IMP_LIMIT, completed NO): answered with its preset, not sent again"},
      {"QtRefusedNoMemory", refuseOne(0, [] { throw CORBA::NO_MEMORY(); }), true, false,
       "refused by its server or its ORB (NO_MEMORY, completed NO): answered with its preset, not sent again"},
      {"QtRefusedBadParam", refuseOne(0, [] { throw CORBA::BAD_PARAM(); }), true, false,
       "refused by its server or its ORB (BAD_PARAM, completed NO): answered with its preset, not sent again"},
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  for (const Case& c : cases) {
    rigs.emplace_back(new Rig(c.name));
    if (c.acts)
      rigs.back()->target->setAfter(c.refuse);
    else
      rigs.back()->target->setRefusal(c.refuse);
    for (CORBA::Long v : {1, 2, 3}) rigs.back()->queue(rigs.back()->call("record", v));
  }
  for (size_t i = 0; i < rigs.size(); ++i) {
    const Case& c = cases[i];
    Rig& rig = *rigs[i];
    const std::vector<qt::Answer> answers = rig.reply->waitFor(3);
    ASSERT_EQ(answers.size(), 3u) << c.name;
    for (CORBA::Long v : {1, 2, 3}) {
      const qt::Answer& a = answers[v - 1];
      EXPECT_EQ(a.index, static_cast<CORBA::ULong>(v)) << c.name;
      const bool ran = v != 1 || c.runs;
      EXPECT_EQ(a.status.major, ran ? 0 : 1) << c.name << " " << v;
      EXPECT_EQ(a.status.minor, ran ? v : 915) << c.name << " " << v;
    }
    // Each call ran once at most, and the caller's next calls after its first.
    EXPECT_EQ(rig.target->values(),
              c.runs || c.acts ? (std::vector<CORBA::Long>{1, 2, 3}) : (std::vector<CORBA::Long>{2, 3}))
        << c.name;
    if (c.trace) {
      const std::string text = std::string(c.trace);
      EXPECT_TRUE(eventually([&] { return countTraces(traces, 0, text) == 1; })) << c.name;
    }
    rig.target->setRefusal(nullptr);
    rig.target->setAfter(nullptr);
  }
  EXPECT_EQ(countTraces(traces, 0, "may have run"), 0u);
  EXPECT_EQ(countTraces(traces, 0, "did not reach its server (refused for itself)"), 0u);
  DvkQueueAccess::setWaitPeriod(seconds(3600));
  DvkQueueAccess::setRetryMax(seconds(5));
}

// A server that puts off one caller's call while it answers the others:
// only that caller waits.
TEST_F(Dispatch, ACallPutOffByItsServerHoldsUpOnlyItsOwnCaller) {
  DvkQueueAccess::setRetryMax(milliseconds(200));
  Rig rig("QtPutOff");
  qt::Reply* other = new qt::Reply;
  CORBA::Object_var object = qt::activate(other, "QtPutOff.other");
  KvoProcessIdl_var otherRef = KvoProcessIdl::_narrow(object.in());
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  rig.target->setRefusal([refusing](CORBA::Long value) {
    if (value == 1 && *refusing) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  });
  rig.queue(rig.call("record", 1));
  rig.queue(rig.call("record", 2));
  for (CORBA::Long v = 10; v < 15; ++v) {
    qt::Call call = rig.call("record", v);
    call.reply = otherRef.in();
    rig.queue(call);
  }
  EXPECT_EQ(other->waitFor(5).size(), 5u);
  EXPECT_TRUE(rig.reply->answers().empty());
  // The put-off call waits (or is being tried again); the caller's next one stays ready behind it.
  std::map<std::string, CORBA::Long> lengths = listLengths();
  EXPECT_EQ(lengths["wait"] + lengths["sending"], 1);
  EXPECT_EQ(lengths["ready"], 1);

  *refusing = false;
  const std::vector<qt::Answer> answers = rig.reply->waitFor(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].index, 1u);
  EXPECT_EQ(answers[0].status.minor, 1);
  EXPECT_EQ(answers[1].index, 2u);
  const std::vector<CORBA::Long> got = rig.target->values();
  EXPECT_EQ(std::count(got.begin(), got.end(), 1), 1);
  EXPECT_LT(std::find(got.begin(), got.end(), 1), std::find(got.begin(), got.end(), 2));
  DvkQueueAccess::setRetryMax(seconds(5));
}

TEST_F(Dispatch, MessagesWaitForALateServerAndKeepTheirOrder) {
  Rig rig("QtLate", /*bindNow=*/false);
  for (CORBA::Long v : {1, 2, 3}) rig.queue(rig.call("record", v));
  // Tried, failed, tried again with back-off.
  ASSERT_TRUE(eventually([&] { return rig.module->connectAttempts() >= 2; }));
  std::map<std::string, CORBA::Long> lengths = listLengths();
  EXPECT_EQ(lengths["wait"] + lengths["ready"] + lengths["sending"], 3);
  ASSERT_TRUE(eventually([&] { return listLengths()["wait"] == 1; }));  // the one that was tried

  DvkListLengthList_var lists;
  Dorvek_i::GetInstance()->dump(lists.out(), true);
  for (CORBA::ULong i = 0; i < lists->length(); ++i) {
    EXPECT_EQ(lists[i].contents.length(), static_cast<CORBA::ULong>(lists[i].listLength)) << lists[i].listName;
    if (std::string(lists[i].listName.in()) == "wait" && lists[i].contents.length() > 0) {
      EXPECT_NE(std::string(lists[i].contents[0].in()).find("Qt.record"), std::string::npos);
    }
  }

  rig.bindTarget();
  EXPECT_EQ(rig.target->waitFor(3), (std::vector<CORBA::Long>{1, 2, 3}));
  std::vector<qt::Answer> answers = rig.reply->waitFor(3);
  ASSERT_EQ(answers.size(), 3u);
  for (const qt::Answer& a : answers) EXPECT_EQ(a.status.major, 0);
}

// A module whose server resolves to nothing without failing.
class NilTargetModule : public qt::Module {
 public:
  using qt::Module::Module;
  int connectToServer(const CORBA::ULong& destination) override {
    qt::Module::connectToServer(destination);
    clearDestination(destination);
    addDestination(KvoProcessIdl::_nil(), destination);
    return 1;
  }
};

TEST_F(Dispatch, AMessageWhoseServerStaysAwayIsDroppedAfterThePeriodWithItsPresetAnswer) {
  TraceCapture traces;
  DvkQueueAccess::setWaitPeriod(milliseconds(300));
  struct Case {
    const char* name;
    qt::Module* module;
  } cases[] = {
      {"QtNever", new qt::Module("QtNever")},           // nothing bound under its name
      {"QtNilTarget", new NilTargetModule("QtNilTarget")},  // connects, to nothing
  };
  qt::Reply* reply = new qt::Reply;
  CORBA::Object_var object = qt::activate(reply, "QtDrop.reply");
  KvoProcessIdl_var replyRef = KvoProcessIdl::_narrow(object.in());
  CORBA::ULong index = 0;
  for (const Case& c : cases) {
    qt::queue(c.module, qt::Call{"record", 5, 0, replyRef.in(), true, ++index});
    std::vector<qt::Answer> answers = reply->waitFor(index);
    ASSERT_EQ(answers.size(), index) << c.name;
    EXPECT_EQ(answers.back().status.major, 1) << c.name;
    EXPECT_EQ(answers.back().status.minor, 915) << c.name;
    EXPECT_EQ(answers.back().number, 0) << c.name;
    EXPECT_EQ(answers.back().text, "") << c.name;
    EXPECT_GE(c.module->connectAttempts(), 1) << c.name;
  }
  // Drop traces are written once the queue's lock is released: the answer may come first.
  EXPECT_TRUE(eventually([&] { return countTraces(traces, 0, "dropped: its server was not reachable") == 2u; }));
  DvkQueueAccess::setWaitPeriod(seconds(3600));
  for (const Case& c : cases) delete c.module;
}

// Two callers' calls put off by their server, one after the other. The
// first is tried again and then held in the server: the dispatcher that
// sends it goes into that call while the second still waits for its time.
// The second is tried again all the same, and answered while the first is held.
TEST_F(Dispatch, APutOffCallIsTriedAgainWhileTheDispatcherThatTookTheOtherIsInACall) {
  DvkQueueAccess::setRetryMax(milliseconds(200));
  // No thread is replaced meanwhile for being in a long call.
  const milliseconds slowAfter = DvkQueueAccess::setSlowAfter(seconds(60));
  Rig rig("QtPutOffTwice");
  qt::Reply* other = new qt::Reply;
  CORBA::Object_var object = qt::activate(other, "QtPutOffTwice.other");
  KvoProcessIdl_var otherRef = KvoProcessIdl::_narrow(object.in());
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::map<CORBA::Long, int> arrivals;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  rig.target->setGate([gate](CORBA::Long value) {
    std::unique_lock<std::mutex> lock(gate->mu);
    const int arrival = ++gate->arrivals[value];
    gate->cv.notify_all();
    if (arrival == 1) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);  // later, please
    if (value == 1) gate->cv.wait(lock, [&] { return gate->open; });
  });
  auto arrivals = [gate](CORBA::Long value) {
    std::lock_guard<std::mutex> guard(gate->mu);
    return gate->arrivals[value];
  };
  rig.queue(rig.call("record", 1));
  ASSERT_TRUE(eventually([&] { return arrivals(1) == 1; }));
  std::this_thread::sleep_for(milliseconds(30));  // the second is due after the first
  qt::Call second = rig.call("record", 2);
  second.reply = otherRef.in();
  rig.queue(second);

  ASSERT_TRUE(eventually([&] { return arrivals(1) == 2; }));  // held from here
  const std::vector<qt::Answer> answers = other->waitFor(1, seconds(5));
  EXPECT_EQ(answers.size(), 1u) << "the second waited for the first's call";
  EXPECT_TRUE(rig.reply->answers().empty());
  {
    std::lock_guard<std::mutex> guard(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  ASSERT_EQ(rig.reply->waitFor(1).size(), 1u);
  EXPECT_EQ(rig.target->values(), (std::vector<CORBA::Long>{2, 1}));
  rig.target->setGate(nullptr);
  DvkQueueAccess::setSlowAfter(slowAfter);
  DvkQueueAccess::setRetryMax(seconds(5));
}

TEST_F(Dispatch, ASlowServerHoldsUpOnlyItsOwnLane) {
  Rig slow("QtSlow");
  Rig quick("QtQuick");
  slow.target->hold(true);
  slow.queue(slow.call("record", 1));
  ASSERT_EQ(slow.target->waitFor(1).size(), 1u);

  for (CORBA::Long v : {2, 3}) quick.queue(quick.call("record", v));
  EXPECT_EQ(quick.target->waitFor(2), (std::vector<CORBA::Long>{2, 3}));
  EXPECT_EQ(quick.reply->waitFor(2).size(), 2u);
  EXPECT_TRUE(slow.reply->answers().empty());

  slow.target->hold(false);
  EXPECT_EQ(slow.reply->waitFor(1).size(), 1u);
}

// Calls of different callers to one server go side by side, up to the
// destination's limit, one per caller; each caller's calls reach the server
// and answer in that caller's order, and the calls without a reply object
// keep theirs in a lane of their own.
TEST_F(Dispatch, EachCallerKeepsItsOrderWithSeveralCallsInFlight) {
  const unsigned previous = DvkQueueAccess::setInflight(3);
  Rig rig("QtCallers");
  const int callers = 4;  // with a reply object; caller `callers` has none
  const int perCaller = 12;
  std::vector<qt::Reply*> replies = {rig.reply};
  std::vector<KvoProcessIdl_var> refs;
  refs.push_back(KvoProcessIdl::_duplicate(rig.replyRef.in()));
  for (int c = 1; c < callers; ++c) {
    replies.push_back(new qt::Reply);
    CORBA::Object_var object = qt::activate(replies.back(), "QtCallers.reply" + std::to_string(c));
    refs.push_back(KvoProcessIdl::_narrow(object.in()));
  }
  rig.target->hold(true);
  for (int i = 0; i < perCaller; ++i) {
    for (int c = 0; c <= callers; ++c) {
      const CORBA::Long value = c * 1000 + i;
      // Priorities differ between callers and within one: a caller's calls
      // keep its own order of priority, then arrival.
      const KvoPriorityLevels priority = static_cast<KvoPriorityLevels>((c + i / 6) % 3);
      rig.queue(qt::Call{"record", value, priority, c < callers ? refs[c].in() : KvoProcessIdl::_nil(), true,
                         static_cast<CORBA::ULong>(value)});
    }
  }
  // The door holds every call that arrives: exactly the limit are out, of as many callers.
  ASSERT_TRUE(eventually([&] { return listLengths()["sending"] == 3 && rig.target->values().size() == 3; }));
  std::set<int> inside;
  for (CORBA::Long v : rig.target->values()) inside.insert(v / 1000);
  EXPECT_EQ(inside.size(), 3u);
  rig.target->hold(false);

  const size_t total = (callers + 1) * perCaller;
  const std::vector<CORBA::Long> got = rig.target->waitFor(total);
  ASSERT_EQ(got.size(), total);
  // Each caller's own order: its first six calls, then the other six, by priority within each half.
  auto expectedOf = [&](int c) {
    std::vector<std::pair<int, int>> calls;  // (priority, i)
    for (int i = 0; i < perCaller; ++i) calls.emplace_back((c + i / 6) % 3, i);
    std::sort(calls.begin(), calls.end());
    std::vector<CORBA::Long> order;
    for (auto& call : calls) order.push_back(c * 1000 + call.second);
    return order;
  };
  std::map<int, std::vector<CORBA::Long>> byCaller;
  for (CORBA::Long v : got) byCaller[v / 1000].push_back(v);
  for (int c = 0; c <= callers; ++c) {
    // The calls queued while the first ones were held: all there, in the caller's order,
    // after the one that went first.
    std::vector<CORBA::Long> expected = expectedOf(c);
    const std::vector<CORBA::Long>& arrived = byCaller[c];
    ASSERT_EQ(arrived.size(), expected.size()) << "caller " << c;
    if (arrived.front() != expected.front()) {
      // Its first call left before the others were queued.
      expected.erase(std::find(expected.begin(), expected.end(), arrived.front()));
      expected.insert(expected.begin(), arrived.front());
    }
    EXPECT_EQ(arrived, expected) << "caller " << c;
    if (c == callers) continue;
    const std::vector<qt::Answer> answers = replies[c]->waitFor(perCaller);
    ASSERT_EQ(answers.size(), static_cast<size_t>(perCaller)) << "caller " << c;
    for (int k = 0; k < perCaller; ++k) {
      EXPECT_EQ(static_cast<CORBA::Long>(answers[k].index), arrived[k]) << "caller " << c << " answer " << k;
      EXPECT_EQ(answers[k].number, 2 * arrived[k]);
    }
  }
  DvkQueueAccess::setInflight(previous);
}

// With every slot of the server taken, the most urgent call of any caller goes next.
TEST_F(Dispatch, TheMostUrgentCallOfAnyCallerTakesTheNextSlot) {
  const unsigned previous = DvkQueueAccess::setInflight(1);
  Rig rig("QtUrgent");
  qt::Reply* other = new qt::Reply;
  CORBA::Object_var object = qt::activate(other, "QtUrgent.other");
  KvoProcessIdl_var otherRef = KvoProcessIdl::_narrow(object.in());
  rig.target->hold(true);
  rig.queue(rig.call("record", 1000));
  ASSERT_EQ(rig.target->waitFor(1).size(), 1u);
  const struct {
    bool other;
    KvoPriorityLevels priority;
    CORBA::Long value;
  } calls[] = {{false, 7, 1}, {true, 0, 2}, {false, 0, 3}, {true, 5, 4}, {true, 9, 5}};
  for (const auto& c : calls) {
    qt::Call call = rig.call("record", c.value, c.priority);
    if (c.other) call.reply = otherRef.in();
    rig.queue(call);
  }
  rig.target->hold(false);
  EXPECT_EQ(rig.target->waitFor(6), (std::vector<CORBA::Long>{1000, 2, 3, 4, 1, 5}));
  DvkQueueAccess::setInflight(previous);
}

TEST_F(Dispatch, ManyThreadsQueueAtOnceAndEachKeepsItsOrder) {
  Rig a("QtManyA");
  Rig b("QtManyB");
  const int threads = 8;
  const int perThread = 40;
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Rig& rig = i % 2 ? b : a;
        // One priority per thread, so each thread's calls keep their order.
        rig.queue(qt::Call{"record", t * 1000 + i, static_cast<KvoPriorityLevels>(t % 3), rig.replyRef.in(), true,
                           static_cast<CORBA::ULong>(t * 1000 + i)});
      }
    });
  }
  for (std::thread& t : callers) t.join();

  const size_t each = threads * perThread / 2;
  for (Rig* rig : {&a, &b}) {
    const std::vector<CORBA::Long> got = rig->target->waitFor(each);
    ASSERT_EQ(got.size(), each) << rig->name;
    std::map<int, int> last;
    for (CORBA::Long v : got) {
      const int thread = v / 1000;
      const int i = v % 1000;
      EXPECT_GT(i, last.count(thread) ? last[thread] : -1) << rig->name << " thread " << thread;
      last[thread] = i;
    }
    EXPECT_EQ(rig->reply->waitFor(each).size(), each) << rig->name;
  }
}

TEST_F(Dispatch, PrintMsgTracesTheDispatchedMessagesOfTheNamedModuleUntilOff) {
  TraceCapture traces;
  Rig rig("QtPrint");
  Dorvek_i::GetInstance()->printMsgOn("Qt");
  rig.queue(rig.call("record", 1));
  ASSERT_EQ(rig.reply->waitFor(1).size(), 1u);
  EXPECT_TRUE(eventually([&] { return countTraces(traces, 8, "Dispatch Qt.record") == 1u; }));

  Dorvek_i::GetInstance()->printMsgOn("Other");
  rig.queue(rig.call("record", 2));
  ASSERT_EQ(rig.reply->waitFor(2).size(), 2u);
  Dorvek_i::GetInstance()->printMsgOff();
  rig.queue(rig.call("record", 3));
  ASSERT_EQ(rig.reply->waitFor(3).size(), 3u);
  EXPECT_EQ(countTraces(traces, 8, "Dispatch Qt.record"), 1u);
  Velmorin::SetTrace(1 << 9, 1 << 0);
}

// ---------------------------------------------------------------------------
// Module creation and tryBind

std::vector<qt::Module*> made;
int hookCalls = 0;

void countingHook() { ++hookCalls; }

KvoDvkModule* createActive(const char* objectId) {
  qt::Module* m = new qt::Module(objectId);
  CORBA::Object_var ref = qt::activate(m, std::string("front.") + objectId);
  m->setMyModuleIdl(KvoProcessIdl::_narrow(ref.in()));
  made.push_back(m);
  return m;
}

KvoDvkModule* createNothing(const char*) { return nullptr; }

TEST_F(Dispatch, CreateModulesNumbersThemInRegistrationOrderAndTryBindFindsTheirFronts) {
  KvoDvkModule::addTryBind("QtB0", &countingHook, &createActive);
  KvoDvkModule::addTryBind("QtNull", &countingHook, &createNothing);
  KvoDvkModule::addTryBind("QtB2", &countingHook, &createActive);
  ::setenv("KVO_DVK_OBJECTID_QtB2", "QtB2/Special@Peer", 1);
  DorvekBindings_i* bindings = DorvekBindings_i::GetInstance();
  bindings->initialize("dvktest", "dvktest", "localhost");
  bindings->createModules();
  ::unsetenv("KVO_DVK_OBJECTID_QtB2");

  EXPECT_EQ(hookCalls, 3);
  ASSERT_EQ(made.size(), 2u);  // the null one is skipped
  EXPECT_STREQ(made[0]->objectId.in(), "QtB0");
  EXPECT_EQ(made[0]->bindKeyNumber, 0);
  EXPECT_STREQ(made[1]->objectId.in(), "QtB2/Special@Peer");
  EXPECT_EQ(made[1]->bindKeyNumber, 2);
  for (qt::Module* m : made) EXPECT_EQ(m->connectAttempts(), 1) << m->objectId.in();

  CORBA::Object_var object;
  VelmoORB::inst->resolveObject(object.out(), "DvkQueueTest", "DorvekBindingsIdl", 0);
  DorvekBindingsIdl_var remote = DorvekBindingsIdl::_narrow(object.in());
  ASSERT_FALSE(CORBA::is_nil(remote.in()));
  const struct Case {
    const char* key;
    int module;  // index in made, -1: none
  } cases[] = {
      {"QtB0Idl|0", 0}, {"Special|2", 1}, {"QtB2", 1}, {"QtB0Idl|2", -1}, {"Special|0", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    KvoProcessIdl_var own;
    KvoProcessIdl_var front;
    const KvoStatusIdl status = remote->tryBind("DvkQueueTest", c.key, own.out(), front.out());
    EXPECT_FALSE(CORBA::is_nil(own.in())) << c.key;
    if (c.module < 0) {
      EXPECT_EQ(status.major, 1) << c.key;
      EXPECT_GE(status.minor, 900) << c.key;
      EXPECT_TRUE(CORBA::is_nil(front.in())) << c.key;
    } else {
      EXPECT_EQ(status.major, 0) << c.key;
      ASSERT_FALSE(CORBA::is_nil(front.in())) << c.key;
      EXPECT_TRUE(front->_is_equivalent(made[c.module]->getMyModuleIdl())) << c.key;
    }
  }
  EXPECT_EQ(made[0]->needStandbyArgs(), 0);  // no peer attached
}

}  // namespace
