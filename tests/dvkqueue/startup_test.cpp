// An online instance that attaches its standby before its dispatcher starts:
// the calls it holds until then are copied, and once done they are
// acknowledged like any other, so the standby forgets them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DorvekBindings_i.h"
#include "Dorvek_i.h"
#include "DvkMessage.h"
#include "NamingService.h"
#include "Process.h"
#include "QtServants.h"
#include "QtTestKit.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

using qt::eventually;
using qt::listLengths;

bool startHost(dvktest::ChildProcess& child, const std::vector<std::string>& args, dvktest::Env env = {}) {
  dvktest::Env all = dvktest::SharedNaming().clientEnv();
  all.emplace_back("KVOENV", "dvktest");
  all.insert(all.end(), env.begin(), env.end());
  return child.start(dvktest::BinPath("dvkq_host"), args, all) && child.waitForOutput("ready");
}

void noHook() {}

template <class T>
CORBA::Any any(const T& value) {
  CORBA::Any a;
  a <<= value;
  return a;
}

TEST(Startup, CallsHeldBeforeTheDispatcherStartsAreAcknowledgedToTheStandby) {
  dvktest::InitPlatform("dvktest", "DvkEarlyOnline");
  ASSERT_NE(VelmoORB::inst, nullptr);
  dvktest::ChildProcess server, standby;
  ASSERT_TRUE(startHost(server, {"target", "Qt"}));
  ASSERT_TRUE(startHost(standby, {"instance", "DvkEarlyStandby", "standby", "3600"},
                        {{"KVO_DVK_PEER", "DvkEarlyOnline"}}));

  // This process is the online instance, before its dispatcher starts.
  DorvekBindings_i* bindings = DorvekBindings_i::GetInstance();
  bindings->initialize("dvktest", "dvktest", VelmoORB::inst->getHostName());
  Dorvek_i::GetInstance()->initialize("dvktest", "", DVK_ENV_ONLINE, 0, bindings, nullptr, nullptr, 3600);
  KvoDvkModule::addTryBind("Qt", &noHook, &qt::Module::create);
  bindings->createModules();
  setenv("KVO_DVK_PEER", "DvkEarlyStandby", 1);
  Dorvek_i::GetInstance()->standbyEnvironmentUp();
  ASSERT_EQ(listLengths()["peer"], 1);

  CORBA::Object_var object;
  VelmoORB::inst->resolveObject(object.out(), "DvkEarlyStandby", "DorvekIdl", 0);
  DorvekIdl_var standbyControl = DorvekIdl::_narrow(object.in());
  qt::Reply* reply = new qt::Reply;
  CORBA::Object_var replyObject = qt::activate(reply, "Early.reply");
  KvoProcessIdl_var replyRef = KvoProcessIdl::_narrow(replyObject.in());
  KvoDvkModule* module = nullptr;
  VelmoORB::inst->resolveObject(object.out(), "DvkEarlyOnline", "QtFront", 0);
  ASSERT_FALSE(CORBA::is_nil(object.in()));

  // Queued as the front queues a caller's call while a standby is attached.
  PortableServer::POA_var poa = VelmoORB::inst->getPOA(0);
  module = dynamic_cast<qt::Module*>(poa->reference_to_servant(object.in()));
  ASSERT_NE(module, nullptr);
  const KvoTimeValIdl time = {5, 6};
  for (CORBA::Long v = 1; v <= 3; ++v) {
    qt::Call call{"record", v, 0, replyRef.in(), true, static_cast<CORBA::ULong>(v)};
    const KvoMessageTag tag = qt::tagOf(call);
    ASSERT_EQ(module->needStandbyArgs(), 1);
    CORBA::NVList_var standbyArgs;
    VelmoORB::inst->createList(0, standbyArgs.out());
    for (const CORBA::Any& a : {any(replyRef.in()), any(CORBA::ULong(0)), any(CORBA::UShort(0)), any(tag), any(time),
                                any(v)})
      standbyArgs->add_value("", a, CORBA::ARG_IN);
    module->insertMsg(qt::makeMessage(module, call, standbyArgs._retn()), tag, time, 0);
  }
  EXPECT_EQ(listLengths()["held"], 3);
  EXPECT_EQ(listLengths(standbyControl.in())["held"], 3);

  Dorvek_i::GetInstance()->startDispatcher();
  EXPECT_EQ(reply->waitFor(3).size(), 3u);
  // Done here: the standby must not replay them on a failover.
  EXPECT_TRUE(eventually([&] { return listLengths(standbyControl.in())["held"] == 0; }));

  Dorvek_i::GetInstance()->stopThreads();
  standby.terminate();
  server.terminate();
}

}  // namespace
