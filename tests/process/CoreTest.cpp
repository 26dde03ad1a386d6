// Snapshot file, state manager and module registration of the process.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "Dorvek_i.h"
#include "Velmorin.h"
#include "dorvek.h"
#include "dvkdbkinterbase_i.h"
#include "dvkdbkmarker_i.h"
#include "dvkdbmclient_i.h"
#include "dvkdbmconfig_i.h"
#include "dvkdbmpoller_i.h"
#include "dvkdbmreader_i.h"
#include "dvkdbmwriter_i.h"
#include "dvkdss_i.h"
#include "dvkfts_i.h"
#include "dvkftsclient_i.h"
#include "dvkascmanager_i.h"
#include "dvkascolswriter_i.h"
#include "dvkhis_i.h"
#include "dvkhislt_i.h"
#include "dvkhisltnotifier_i.h"
#include "dvkkvoalm_i.h"
#include "dvklst_i.h"
#include "dvksec_i.h"
#include "dvktclserver_i.h"
#include "dvktimeclient_i.h"
#include "dvkmodules.h"
#include "dvkctlcmdclient_i.h"
#include "dvkctlcmdserver_i.h"
#include "dvkctlgrcclient_i.h"
#include "dvkctlgrcserver_i.h"
#include "dvkdacclient_i.h"
#include "dvkdaccontrol_i.h"
#include "dvkdacserver_i.h"
#include "dvkdpceqpserver_i.h"
#include "dvkopm_i.h"
#include "dvkopmreload_i.h"
#include "dvkols_i.h"
#include "dvkolsclientmgr_i.h"
#include "dvkolsmanager_i.h"
#include "dvkrplrecordserver_i.h"
#include "dvktsc_i.h"
#include "dvkstatemgr.h"

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the entry names without "." and "..". A directory that cannot be opened gives an empty
// list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class Snapshot : public ::testing::Test {
 protected:
  // Each test gets a fresh directory from mkdtemp. Every trace reaching the sink is stored as
  // "<level> <text>" so the test can compare the exact lines.
  void SetUp() override {
    char pattern[] = "/tmp/dvksnapXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    Velmorin::SetTrace(1 << 9, -1);
    // The sink captures this, so TearDown clears it before the fixture is destroyed.
    Velmorin::SetTraceSink([this](int, int level, int, const char*, const std::string& text) {
      traces.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    Velmorin::SetTraceSink(nullptr);
    for (const std::string& n : listDir(dir)) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
  std::vector<std::string> traces;
};

TEST_F(Snapshot, FileHoldsCycleNumberBlankAndTime) {
  Dorvek_i::CycleNumber = 42;
  EXPECT_EQ(writeForegroundSnapshot(dir.c_str(), nullptr), KvoTefValid);
  // MatchesRegex must match the whole content: the cycle number, one blank, then seconds with
  // exactly six fractional digits and no trailing newline, for example "42 1700.123456".
  EXPECT_THAT(readFile(dir + "/dorVek"), MatchesRegex("42 [0-9]+\\.[0-9]{6}"));
  EXPECT_THAT(traces, ElementsAre("1 writeForegroundSnapshot to " + dir));

  // A second snapshot replaces the first entirely and leaves no other file.
  Dorvek_i::CycleNumber = 7;
  EXPECT_EQ(writeForegroundSnapshot(dir.c_str(), nullptr), KvoTefValid);
  EXPECT_THAT(readFile(dir + "/dorVek"), MatchesRegex("7 [0-9]+\\.[0-9]{6}"));
  EXPECT_THAT(listDir(dir), ElementsAre("dorVek"));
}

TEST_F(Snapshot, UnwritableDirectoryIsAnError) {
  const std::string missing = dir + "/absent";
  ::testing::internal::CaptureStderr();
  TefStatus status = writeForegroundSnapshot(missing.c_str(), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, KvoTefError);
  EXPECT_EQ(err, "Dorvek fail to open snapshot file '" + missing + "' !!\n");
  // The missing subdirectory is not created, and nothing else appears in the parent either.
  EXPECT_TRUE(listDir(dir).empty());

  // A directory in place of the file: the old content cannot be replaced.
  ASSERT_EQ(mkdir((dir + "/dorVek").c_str(), 0755), 0);
  ::testing::internal::CaptureStderr();
  status = writeForegroundSnapshot(dir.c_str(), nullptr);
  err = ::testing::internal::GetCapturedStderr();
  rmdir((dir + "/dorVek").c_str());
  EXPECT_EQ(status, KvoTefError);
  // The message names the directory passed in, not the path of the file.
  EXPECT_EQ(err, "Dorvek fail to open snapshot file '" + dir + "' !!\n");
  EXPECT_TRUE(listDir(dir).empty()) << "no temporary file is left behind";
}

TEST(StateManager, KeepsTheLastStateOnly) {
  DvkStateMgr mgr(nullptr, nullptr, "online");
  EXPECT_STREQ(mgr.getState(), "online");
  // Only the whole text "down" ends the process; anything else is just stored.
  for (const char* state : {"standby", "Down", "DOWN", "downtime", "dow", " down", "", "online"}) {
    // setState gets string literals here, and each read must equal the exact text last set.
    mgr.setState(state);
    EXPECT_STREQ(mgr.getState(), state);
  }
}

TEST(StateManager, StateTextStaysValidWhileOtherThreadsSetStates) {
  DvkStateMgr mgr(nullptr, nullptr, "online");
  const std::set<std::string> known = {"online", "standby", "test"};
  std::vector<std::thread> threads;
  // Four writers each cycle 2000 times through the three states while the main thread reads 20000
  // times. Each read is copied into a std::string at once, and every one must be a whole known
  // state, never a torn or freed text.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mgr, t] {
      const char* states[] = {"online", "standby", "test"};
      for (int i = 0; i < 2000; ++i) mgr.setState(states[(i + t) % 3]);
    });
  }
  bool allKnown = true;
  for (int i = 0; i < 20000; ++i) {
    std::string seen = mgr.getState();  // read after other threads may have replaced it
    allKnown = allKnown && known.count(seen) == 1;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(allKnown);
}

