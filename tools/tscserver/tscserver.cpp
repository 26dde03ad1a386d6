// A stand-in task scheduler: serves TscIdl as implementation "Tsc", object
// "TscIdl", in its environment; keeps a few tasks and day groups in memory and
// prints one line per call. Prints "ready" once registered; ends on SIGTERM.
//
//   tscserver [-e environment]      (default: KVOENV)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "StopOnSignals.h"
#include "TscIdl.hh"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace {

// Defaults here are what addTask gives a new task: enabled 1, interval 3600, filter "*", every
// other number 0 and every other text empty.
struct Task {
  CORBA::Long enabled = 1;
  CORBA::ULong interval = 3600, startTime = 0, endTime = 0, log = 0, removeAtEnd = 0;
  std::string filter = "*", arguments, command, description;
};

// kDone is 0,0; the three failures share major 1 and differ only in minor (1 no task, 2 task
// exists, 3 no day group).
KvoStatusIdl status(CORBA::Short major, CORBA::Short minor) {
  KvoStatusIdl s;
  s.major = major;
  s.minor = minor;
  return s;
}
const KvoStatusIdl kDone = status(0, 0);
const KvoStatusIdl kNoSuchTask = status(1, 1);
const KvoStatusIdl kTaskExists = status(1, 2);
const KvoStatusIdl kNoSuchDayGroup = status(1, 3);

// One line per call: operation, arguments, status and the values returned.
void say(const std::string& op, const std::string& args, const KvoStatusIdl& s, const std::string& result) {
  // An empty result drops the separating space, so getDates on an unknown group logs "getDates(9)
  // -> 1,3" while getTaskNames logs "getTaskNames() -> 0,0 3 [backup,purge,report]".
  std::printf("%s(%s) -> %d,%d%s%s\n", op.c_str(), args.c_str(), s.major, s.minor, result.empty() ? "" : " ",
              result.c_str());
  // Flushing after each line keeps the log current even when stdout is a pipe and would otherwise
  // be block-buffered.
  std::fflush(stdout);
}

// A null pointer is logged the same as an empty string, as "".
std::string quoted(const char* s) { return std::string("\"") + (s ? s : "") + "\""; }

// All state lives in two maps guarded by lock_; every operation locks, reads or changes a map,
// logs one line through reply and returns that same status.
class TscServer : public POA_TscIdl {
 public:
  // Seeds three tasks and two day groups. Task's aggregate initialisers follow the field order
  // enabled, interval, startTime, endTime, log, removeAtEnd, filter, arguments, command,
  // description, so "backup" gets interval 86400, startTime 7200, log 12 and arguments "--full".
  TscServer() {
    tasks_["backup"] = Task{1, 86400, 7200, 0, 12, 0, "*", "--full", "/usr/bin/backup", "nightly backup"};
    tasks_["purge"] = Task{1, 3600, 0, 0, 3, 1, "*.tmp", "", "/usr/bin/purge", "hourly purge of temporaries"};
    tasks_["report"] = Task{0, 604800, 28800, 0, 1, 0, "*", "weekly", "/usr/bin/report", "weekly report"};
    groups_[1] = {"weekdays", {20260105, 20260106, 20260107, 20260108, 20260109}};
    groups_[2] = {"weekend", {20260110, 20260111}};
  }

  // Groups come back in ascending id order because groups_ is a std::map, and both lists get the
  // same length as count; with the seeded data this yields count 2, ids [1,2] and the log "2
  // [1=weekdays,2=weekend]".
  KvoStatusIdl getDayGroupNamesAndIds(CORBA::UShort& count, LongList_out ids, StringList_out names) override {
    std::lock_guard<std::mutex> hold(lock_);
    LongList_var idList = new LongList;
    StringList_var nameList = new StringList;
    count = static_cast<CORBA::UShort>(groups_.size());
    idList->length(count);
    nameList->length(count);
    CORBA::ULong i = 0;
    std::string shown;
    for (const auto& g : groups_) {
      idList[i] = g.first;
      nameList[i] = g.second.name.c_str();
      shown += (i ? "," : "") + std::to_string(g.first) + "=" + g.second.name;
      ++i;
    }
    // _retn hands the built sequences to the out parameters; until then the _var holders own them.
    ids = idList._retn();
    names = nameList._retn();
    return reply("getDayGroupNamesAndIds", "", kDone, std::to_string(count) + " [" + shown + "]");
  }

