// An online instance that attaches its standby before its dispatcher starts:
// the calls it holds until then are copied, and once done they are
// acknowledged like any other, so the standby forgets them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DorvekBindings_i.h"
#include "DvkCopyContext.h"
#include "DvkQueueAccess.h"
#include "Dorvek_i.h"
#include "DvkMessage.h"
#include "NamingService.h"
#include "Process.h"
#include "TraceCapture.h"
#include "QtServants.h"
#include "QtTestKit.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

using qt::eventually;
using qt::listLengths;
using qt::startHost;

void noHook() {}

template <class T>
CORBA::Any any(const T& value) {
  CORBA::Any a;
  a <<= value;
  return a;
}

// This process as the online instance, its dispatcher not started yet, with
// a standby instance of its own attached; the test module "Qt" in both.
struct EarlyOnline {
  bool start(const std::string& online, const std::string& standbyName, KvoDvkCreateFunction second = nullptr,
             bool attach = true) {
    dvktest::InitPlatform("dvktest", online.c_str());
    if (!VelmoORB::inst) return false;
    if (!startHost(standby, {"instance", standbyName, "standby", "3600"}, {{"KVO_DVK_PEER", online}})) return false;
    DorvekBindings_i* bindings = DorvekBindings_i::GetInstance();
    bindings->initialize("dvktest", "dvktest", VelmoORB::inst->getHostName());
    Dorvek_i::GetInstance()->initialize("dvktest", "", DVK_ENV_ONLINE, 0, bindings, nullptr, nullptr, 3600);
    KvoDvkModule::addTryBind("Qt", &noHook, &qt::Module::create);
    if (second) KvoDvkModule::addTryBind("Second", &noHook, second);  // after "Qt": same bind keys as the standby
    bindings->createModules();
    setenv("KVO_DVK_PEER", standbyName.c_str(), 1);
    if (attach) Dorvek_i::GetInstance()->standbyEnvironmentUp();
    CORBA::Object_var object;
    VelmoORB::inst->resolveObject(object.out(), standbyName.c_str(), "DorvekIdl", 0);
    standbyControl = DorvekIdl::_narrow(object.in());
    VelmoORB::inst->resolveObject(object.out(), online.c_str(), "QtFront", 0);
    PortableServer::POA_var poa = VelmoORB::inst->getPOA(0);
    module = dynamic_cast<qt::Module*>(poa->reference_to_servant(object.in()));
    return module && listLengths()["peer"] == (attach ? 1 : 0);
  }
  // Queued as the front queues a caller's record while a standby is attached.
  void record(CORBA::Long value, KvoProcessIdl_ptr reply) {
    const qt::Call call{"record", value, 0, reply, true, static_cast<CORBA::ULong>(value)};
    const KvoMessageTag tag = qt::tagOf(call);
    const KvoTimeValIdl time = {5, 6};
    CORBA::NVList_var standbyArgs;
    VelmoORB::inst->createList(0, standbyArgs.out());
    for (const CORBA::Any& a : {any(reply), any(CORBA::ULong(0)), any(CORBA::UShort(0)), any(tag), any(time),
                                any(value)})
      standbyArgs->add_value("", a, CORBA::ARG_IN);
    module->insertMsg(qt::makeMessage(module, call, standbyArgs._retn()), tag, time, 0);
  }
  ~EarlyOnline() {
    Dorvek_i::GetInstance()->stopThreads();
    standby.terminate();
  }

  dvktest::ChildProcess standby;
  DorvekIdl_var standbyControl;
  KvoDvkModule* module = nullptr;
};

TEST(Startup, CallsHeldBeforeTheDispatcherStartsAreAcknowledgedToTheStandby) {
  dvktest::ChildProcess server;
  EarlyOnline instance;
  ASSERT_TRUE(instance.start("DvkEarlyOnline", "DvkEarlyStandby"));
  ASSERT_TRUE(startHost(server, {"target", "Qt"}));
  qt::Reply* reply = new qt::Reply;
  CORBA::Object_var replyObject = qt::activate(reply, "Early.reply");
  KvoProcessIdl_var replyRef = KvoProcessIdl::_narrow(replyObject.in());
  for (CORBA::Long v = 1; v <= 3; ++v) instance.record(v, replyRef.in());
  EXPECT_EQ(listLengths()["held"], 3);
  EXPECT_EQ(listLengths(instance.standbyControl.in())["held"], 3);

  Dorvek_i::GetInstance()->startDispatcher();
  EXPECT_EQ(reply->waitFor(3).size(), 3u);
  // Done here: the standby must not replay them on a failover.
  EXPECT_TRUE(eventually([&] { return listLengths(instance.standbyControl.in())["held"] == 0; }));
}

