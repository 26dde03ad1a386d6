/*
 * Implements the processes of the fault scenarios with the dynamic skeleton. RunServer registers
 * one TargetServant per module, or the quiet task scheduler for Tsc. Each TargetServant decodes a
 * call from its module's operation table, then applies the shared ServerBehaviour: refusal
 * windows, delays, hangs held on one HungCalls, event lines under one print lock, and exceptions
 * raised after the call ran. RunCallerHost activates one ReplyServant per caller, each feeding its
 * own AnswerLog, and can send getDates calls from a thread per caller. Measure turns send times
 * and logged answers into counts and percentiles, which LatencyLine hands to the parent process as
 * text.
 */
#include "FaultServants.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "BenchServants.h"
#include "BenchWorkload.h"
#include "Dorvek_TscIdl.hh"
#include "KvoMessageTag.hh"
#include "KvoProcessIdl.hh"
#include "StopOnSignals.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace dvkfaults {

// Counts from steady_clock's epoch, so arrival and return stamps in the "arrive" and "event" lines
// share one scale.
int64_t MonotonicNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

namespace {

using dvkbench::Param;
using dvkbench::TypedList;

// The target operations the scenarios send, with the parameters a dynamic
// servant decodes (in the target's order) and whether a status is returned.
struct Operation {
  std::string name;
  std::vector<Param> params;
  bool status;
};

struct Module {
  std::string name;
  std::vector<Operation> operations;
};

// Built once on first use; servants keep references into it, which stay valid because it is a
// function-local static.
const std::vector<Module>& modules() {
  const CORBA::Flags in = CORBA::ARG_IN, out = CORBA::ARG_OUT;
  // Each params list must match the target's argument order: TypedList builds the request's NVList
  // from it and callOf reads the list back by the same index.
  static const std::vector<Module> all = {
      {"LstServer", {{"deleteStateList", {{in, CORBA::_tc_string}, {in, CORBA::_tc_ushort}}, true}}},
      // unsubscribeIdList: two-way, returns nothing; read: a status and an out string.
      {"Ols",
       {{"read", {{in, CORBA::_tc_string}, {in, CORBA::_tc_string}, {out, CORBA::_tc_string}}, true},
        {"unsubscribeIdList", {{in, CORBA::_tc_long}, {in, CORBA::_tc_string}}, false}}},
      {"Sec", {{"loadUserProfile", {{in, CORBA::_tc_string}}, true}}},
      {"Dss", {{"unlockScenario", {{in, CORBA::_tc_long}}, true}}},
  };
  return all;
}

// Linear search by module name; nullptr tells RunServer the module has no dynamic server here.
const Module* findModule(const std::string& name) {
  for (const Module& m : modules())
    if (m.name == name) return &m;
  return nullptr;
}

// What an answer carries after the tag and the status, by answer operation.
std::vector<CORBA::TypeCode_ptr> answerValues(const std::string& answer, bool& known) {
  // known is false only for names outside the reply operations listed here; the listed replies
  // other than getDatesReply and readReply carry nothing after tag and status.
  known = true;
  if (answer == "getDatesReply") return {CORBA::_tc_ulong, CORBA::_tc_LongSeq};
  if (answer == "readReply") return {CORBA::_tc_string};
  known = answer == "setDatesReply" || answer == "deleteStateListReply" || answer == "loadUserProfileReply" ||
          answer == "unlockScenarioReply";
  return {};
}

// isAlive and the implementation and host names, which every platform object serves.
bool serveProcessOperation(CORBA::ServerRequest_ptr request) {
  const std::string op = request->operation();
  // Any other operation returns false, so the caller goes on to its own table.
  if (op != "isAlive" && op != "kvo_implementation" && op != "kvo_host") return false;
  CORBA::NVList_ptr none = TypedList({});
  // The dynamic skeleton needs arguments() before set_result(), even for operations without
  // parameters.
  request->arguments(none);
  // isAlive gets no result; the two name operations answer with a fixed string.
  if (op != "isAlive") {
    CORBA::Any result;
    result <<= "stand-in";
    request->set_result(result);
  }
  return true;
}

// A call's in-values joined by "/"; number: the first integer among them (-1: none).
std::string callOf(const std::vector<Param>& params, CORBA::NVList_ptr args, long long& number) {
  std::string call;
  for (CORBA::ULong i = 0; i < args->count(); ++i) {
    // Out parameters are skipped, so for read("a", "b", out) the call text is "a/b".
    if (params[i].mode != CORBA::ARG_IN) continue;
    const CORBA::Any& value = *args->item(i)->value();
    const char* text = nullptr;
    CORBA::UShort u = 0;
    CORBA::Long l = 0;
    std::string item;
    // Extraction is tried as string, then unsigned short, then long; a value of another type adds
    // an empty item but keeps its "/" separator.
    if (value >>= text) {
      item = text;
    } else if (value >>= u) {
      item = std::to_string(u);
      // Only the first integer counts: for unsubscribeIdList(7, "x"), number is 7 and the text is
      // "7/x".
      if (number < 0) number = u;
    } else if (value >>= l) {
      item = std::to_string(l);
      if (number < 0) number = l;
    }
    call += (call.empty() ? "" : "/") + item;
  }
  return call;
}

// Raised as server code raises them: default constructed (minor 0, completed NO).
void raiseAfterRun(const std::string& name) {
  // Names outside the first three fall through to BAD_PARAM, matching the four that
  // RaisableAfterRun accepts.
  if (name == "MARSHAL") throw CORBA::MARSHAL();
  if (name == "IMP_LIMIT") throw CORBA::IMP_LIMIT();
  if (name == "NO_MEMORY") throw CORBA::NO_MEMORY();
  throw CORBA::BAD_PARAM();
}

// Calls of hung operations wait here until the process stops.
class HungCalls {
 public:
  // Returns at once once over_ is set, so calls arriving after release are not held.
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    released_.wait(hold, [this] { return over_; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    // over_ stays set, and notify_all wakes every call waiting.
    over_ = true;
    released_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool over_ = false;
};

class TargetServant : public dvkbench::ProcessServant {
 public:
  TargetServant(const Module& module, const ServerBehaviour& behaviour, HungCalls& hung, Clock::time_point started,
                std::mutex& printLock)
      : ProcessServant("IDL:" + TargetInterface(module.name) + ":1.0"),
        module_(module),
        behaviour_(behaviour),
        hung_(hung),
        started_(started),
        printLock_(printLock) {}

  // arrived is taken before any decoding so that refusal windows and logged times use the moment
  // of arrival.
  void invoke(CORBA::ServerRequest_ptr request) override {
    const Clock::time_point arrived = Clock::now();
    if (serveProcessOperation(request)) return;
    const std::string name = request->operation();
    const Operation* op = nullptr;
    for (const Operation& o : module_.operations)
      if (o.name == name) op = &o;
    // Unknown operations are rejected before the refusal check, so a refusal window never hides a
    // wrong operation name.
    if (!op) throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
    // Refusal comes before the arguments are read, so a refused call is unrun.
    if (refusing(arrived)) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    CORBA::NVList_ptr args = TypedList(op->params);  // the request takes the list over
    request->arguments(args);
    for (CORBA::ULong i = 0; i < args->count(); ++i)
      if (op->params[i].mode == CORBA::ARG_OUT) *args->item(i)->value() <<= "";  // only strings are out here
    long long number = -1;
    // The in-values are decoded only when a log line or the raiseEvery check needs them; otherwise
    // number stays -1.
    const std::string call = behaviour_.logEvents || behaviour_.raiseEvery ? callOf(op->params, args, number) : "";
    if (behaviour_.logEvents) print("arrive " + name + " " + std::to_string(MonotonicNs(arrived)) + " " + call);
    auto delay = behaviour_.delays.find(name);
    if (delay != behaviour_.delays.end()) std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
    // Blocks this call's ORB thread until RunServer releases hung calls after the main loop ends.
    if (behaviour_.hung.count(name)) hung_.wait();
    // The status (0, 0) is set before any delayed raise, so the call has fully run when the
    // exception replaces its result.
    if (op->status) {
      CORBA::Any result;
      result <<= KvoStatusIdl{0, 0};
      request->set_result(result);
    }
    if (behaviour_.logEvents)
      print("event " + name + " " + std::to_string(MonotonicNs(arrived)) + " " +
            std::to_string(MonotonicNs(Clock::now())) + " " + call);
    // Example: raiseEvery 5 and deleteStateList("c1", 35) give number 35, and 35 % 5 == 0, so it
    // raises. A call without an integer in-value never raises.
    if (behaviour_.raiseEvery && number >= 0 && number % behaviour_.raiseEvery == 0) raiseAfterRun(behaviour_.raised);
  }

 private:
  // One mutex shared by every servant of the process keeps lines from different calls from
  // interleaving; the flush makes each line visible to the reading run at once.
  void print(const std::string& line) {
    std::lock_guard<std::mutex> hold(printLock_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  bool refusing(Clock::time_point now) const {
    // Zero in either setting turns refusal off, which also avoids a modulo by zero.
    if (behaviour_.refuseMs == 0 || behaviour_.refuseEveryMs == 0) return false;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    // Example: refuseMs 200, refuseEveryMs 1000. A call 3150 ms after start gives 150 < 200 and is
    // refused; one at 3250 gives 250 and is served.
    return since % behaviour_.refuseEveryMs < behaviour_.refuseMs;
  }

  // These are references: module_ points into the static table, and behaviour, hung and printLock
  // belong to RunServer, which outlives its servants.
  const Module& module_;
  const ServerBehaviour& behaviour_;
  HungCalls& hung_;
  const Clock::time_point started_;
  std::mutex& printLock_;
};

// A client's own reply interface, derived from KvoProcessIdl: dorvek knows
// nothing of it but its base.
const char* const kReplyInterface = "IDL:DvkFaultsReplyIdl:1.0";

class ReplyServant : public dvkbench::ProcessServant {
 public:
  ReplyServant(AnswerLog& log, unsigned delayMs) : ProcessServant(kReplyInterface), log_(log), delayMs_(delayMs) {}

  // Replies of the listed operations are decoded; anything else other than the process operations
  // raises BAD_OPERATION.
  void invoke(CORBA::ServerRequest_ptr request) override {
    if (serveProcessOperation(request)) return;
    bool known = false;
    const std::vector<CORBA::TypeCode_ptr> values = answerValues(request->operation(), known);
    if (!known) throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
    CORBA::NVList_ptr args = TypedList(dvkbench::AnswerParams(values));
    request->arguments(args);
    const KvoMessageTag* tag = nullptr;
    const KvoStatusIdl* status = nullptr;
    // Items 0 and 1 are the tag and status; if either fails to extract, the answer is not logged.
    if ((*args->item(0)->value() >>= tag) && (*args->item(1)->value() >>= status)) log_.received(tag->index, *status);
    // The delay comes after logging, so the logged arrival time excludes it while the sender still
    // waits for this return.
    if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
  }

 private:
  AnswerLog& log_;
  const unsigned delayMs_;
};

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

std::string TargetInterface(const std::string& module) { return module + "Idl"; }

bool RaisableAfterRun(const std::string& name) {
  return name == "MARSHAL" || name == "IMP_LIMIT" || name == "NO_MEMORY" || name == "BAD_PARAM";
}

void AnswerLog::received(CORBA::ULong index, const KvoStatusIdl& status) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(lock_);
  // A repeated index overwrites time and status and bumps times. count_ still counts every answer,
  // so duplicates also advance waitFor.
  Answer& answer = answers_[index];
  answer.at = now;
  answer.status = status;
  ++answer.times;
  ++count_;
  changed_.notify_all();
}

bool AnswerLog::waitFor(uint64_t count, Clock::time_point deadline) const {
  std::unique_lock<std::mutex> hold(lock_);
  // Returns the predicate's value, which is false only if the deadline passed with fewer than
  // count answers.
  return changed_.wait_until(hold, deadline, [&] { return count_ >= count; });
}

std::map<CORBA::ULong, AnswerLog::Answer> AnswerLog::answers() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Returns a copy taken under the lock, so the caller reads it without holding the log.
  return answers_;
}

CORBA::Object_ptr ActivateReplyObject(const std::string& name, AnswerLog& log, unsigned delayMs) {
  PortableServer::POA_var root = dvkbench::ActiveRootPoa();
  PortableServer::POAManager_var manager = root->the_POAManager();
  CORBA::PolicyList none;
  // A POA per reply object. The name must be unique under the root POA, hence RunCallerHost's
  // "caller<i>".
  PortableServer::POA_var poa = root->create_POA(name.c_str(), manager.in(), none);
  return dvkbench::ActivateDynamic(poa.in(), new ReplyServant(log, delayMs));
}

int RunServer(const std::string& environment, const std::vector<std::pair<std::string, std::string>>& modules,
              const ServerBehaviour& behaviour) {
  for (const auto& m : modules) {
    // Every module is checked before the platform starts, so a bad name costs no initialisation;
    // Tsc is accepted without a table entry.
    if (m.first != "Tsc" && !findModule(m.first)) {
      std::fprintf(stderr, "no stand-in server for module %s\n", m.first.c_str());
      return 2;
    }
  }
  if (modules.empty()) return 2;
  StopOnSignals stop;
  // The process registers under the first module's server name.
  if (!Velmorin::Initialize(environment.c_str(), modules.front().second.c_str()).isValid()) {
    std::fprintf(stderr, "server: cannot initialise the platform\n");
    return 1;
  }
  HungCalls hung;
  std::mutex printLock;
  const Clock::time_point started = Clock::now();
  std::vector<PortableServer::Servant> servants;
  try {
    PortableServer::POA_var poa = VelmoORB::inst->getPOA(0);
    for (const auto& m : modules) {
      const std::string name = TargetInterface(m.first);
      // findModule cannot return null here, since the loop above returned 2 for unknown names.
      servants.push_back(m.first == "Tsc" ? dvkbench::NewQuietTaskScheduler()
                                          : new TargetServant(*findModule(m.first), behaviour, hung, started,
                                                              printLock));
      PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(name.c_str());
      poa->activate_object_with_id(id.in(), servants.back());
      CORBA::Object_var ref = poa->id_to_reference(id.in());
      // Bound as <env>/<server name>/<target interface>, the name the callers resolve.
      VelmoORB::inst->bindObject(m.second.c_str(), name.c_str(), ref.in());
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "server: cannot register: %s\n", VelmoORB::inst->exceptionToString(e).c_str());
    Velmorin::Finalize();
    return 1;
  }
  // "ready" is printed only after every object is bound, so the parent never calls an unbound
  // name.
  ready();
  stop.start();
  Velmorin::MainLoop(nullptr, nullptr);
  hung.release();  // the ORB's shutdown waits for the calls it runs
  Velmorin::Finalize();
  // Servants are released only after Finalize, since the ORB may still run calls on them until
  // then.
  for (PortableServer::Servant servant : servants) servant->_remove_ref();
  return 0;
}

std::string CallerGroupsText(const std::vector<CallerGroup>& groups) {
  std::string text;
  for (const CallerGroup& g : groups)
    text += (text.empty() ? "" : ",") + std::to_string(g.count) + "x" + std::to_string(g.delayMs);
  return text;
}

bool ParseCallerGroups(const std::string& text, std::vector<CallerGroup>& groups) {
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    int count = 0;
    unsigned delay = 0;
    char x = 0;
    std::istringstream in(item);
    // Each item needs a count of at least 1, an 'x' and a delay: "0x5" and "3x" both fail.
    if (!(in >> count >> x >> delay) || x != 'x' || count < 1) return false;
    // Appends to groups without clearing it first; an empty text yields no group and returns
    // false.
    groups.push_back({count, delay});
  }
  return !groups.empty();
}

Latencies Measure(const std::vector<Clock::time_point>& sentAt, const std::map<CORBA::ULong, AnswerLog::Answer>& answers) {
  Latencies l;
  l.sent = sentAt.size();
  std::vector<double> ms;
  for (size_t i = 0; i < sentAt.size(); ++i) {
    // Tag indexes start at 1, so sentAt[i] pairs with answer i + 1.
    auto a = answers.find(static_cast<CORBA::ULong>(i + 1));
    if (a == answers.end()) {
      // An unanswered call counts as an infinite latency, which sorts last and pushes p99 and max
      // to infinity.
      ms.push_back(std::numeric_limits<double>::infinity());
      continue;
    }
    ++l.answered;
    const KvoStatusIdl& s = a->second.status;
    if (s.major == 0 && s.minor == 0) ++l.done;
    if (s.major == 1 && s.minor == 915) ++l.preset;
    // Latency runs to the last answer of that index, since AnswerLog keeps only the latest time.
    ms.push_back(std::chrono::duration<double, std::milli>(a->second.at - sentAt[i]).count());
  }
  std::sort(ms.begin(), ms.end());
  auto percentile = [&](double q) {
    // Nearest-rank index ceil(q*n)-1: with 100 values, p99 takes index 98 (the 99th smallest);
    // with 3, p50 takes index 1.
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(std::ceil(q * ms.size())) - 1)];
  };
  l.p50 = percentile(0.50);
  l.p99 = percentile(0.99);
  l.max = ms.empty() ? 0 : ms.back();
  return l;
}