  // An unknown group still sets count to 0 and returns an empty list, so the out parameters are
  // always filled before the failure status kNoSuchDayGroup is returned.
  KvoStatusIdl getDates(CORBA::UShort dayGroup, CORBA::ULong& count, LongList_out dates) override {
    std::lock_guard<std::mutex> hold(lock_);
    LongList_var list = new LongList;
    count = 0;
    auto g = groups_.find(dayGroup);
    if (g != groups_.end()) {
      count = static_cast<CORBA::ULong>(g->second.dates.size());
      list->length(count);
      for (CORBA::ULong i = 0; i < count; ++i) list[i] = g->second.dates[i];
    }
    dates = list._retn();
    if (g == groups_.end()) return reply("getDates", std::to_string(dayGroup), kNoSuchDayGroup);
    return reply("getDates", std::to_string(dayGroup), kDone, std::to_string(count) + " dates");
  }

  // operator[] creates the group when the id is new, so this both adds and replaces and always
  // answers kDone; the name and the whole date list are overwritten, a null name becoming empty.
  KvoStatusIdl setDates(CORBA::UShort dayGroup, CORBA::ULong count, const LongList& dates,
                        const char* dayGroupName) override {
    std::lock_guard<std::mutex> hold(lock_);
    DayGroup& g = groups_[dayGroup];
    g.name = dayGroupName ? dayGroupName : "";
    g.dates.clear();
    // Only the smaller of count and dates.length() is copied: count 5 with 3 dates stores 3, count
    // 2 with 3 dates stores 2.
    for (CORBA::ULong i = 0; i < dates.length() && i < count; ++i) g.dates.push_back(dates[i]);
    return reply("setDates", std::to_string(dayGroup) + ", " + std::to_string(count) + ", " + quoted(dayGroupName),
                 kDone);
  }

  // Names come out in the map's lexical order, e.g. "3 [backup,purge,report]" for the seeded
  // tasks.
  KvoStatusIdl getTaskNames(CORBA::ULong& count, StringList_out taskNames) override {
    std::lock_guard<std::mutex> hold(lock_);
    StringList_var list = new StringList;
    count = static_cast<CORBA::ULong>(tasks_.size());
    list->length(count);
    CORBA::ULong i = 0;
    std::string shown;
    for (const auto& t : tasks_) {
      list[i++] = t.first.c_str();
      shown += (shown.empty() ? "" : ",") + t.first;
    }
    taskNames = list._retn();
    return reply("getTaskNames", "", kDone, std::to_string(count) + " [" + shown + "]");
  }

  // emplace leaves an existing entry untouched, so a duplicate name keeps its old settings and
  // gets kTaskExists; a new name gets Task's defaults. user is only logged.
  KvoStatusIdl addTask(const char* taskName, const char* user) override {
    std::lock_guard<std::mutex> hold(lock_);
    bool added = tasks_.emplace(taskName, Task()).second;
    return reply("addTask", quoted(taskName) + ", " + quoted(user), added ? kDone : kTaskExists);
  }

  KvoStatusIdl removeTask(const char* taskName, const char* user) override {
    std::lock_guard<std::mutex> hold(lock_);
    // erase on a std::map returns 0 or 1, so 1 means the task existed.
    bool removed = tasks_.erase(taskName) == 1;
    return reply("removeTask", quoted(taskName) + ", " + quoted(user), removed ? kDone : kNoSuchTask);
  }