// A door that one thread waits at until the test opens it.
struct Door {
  void arm() {
    std::lock_guard<std::mutex> guard(lock);
    armed = true;
  }
  void pass() {
    std::unique_lock<std::mutex> hold(lock);
    if (!armed) return;
    reached = true;
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
  }
  bool waitReached() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return reached; });
  }
  void openUp() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, reached = false, open = false;
};

// A front of the test module that stands in for the standby's: only record matters.
class StandInFront : public virtual POA_QtFront {
 public:
  KvoStatusIdl foregroundSnapshot(KvoProcessIdl_ptr, CORBA::ULong, const KvoMessageTag&, const KvoTimeValIdl&,
                                  CORBA::Long) override {
    return KvoStatusIdl{1, 0};
  }
  char* kvo_implementation() override { return CORBA::string_dup("StandInFront"); }
  char* kvo_host() override { return CORBA::string_dup("localhost"); }
  void isAlive() override {}
};

// Stands between the online instance and its standby's front: passes each
// copy on as a copy, then keeps the online instance's copy call at a door.
class DoorFront : public StandInFront {
 public:
  explicit DoorFront(QtFront_ptr standby) : standby_(QtFront::_duplicate(standby)) { door.arm(); }
  void record(KvoProcessIdl_ptr replyObject, CORBA::ULong forwardedValue, CORBA::UShort priority,
              const KvoMessageTag& tag, const KvoTimeValIdl& time, CORBA::Long value) override {
    {
      // Served from the ORB (the marker arrived) or called in the copy
      // sender's own thread (its marker goes out by itself).
      std::unique_ptr<dvkq::OutgoingCopy> copy;
      if (dvkq::incomingMarked()) copy.reset(new dvkq::OutgoingCopy(dvkq::incomingMarker().marker));
      standby_->record(replyObject, forwardedValue, priority, tag, time, value);
    }
    door.pass();
  }

  Door door;

 private:
  QtFront_var standby_;
};

// The standby is attached again (standbyEnvironmentUp once more) while a copy
// is on its way: the copy is pending, so the standby must keep it.
TEST(Startup, AttachingAgainKeepsTheCopyThatIsOnItsWay) {
  EarlyOnline instance;  // its dispatcher not started: the message stays pending
  ASSERT_TRUE(instance.start("DvkAgainOnline", "DvkAgainStandby"));
  CORBA::Object_var object;
  VelmoORB::inst->resolveObject(object.out(), "DvkAgainStandby", "QtFront", 0);
  QtFront_var standbyFront = QtFront::_narrow(object.in());
  DoorFront* door = new DoorFront(standbyFront.in());
  CORBA::Object_var doorObject = qt::activate(door, "Again.door");
  instance.module->standbyFront.set(QtFront::_narrow(doorObject.in()));
  qt::Reply* reply = new qt::Reply;
  CORBA::Object_var replyObject = qt::activate(reply, "Again.reply");
  KvoProcessIdl_var replyRef = KvoProcessIdl::_narrow(replyObject.in());

  // The front call returns once the copy is taken: queue it from its own thread.
  std::thread caller([&] { instance.record(7, replyRef.in()); });
  const bool passed = door->door.waitReached();
  EXPECT_TRUE(passed);
  if (passed) {
    EXPECT_EQ(listLengths(instance.standbyControl.in())["held"], 1);
    Dorvek_i::GetInstance()->standbyEnvironmentUp();
    EXPECT_EQ(listLengths(instance.standbyControl.in())["held"], 1);  // still pending here: kept
  }
  door->door.openUp();
  caller.join();
  EXPECT_EQ(listLengths()["held"], 1);
}


Door attachDoor;

// A module with no server whose binding of the standby waits at attachDoor:
// it holds an attach half done. It queues nothing, so it binds no peer front
// and says it did.
class SlowBindModule : public KvoDvkModule {
 public:
  explicit SlowBindModule(const char* id) : KvoDvkModule(id) {}
  int connectToServer(const CORBA::ULong&) override { return 0; }
  int setStandByUp(const char*, const char*) override {
    attachDoor.pass();
    return 1;
  }
  static KvoDvkModule* create(const char* id) { return new SlowBindModule(id); }
};