Latencies Combine(const std::vector<Latencies>& each) {
  Latencies all;
  for (const Latencies& l : each) {
    all.sent += l.sent;
    all.answered += l.answered;
    all.done += l.done;
    all.preset += l.preset;
    // Per-caller percentiles are not merged: the combined figure is the worst caller's, not a
    // percentile of all calls.
    all.p50 = std::max(all.p50, l.p50);
    all.p99 = std::max(all.p99, l.p99);
    all.max = std::max(all.max, l.max);
  }
  return all;
}

std::string LatencyLine(const Latencies& l) {
  std::ostringstream line;
  line << l.sent << ' ' << l.answered << ' ' << l.done << ' ' << l.preset << ' ' << l.p50 << ' ' << l.p99 << ' '
       << l.max;
  return line.str();
}

bool ParseLatencyLine(const std::string& line, Latencies& l) {
  // Written by LatencyLine: an unanswered call's latency is "inf", which a stream does not read back.
  std::istringstream in(line);
  std::string p50, p99, max;
  if (!(in >> l.sent >> l.answered >> l.done >> l.preset >> p50 >> p99 >> max)) return false;
  l.p50 = std::strtod(p50.c_str(), nullptr);
  l.p99 = std::strtod(p99.c_str(), nullptr);
  l.max = std::strtod(max.c_str(), nullptr);
  return true;
}