  // Enabling and disabling just store 1 or 0 in enabled, which isEnabled reads back; these
  // one-line wrappers take no lock because the helpers lock themselves and std::mutex is not
  // recursive.
  KvoStatusIdl disableTask(const char* taskName, const char* user) override {
    return setNumber("disableTask", taskName, &Task::enabled, 0, user);
  }
  KvoStatusIdl enableTask(const char* taskName, const char* user) override {
    return setNumber("enableTask", taskName, &Task::enabled, 1, user);
  }
  KvoStatusIdl isEnabled(const char* taskName, CORBA::Long& enabled) override {
    return getNumber("isEnabled", taskName, &Task::enabled, enabled);
  }
  KvoStatusIdl setInterval(const char* taskName, CORBA::ULong interval, const char* user) override {
    return setNumber("setInterval", taskName, &Task::interval, interval, user);
  }
  KvoStatusIdl getInterval(const char* taskName, CORBA::ULong& interval) override {
    return getNumber("getInterval", taskName, &Task::interval, interval);
  }
  KvoStatusIdl setFilter(const char* taskName, const char* filter, const char* user) override {
    return setText("setFilter", taskName, &Task::filter, filter, user);
  }
  KvoStatusIdl getFilter(const char* taskName, CORBA::String_out filter) override {
    return getText("getFilter", taskName, &Task::filter, filter);
  }
  KvoStatusIdl setArguments(const char* taskName, const char* arguments, const char* user) override {
    return setText("setArguments", taskName, &Task::arguments, arguments, user);
  }
  KvoStatusIdl getArguments(const char* taskName, CORBA::String_out arguments) override {
    return getText("getArguments", taskName, &Task::arguments, arguments);
  }
  KvoStatusIdl setEndTime(const char* taskName, CORBA::ULong endTime, const char* user) override {
    return setNumber("setEndTime", taskName, &Task::endTime, endTime, user);
  }
  KvoStatusIdl getEndTime(const char* taskName, CORBA::ULong& endTime) override {
    return getNumber("getEndTime", taskName, &Task::endTime, endTime);
  }
  KvoStatusIdl setStartTime(const char* taskName, CORBA::ULong startTime, const char* user) override {
    return setNumber("setStartTime", taskName, &Task::startTime, startTime, user);
  }
  KvoStatusIdl getStartTime(const char* taskName, CORBA::ULong& startTime) override {
    return getNumber("getStartTime", taskName, &Task::startTime, startTime);
  }
  KvoStatusIdl getCommand(const char* taskName, CORBA::String_out command) override {
    return getText("getCommand", taskName, &Task::command, command);
  }
  KvoStatusIdl setCommand(const char* taskName, const char* command, const char* user) override {
    return setText("setCommand", taskName, &Task::command, command, user);
  }
  KvoStatusIdl getDescription(const char* taskName, CORBA::String_out description) override {
    return getText("getDescription", taskName, &Task::description, description);
  }
  KvoStatusIdl setDescription(const char* taskName, const char* description, const char* user) override {
    return setText("setDescription", taskName, &Task::description, description, user);
  }
  // log and removeAtEnd have getters only, so their values change only through the constructor's
  // seed data.
  KvoStatusIdl getLog(const char* taskName, CORBA::ULong& log) override {
    return getNumber("getLog", taskName, &Task::log, log);
  }
  KvoStatusIdl getRemoveAtEnd(const char* taskName, CORBA::ULong& removeAtEnd) override {
    return getNumber("getRemoveAtEnd", taskName, &Task::removeAtEnd, removeAtEnd);
  }

  // The returned string is a string_dup copy owned by the caller; "Tsc" matches the implementation
  // name main passes to Velmorin::Initialize.
  char* kvo_implementation() override { return CORBA::string_dup("Tsc"); }
  char* kvo_host() override { return CORBA::string_dup(VelmoORB::inst->getHostName()); }
  // Returning normally is the whole answer; there is nothing to check.
  void isAlive() override {}

 private:
  struct DayGroup {
    std::string name;
    std::vector<CORBA::Long> dates;
  };

  // Logs and then returns the same status, so each operation can end with return reply(...).
  static KvoStatusIdl reply(const char* op, const std::string& args, const KvoStatusIdl& s,
                            const std::string& result = "") {
    say(op, args, s, result);
    return s;
  }

