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