int RunCallerHost(const std::string& environment, const std::string& dorvekServer,
                  const std::vector<CallerGroup>& groups, unsigned intervalMs, long calls, double graceS) {
  // The process id makes the registered name differ between caller hosts running at once.
  const std::string name = "FaultCallers" + std::to_string(::getpid());
  if (!Velmorin::Initialize(environment.c_str(), name.c_str()).isValid()) {
    std::fprintf(stderr, "callers: cannot initialise the platform\n");
    return 1;
  }
  // The timeout applies to this process's calls, so a dead front cannot block a caller forever.
  Velmorin::SetORBTimeout(60000);
  Dorvek_TscIdl_var front;  // needed only by callers that call
  if (calls > 0) {
    try {
      CORBA::Object_var obj;
      VelmoORB::inst->resolveObject(obj.out(), dorvekServer.c_str(), "Dorvek_TscIdl", 0);
      front = Dorvek_TscIdl::_narrow(obj.in());
    } catch (const CORBA::Exception& e) {
      std::fprintf(stderr, "callers: no front: %s\n", VelmoORB::inst->exceptionToString(e).c_str());
      return 1;
    }
    // A reference that does not narrow to the front ends the host with 1.
    if (CORBA::is_nil(front.in())) return 1;
  }
  size_t count = 0;
  for (const CallerGroup& g : groups) count += static_cast<size_t>(g.count);
  // The logs live as long as the process: the ORB may deliver answers until it ends.
  auto* logs = new std::vector<AnswerLog>(count);
  std::vector<KvoProcessIdl_var> replies;
  for (const CallerGroup& g : groups) {
    for (int k = 0; k < g.count; ++k) {
      const size_t i = replies.size();
      CORBA::Object_var ref = ActivateReplyObject("caller" + std::to_string(i), (*logs)[i], g.delayMs);
      CORBA::String_var ior = VelmoORB::inst->orb()->object_to_string(ref.in());
      std::printf("ior %s\n", ior.in());
      // Unchecked narrowing makes no remote call; the object is served by this process.
      replies.push_back(KvoProcessIdl::_unchecked_narrow(ref.in()));
    }
  }
  ready();
  if (calls > 0) {
    // Each caller from a thread of its own; the figures once the last answers are due.
    std::thread([&front, &replies, logs, calls, intervalMs, graceS, environment] {
      std::vector<std::vector<Clock::time_point>> sentAt(replies.size());
      std::vector<std::thread> callers;
      for (size_t i = 0; i < replies.size(); ++i) {
        callers.emplace_back([&, i] {
          // Registers this plain thread with omniORB's thread layer before it makes CORBA calls;
          // it is released at the end of the loop.
          omni_thread::create_dummy();
          KvoMessageTag tag = dvkbench::CallerTag(environment, "faultcaller", 0);
          const KvoTimeValIdl time{tag.time, 0};
          Clock::time_point next = Clock::now();
          for (long k = 1; k <= calls; ++k) {
            tag.index = static_cast<CORBA::ULong>(k);
            // The send time is recorded even if the call then throws, so a failed call counts as
            // sent and unanswered.
            sentAt[i].push_back(Clock::now());
            try {
              front->getDates(replies[i].in(), 0, 10, tag, time, 1);
            } catch (const CORBA::Exception& e) {
              std::fprintf(stderr, "callers: a call failed: %s\n", VelmoORB::inst->exceptionToString(e).c_str());
            }
            // A fixed schedule: a late call shortens the next sleep rather than shifting every
            // later send.
            next += std::chrono::milliseconds(intervalMs);
            std::this_thread::sleep_until(next);
          }
          omni_thread::release_dummy();
        });
      }
      for (std::thread& t : callers) t.join();
      // One deadline shared by every caller, graceS after the last caller finished sending.
      const Clock::time_point due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(graceS));
      for (size_t i = 0; i < replies.size(); ++i) (*logs)[i].waitFor(sentAt[i].size(), due);
      for (size_t i = 0; i < replies.size(); ++i)
        std::printf("figures %zu %s\n", i, LatencyLine(Measure(sentAt[i], (*logs)[i].answers())).c_str());
      std::printf("done\n");
      std::fflush(stdout);
    }).detach();
  }
  Velmorin::MainLoop(nullptr, nullptr);  // until killed
  return 0;
}

}  // namespace dvkfaults