struct Registration {
  std::string name;
  KvoDvkBindHook hook;
  KvoDvkCreateFunction create;
};
std::vector<Registration> registered;

// Records every call that registerModules makes through the function it is given.
TefStatus recordAddTryBind(const char* name, KvoDvkBindHook hook, KvoDvkCreateFunction create) {
  registered.push_back({name, hook, create});
  // Every third registration fails: the following ones must still happen.
  return registered.size() % 3 == 0 ? KvoTefError : KvoTefValid;
}

TEST(ModuleRegistration, ThirtyFiveModulesInOrderEachWithItsOwnFunctions) {
  registered.clear();
  // Because every third call fails, getting all 35 names back shows that registerModules carries
  // on after a failed registration.
  registerModules(&recordAddTryBind);
  const std::vector<std::string> order = {
      "KvoAlm", "AscManager", "AscOlsWriter", "DbmConfig",    "DbmPoller",    "DbmReader",    "DbmWriter",
      "DbkMarker", "DbkInterBase", "DbmClient", "His",       "HisLT",        "Ols",          "OlsClientMgr",
      "OlsManager", "Sec",       "TclServer",  "TimeClient", "DacServer",    "DacClient",    "DacControl",
      "CtlCmdServer", "CtlCmdClient", "CtlGrcServer", "CtlGrcClient", "Tsc", "LstServer",  "DpcEqpServer",
      "Opm",       "OpmReload",  "Dss",        "Fts",        "FtsClient",    "RplRecordServer", "HisLTNotifier"};
  std::vector<std::string> names;
  std::set<KvoDvkBindHook> hooks;
  std::set<KvoDvkCreateFunction> creates;
  for (const Registration& r : registered) {
    names.push_back(r.name);
    hooks.insert(r.hook);
    creates.insert(r.create);
    ASSERT_NE(r.hook, nullptr) << r.name;
    ASSERT_NE(r.create, nullptr) << r.name;
    r.hook();  // every hook is empty
  }
  // Served fronts pass their servant's own functions; the others create nothing.
#define DVK_SERVED(M) {#M, {&Dorvek_##M##_i::bindHook, &Dorvek_##M##_i::tryBind}}
  const std::map<std::string, std::pair<KvoDvkBindHook, KvoDvkCreateFunction>> served = {
      DVK_SERVED(Tsc),
      DVK_SERVED(LstServer),
      DVK_SERVED(His),
      DVK_SERVED(HisLT),
      DVK_SERVED(Ols),
      DVK_SERVED(OlsClientMgr),
      DVK_SERVED(OlsManager),
      DVK_SERVED(RplRecordServer),
      DVK_SERVED(HisLTNotifier),
      DVK_SERVED(DbmConfig),
      DVK_SERVED(DbmPoller),
      DVK_SERVED(DbmReader),
      DVK_SERVED(DbmWriter),
      DVK_SERVED(DbkMarker),
      DVK_SERVED(DbkInterBase),
      DVK_SERVED(DbmClient),
      DVK_SERVED(KvoAlm),
      DVK_SERVED(AscManager),
      DVK_SERVED(AscOlsWriter),
      DVK_SERVED(Sec),
      DVK_SERVED(TclServer),
      DVK_SERVED(TimeClient),
      DVK_SERVED(Dss),
      DVK_SERVED(Fts),
      DVK_SERVED(FtsClient),
      DVK_SERVED(DacServer),
      DVK_SERVED(DacClient),
      DVK_SERVED(DacControl),
      DVK_SERVED(CtlCmdServer),
      DVK_SERVED(CtlCmdClient),
      DVK_SERVED(CtlGrcServer),
      DVK_SERVED(CtlGrcClient),
      DVK_SERVED(DpcEqpServer),
      DVK_SERVED(Opm),
      DVK_SERVED(OpmReload)};
#undef DVK_SERVED
  for (const Registration& r : registered) {
    auto front = served.find(r.name);
    if (front != served.end()) {
      EXPECT_EQ(r.hook, front->second.first) << r.name;
      EXPECT_EQ(r.create, front->second.second) << r.name;
    } else {
      EXPECT_EQ(r.create("x"), nullptr) << r.name;
    }
  }
  EXPECT_EQ(names, order);
  // Equal set sizes show that the 35 hooks, and likewise the 35 create functions, are distinct
  // addresses.
  EXPECT_EQ(hooks.size(), order.size()) << "no two modules share a hook";
  EXPECT_EQ(creates.size(), order.size()) << "no two modules share a create function";
}

}  // namespace
