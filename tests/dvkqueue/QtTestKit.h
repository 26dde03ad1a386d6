#pragma once
// What the queue tests share: waiting for another thread, captured traces,
// list lengths from dump, and the fixture that runs the queue in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DorvekIdl.hh"
#include "Dorvek_i.h"
#include "NamingService.h"
#include "Process.h"
#include "QtServants.h"
#include "QueueTest.hh"
#include "TraceCapture.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace qt {

// Waits up to 30 s for a condition that another thread or process makes true.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Entries of a capture at that level that contain the text.
inline size_t countTraces(dvktest::TraceCapture& traces, int level, const std::string& text) {
  const std::string prefix = "9|" + std::to_string(level) + "|";
  size_t n = 0;
  for (const std::string& e : traces.entries())
    n += e.compare(0, prefix.size(), prefix) == 0 && e.find(text) != std::string::npos;
  return n;
}

// Length of each list that dump reports, of another instance or of this process.
inline std::map<std::string, CORBA::Long> listLengths(DorvekIdl_ptr instance = DorvekIdl::_nil()) {
  DvkListLengthList_var lists;
  if (CORBA::is_nil(instance))
    Dorvek_i::GetInstance()->dump(lists.out(), false);
  else
    instance->dump(lists.out(), false);
  std::map<std::string, CORBA::Long> lengths;
  for (CORBA::ULong i = 0; i < lists->length(); ++i) lengths[lists[i].listName.in()] = lists[i].listLength;
  return lengths;
}

// Starts dvkq_host with the shared naming service; true once it prints
// until ("ready": once it serves).
inline bool startHost(dvktest::ChildProcess& child, const std::vector<std::string>& args, dvktest::Env env = {},
                      const std::string& until = "ready") {
  dvktest::Env all = dvktest::SharedNaming().clientEnv();
  all.emplace_back("KVOENV", "dvktest");
  all.insert(all.end(), env.begin(), env.end());
  return child.start(dvktest::BinPath("dvkq_host"), args, all) && child.waitForOutput(until);
}

// <env>/<server>/<name>, narrowed.
template <class Interface>
typename Interface::_ptr_type resolveAs(const char* server, const char* name) {
  CORBA::Object_var object;
  VelmoORB::inst->resolveObject(object.out(), server, name, 0);
  return Interface::_narrow(object.in());
}

// Every value a target in another process received, in order.
inline std::vector<CORBA::Long> received(QtTarget_ptr target) {
  LongList_var list = target->received();
  return std::vector<CORBA::Long>(list->get_buffer(), list->get_buffer() + list->length());
}

// A reply object of this process, activated under a private id; the ORB keeps the servant.
struct LocalReply {
  explicit LocalReply(const std::string& id, Reply* replyServant = new Reply) : servant(replyServant) {
    CORBA::Object_var object = activate(servant, id);
    ref = KvoProcessIdl::_narrow(object.in());
  }
  Reply* servant;
  KvoProcessIdl_var ref;
};

// An online and a standby instance of the test module "Qt" and its server,
// each a process of its own (dvkq_host); the test is the caller.
struct Pair {
  Pair(const std::string& online, const std::string& standby) : onlineName(online), standbyName(standby) {}
  // Starts the three and attaches the standby; env: settings of both instances.
  bool start(const dvktest::Env& env = {}) {
    if (!startHost(server, {"target", "Qt"})) return false;
    dvktest::Env onlineEnv = env;
    onlineEnv.emplace_back("KVO_DVK_PEER", standbyName);
    if (!startHost(online, {"instance", onlineName, "online", "3600"}, onlineEnv)) return false;
    if (!startStandby(env)) return false;
    onlineControl = resolveAs<DorvekIdl>(onlineName.c_str(), "DorvekIdl");
    front = resolveAs<QtFront>(onlineName.c_str(), "QtFront");
    target = resolveAs<QtTarget>("Qt", "QtTarget");
    onlineControl->standbyEnvironmentUp();
    return eventually([&] { return listLengths(onlineControl.in())["peer"] == 1; });
  }
  // The standby instance, started (again) under its name.
  bool startStandby(dvktest::Env env = {}) {
    env.emplace_back("KVO_DVK_PEER", onlineName);
    if (!startHost(standby, {"instance", standbyName, "standby", "3600"}, env)) return false;
    standbyControl = resolveAs<DorvekIdl>(standbyName.c_str(), "DorvekIdl");
    standbyFront = resolveAs<QtFront>(standbyName.c_str(), "QtFront");
    return !CORBA::is_nil(standbyControl.in());
  }
  // A caller's call on the online instance's front; returns once it is accepted.
  void call(CORBA::Long value, KvoProcessIdl_ptr reply) { call(front.in(), value, reply); }
  static void call(QtFront_ptr front, CORBA::Long value, KvoProcessIdl_ptr reply) {
    qt::Call c{"record", value};
    c.index = static_cast<CORBA::ULong>(value);
    const KvoTimeValIdl time = {5, 6};
    front->record(reply, 0, 0, qt::tagOf(c), time, value);
  }

  std::string onlineName, standbyName;
  dvktest::ChildProcess server, online, standby;
  DorvekIdl_var onlineControl, standbyControl;
  QtFront_var front, standbyFront;
  QtTarget_var target;
};

// The platform and an online queue in this process, once per test binary.
class QueueSuite : public ::testing::Test {
 protected:
  static void StartQueue(const char* serverName) {
    dvktest::InitPlatform("dvktest", serverName);
    static bool started = false;
    if (started || !VelmoORB::inst) return;
    started = true;
    Dorvek_i::GetInstance()->initialize("dvktest", "", DVK_ENV_ONLINE, 0, nullptr, nullptr, nullptr, 3600);
    Dorvek_i::GetInstance()->startDispatcher();
  }
  void SetUp() override { ASSERT_NE(VelmoORB::inst, nullptr); }
};

}  // namespace qt