// The standby is attached again while a call is pending: the calls done
// while that attach is under way are acknowledged once it completes, and a
// call accepted meanwhile waits for its copy until then, without giving the
// standby up (the attach holds the copies back, not the standby).
TEST(Startup, CallsDoneWhileAnAttachIsUnderWayAreAcknowledged) {
  dvktest::ChildProcess server;
  EarlyOnline instance;
  ASSERT_TRUE(instance.start("DvkMidOnline", "DvkMidStandby", &SlowBindModule::create));
  ASSERT_TRUE(startHost(server, {"target", "Qt"}));
  qt::Reply* reply = new qt::Reply;
  CORBA::Object_var replyObject = qt::activate(reply, "Mid.reply");
  KvoProcessIdl_var replyRef = KvoProcessIdl::_narrow(replyObject.in());
  instance.record(1, replyRef.in());  // copied, pending: the dispatcher has not started
  ASSERT_EQ(listLengths(instance.standbyControl.in())["held"], 1);

  attachDoor.arm();
  std::thread attach([] { Dorvek_i::GetInstance()->standbyEnvironmentUp(); });
  const bool reached = attachDoor.waitReached();  // the attach took its list of pending copies: 1
  EXPECT_TRUE(reached);
  Dorvek_i::GetInstance()->startDispatcher();
  EXPECT_EQ(reply->waitFor(1).size(), 1u);  // 1 is done; its acknowledgement waits for the attach
  instance.record(2, replyRef.in());  // returns after the copy wait, its message kept for after the attach
  EXPECT_EQ(listLengths(instance.standbyControl.in())["held"], 1);
  EXPECT_EQ(reply->answers().size(), 1u);
  attachDoor.openUp();
  attach.join();
  EXPECT_EQ(listLengths()["peer"], 1);
  EXPECT_EQ(reply->waitFor(2).size(), 2u);
  EXPECT_TRUE(eventually([&] { return listLengths(instance.standbyControl.in())["held"] == 0; }));
}

// A standby front that takes the copy and never returns.
class HungFront : public StandInFront {
 public:
  HungFront() { door.arm(); }
  void record(KvoProcessIdl_ptr, CORBA::ULong, CORBA::UShort, const KvoMessageTag&, const KvoTimeValIdl&,
              CORBA::Long) override {
    door.pass();
  }
  Door door;
};

// A standby that accepts the copy but does not answer is given up after the
// short copy wait: front calls return and go on without copies, as when the
// standby dies, instead of waiting for the call time-out.
TEST(Startup, AHungStandbyIsGivenUpAndFrontCallsGoOn) {
  dvktest::TraceCapture traces;
  dvktest::ChildProcess server;
  EarlyOnline instance;
  ASSERT_TRUE(instance.start("DvkHungOnline", "DvkHungStandby"));
  ASSERT_TRUE(startHost(server, {"target", "Qt"}));
  DvkQueueAccess::setCallTimeout(600000);  // the copy call itself would wait ten minutes
  HungFront* hung = new HungFront;
  CORBA::Object_var hungObject = qt::activate(hung, "Hung.front");
  instance.module->standbyFront.set(QtFront::_narrow(hungObject.in()));
  qt::Reply* reply = new qt::Reply;
  CORBA::Object_var replyObject = qt::activate(reply, "Hung.reply");
  KvoProcessIdl_var replyRef = KvoProcessIdl::_narrow(replyObject.in());
  Dorvek_i::GetInstance()->startDispatcher();

  std::atomic<int> returned{0};
  std::thread caller([&] {
    for (CORBA::Long v = 1; v <= 3; ++v) {
      instance.record(v, replyRef.in());
      ++returned;
    }
  });
  EXPECT_TRUE(eventually([&] { return returned.load() == 3; })) << "front calls wait for the hung standby";
  EXPECT_EQ(listLengths()["peer"], 0);
  EXPECT_EQ(reply->waitFor(3).size(), 3u);  // in order, the one whose copy hangs included
  EXPECT_TRUE(qt::eventually([&] { return qt::countTraces(traces, 0, "given up (no copy taken within") == 1u; }));
  hung->door.openUp();
  caller.join();
}

// A front that read "no standby arguments wanted" just before the standby
// was attached: the attach completes only once that call is queued, so that
// no call is accepted without a copy while the standby is attached.
TEST(Startup, AnAttachWaitsForTheCallBuiltJustBeforeIt) {
  setenv("KVO_DVK_COPY_WAIT_MS", "20000", 1);
  EarlyOnline instance;
  ASSERT_TRUE(instance.start("DvkRaceOnline", "DvkRaceStandby", nullptr, /*attach=*/false));
  ASSERT_EQ(instance.module->needStandbyArgs(), 0);  // this call is built without standby arguments
  std::atomic<bool> attached{false};
  std::thread attach([&] {
    Dorvek_i::GetInstance()->standbyEnvironmentUp();
    attached = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(attached.load()) << "attached while a call built without standby arguments was not queued";
  EXPECT_EQ(listLengths()["peer"], 0);
  const qt::Call call{"record", 1, 0, KvoProcessIdl::_nil(), false, 1};
  const KvoMessageTag tag = qt::tagOf(call);
  instance.module->insertMsg(qt::makeMessage(instance.module, call), tag, KvoTimeValIdl{5, 6}, 0);
  attach.join();
  EXPECT_EQ(listLengths()["peer"], 1);
  EXPECT_EQ(listLengths()["held"], 1);
  EXPECT_EQ(instance.module->needStandbyArgs(), 1);
  unsetenv("KVO_DVK_COPY_WAIT_MS");
}

}  // namespace