  // A null name is looked up as the empty name; the pointer refers into tasks_ and is used only
  // while lock_ is held.
  Task* find(const char* taskName) {
    auto t = tasks_.find(taskName ? taskName : "");
    return t == tasks_.end() ? nullptr : &t->second;
  }

  // The member pointer picks the field; an unknown task changes nothing and gets kNoSuchTask, e.g.
  // setInterval on "purge" with 60 logs setInterval("purge", 60, "u") -> 0,0 when user is "u".
  template <class N>
  KvoStatusIdl setNumber(const char* op, const char* taskName, N Task::*field, N value, const char* user) {
    std::lock_guard<std::mutex> hold(lock_);
    Task* t = find(taskName);
    if (t) t->*field = value;
    return reply(op, quoted(taskName) + ", " + std::to_string(value) + ", " + quoted(user), t ? kDone : kNoSuchTask);
  }
  // value is written even for an unknown task (as 0), so the caller's out parameter is always
  // defined.
  template <class N>
  KvoStatusIdl getNumber(const char* op, const char* taskName, N Task::*field, N& value) {
    std::lock_guard<std::mutex> hold(lock_);
    Task* t = find(taskName);
    value = t ? t->*field : 0;
    return reply(op, quoted(taskName), t ? kDone : kNoSuchTask, std::to_string(value));
  }
  KvoStatusIdl setText(const char* op, const char* taskName, std::string Task::*field, const char* value,
                       const char* user) {
    std::lock_guard<std::mutex> hold(lock_);
    Task* t = find(taskName);
    if (t) t->*field = value ? value : "";
    return reply(op, quoted(taskName) + ", " + quoted(value) + ", " + quoted(user), t ? kDone : kNoSuchTask);
  }
  // The string_dup copy passes to the String_out; an unknown task yields an empty string and
  // kNoSuchTask, and the log shows the value quoted.
  KvoStatusIdl getText(const char* op, const char* taskName, std::string Task::*field, CORBA::String_out value) {
    std::lock_guard<std::mutex> hold(lock_);
    Task* t = find(taskName);
    value = CORBA::string_dup(t ? (t->*field).c_str() : "");
    return reply(op, quoted(taskName), t ? kDone : kNoSuchTask, quoted(t ? (t->*field).c_str() : ""));
  }

  // Serialises every read and write of tasks_ and groups_.
  std::mutex lock_;
  std::map<std::string, Task> tasks_;
  std::map<CORBA::UShort, DayGroup> groups_;
};

}  // namespace

// The environment comes from KVOENV, empty when unset, and -e replaces it; any other argument, or
// -e with no value, prints usage and exits 2.
int main(int argc, char** argv) {
  const char* env = std::getenv("KVOENV");
  std::string environment = env ? env : "";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-e" && i + 1 < argc) {
      environment = argv[++i];
    } else {
      std::fprintf(stderr, "Usage: %s [-e environment]\n", argv[0]);
      return 2;
    }
  }

  StopOnSignals stop;

  if (!Velmorin::Initialize(environment.c_str(), "Tsc").isValid()) {
    std::fprintf(stderr, "tscserver: cannot initialise the platform\n");
    return 1;
  }
  // The servant is released with _remove_ref after Finalize rather than deleted, since the ORB
  // shares its reference.
  TscServer* servant = new TscServer;
  try {
    // registerServant returns a heap char array that is not needed here, so it is freed at once
    // with delete[].
    delete[] VelmoORB::inst->registerServant("TscIdl", servant, 0);
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "tscserver: cannot register TscIdl: %s\n", VelmoORB::inst->exceptionToString(e).c_str());
    Velmorin::Finalize();
    return 1;
  }
  // "ready" appears only after registration succeeds and is flushed, so anything reading stdout
  // sees it immediately.
  std::printf("ready\n");
  std::fflush(stdout);

  stop.start();
  // MainLoop blocks until stopped; Finalize then runs before the servant's reference is dropped.
  Velmorin::MainLoop(nullptr, nullptr);
  Velmorin::Finalize();
  servant->_remove_ref();
  return 0;
}
