// A client of dorvek's task scheduler front, written against the installed
// IDL only (find_package(dorvek CONFIG)): it finds the front Dorvek_TscIdl in
// the naming service, serves the front's reply interface Dorvek_TscReplyIdl,
// sends a few calls with their priorities and tags, and prints each answer as
// it arrives.
//
//   tscclient [-e environment] [-n dorvek server name] [-w seconds to wait]
//
// The naming service is the ORB's (ORBInitRef=NameService=corbaname::HOST:PORT);
// dorvek's front is bound there as <environment>/<server>/Dorvek_TscIdl (an
// empty environment is "_default"). Exit code 0 when every call was answered
// in time, 1 otherwise, 2 on bad usage.
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Dorvek_TscIdl.hh"
#include "Dorvek_TscReplyIdl.hh"

namespace {

// Joins the strings with commas inside brackets, with no spaces and no quotes: {"a","b"} gives
// "[a,b]", and an empty sequence gives "[]". The reply methods use it to print list out values.
std::string list(const CORBA::StringSeq& values) {
  std::string text = "[";
  for (CORBA::ULong i = 0; i < values.length(); ++i) text += (i ? "," : "") + std::string(values[i]);
  return text + "]";
}

// Same layout for numbers: {3,-1} gives "[3,-1]".
std::string list(const CORBA::LongSeq& values) {
  std::string text = "[";
  for (CORBA::ULong i = 0; i < values.length(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

// The reply object: dorvek calls <operation>Reply on it with the call's tag,
// the task scheduler's status and its out values. Each answer is printed and
// counted by the tag's index.
class TscAnswers : public POA_Dorvek_TscReplyIdl {
 public:
  // Waits until every index came, at most until the deadline.
  bool waitFor(const std::set<CORBA::ULong>& expected, std::chrono::seconds deadline) {
    // This takes the same lock as answer, so the predicate reads received_ only between whole
    // answers. wait_for reruns the predicate after each notify_all and returns its last result, so
    // false means at least one expected index was still missing at the deadline. A zero or
    // negative deadline returns at once with the predicate's result.
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, deadline, [&] {
      // An empty expected set passes at once. Indexes in received_ that were never expected make
      // no difference.
      for (CORBA::ULong index : expected)
        if (!received_.count(index)) return false;
      return true;
    });
  }
  // Returns a copy taken under the lock, so the caller can read it while further answers keep
  // arriving.
  std::set<CORBA::ULong> received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }

  void getDayGroupNamesAndIdsReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::UShort count,
                                   const LongList& ids, const StringList& names) override {
    answer("getDayGroupNamesAndIds", tag, status, std::to_string(count) + " " + list(ids) + " " + list(names));
  }
  void getDatesReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::ULong count,
                     const LongList& dates) override {
    answer("getDates", tag, status, std::to_string(count) + " " + list(dates));
  }
  void getTaskNamesReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::ULong count,
                         const StringList& taskNames) override {
    answer("getTaskNames", tag, status, std::to_string(count) + " " + list(taskNames));
  }
  void isEnabledReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::Long enabled) override {
    answer("isEnabled", tag, status, std::to_string(enabled));
  }
  void getIntervalReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::ULong interval) override {
    answer("getInterval", tag, status, std::to_string(interval));
  }
  void getEndTimeReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::ULong endTime) override {
    answer("getEndTime", tag, status, std::to_string(endTime));
  }
  void getStartTimeReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::ULong startTime) override {
    answer("getStartTime", tag, status, std::to_string(startTime));
  }
  void getLogReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::ULong log) override {
    answer("getLog", tag, status, std::to_string(log));
  }
  void getRemoveAtEndReply(const KvoMessageTag& tag, const KvoStatusIdl& status, CORBA::ULong removeAtEnd) override {
    answer("getRemoveAtEnd", tag, status, std::to_string(removeAtEnd));
  }
  void getFilterReply(const KvoMessageTag& tag, const KvoStatusIdl& status, const char* filter) override {
    // String out values are wrapped in double quotes, so an empty string still prints as "" after
    // " values: ".
    answer("getFilter", tag, status, std::string("\"") + filter + "\"");
  }
  void getArgumentsReply(const KvoMessageTag& tag, const KvoStatusIdl& status, const char* arguments) override {
    answer("getArguments", tag, status, std::string("\"") + arguments + "\"");
  }
  void getCommandReply(const KvoMessageTag& tag, const KvoStatusIdl& status, const char* command) override {
    answer("getCommand", tag, status, std::string("\"") + command + "\"");
  }
  void getDescriptionReply(const KvoMessageTag& tag, const KvoStatusIdl& status, const char* description) override {
    answer("getDescription", tag, status, std::string("\"") + description + "\"");
  }
  // The operations whose answer is the status alone.
  void setDatesReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("setDates", t, s); }
  void addTaskReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("addTask", t, s); }
  void removeTaskReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("removeTask", t, s); }
  void disableTaskReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("disableTask", t, s); }
  void enableTaskReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("enableTask", t, s); }
  void setIntervalReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("setInterval", t, s); }
  void setFilterReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("setFilter", t, s); }
  void setArgumentsReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("setArguments", t, s); }
  void setEndTimeReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("setEndTime", t, s); }
  void setStartTimeReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("setStartTime", t, s); }
  void setCommandReply(const KvoMessageTag& t, const KvoStatusIdl& s) override { answer("setCommand", t, s); }
  void setDescriptionReply(const KvoMessageTag& t, const KvoStatusIdl& s) override {
    answer("setDescription", t, s);
  }

  // KvoProcessIdl, the base of every reply interface.
  char* kvo_implementation() override { return CORBA::string_dup("tscclient"); }
  // Both methods return a fresh CORBA::string_dup copy, which the ORB then owns and frees.
  char* kvo_host() override { return CORBA::string_dup(""); }
  // Returning normally is the whole answer.
  void isAlive() override {}

 private:
  // Every reply method ends here. Printing, recording and notifying all happen under lock_, so
  // answers arriving concurrently never interleave their lines, and waitFor never sees an index
  // before it is printed. For example, "getInterval" with index 4, status 0,0 and values "60"
  // prints "getIntervalReply index=4 status=0,0 values: 60"; a status-only answer prints no values
  // part.
  void answer(const char* operation, const KvoMessageTag& tag, const KvoStatusIdl& status,
              const std::string& values = "") {
    std::lock_guard<std::mutex> hold(lock_);
    std::printf("%sReply index=%lu status=%d,%d%s%s\n", operation, static_cast<unsigned long>(tag.index),
                status.major, status.minor, values.empty() ? "" : " values: ", values.c_str());
    // Flushing per answer makes the output reach a pipe or file as each answer arrives rather than
    // at exit.
    std::fflush(stdout);
    // A repeated index is stored once.
    received_.insert(tag.index);
    changed_.notify_all();
  }

  // Guards received_ for answer, waitFor and received.
  std::mutex lock_;
  // Notified after every answer so that waitFor rechecks.
  std::condition_variable changed_;
  // Tag indexes of every answer so far, whatever the operation.
  std::set<CORBA::ULong> received_;
};

// The front, through the naming service; what went wrong otherwise.
Dorvek_TscIdl_ptr findFront(CORBA::ORB_ptr orb, const std::string& environment, const std::string& server) {
  CORBA::Object_var obj;
  bool named = true;
  try {
    obj = orb->resolve_initial_references("NameService");
  } catch (const CORBA::ORB::InvalidName&) {
    named = false;
  } catch (const CORBA::NO_RESOURCES&) {
    named = false;  // omniORB's answer when nothing names the naming service
  }
  if (!named) {
    std::fprintf(stderr,
                 "tscclient: no naming service: ORBInitRef is not set\n"
                 "tscclient: set ORBInitRef=NameService=corbaname::<host>:<port> where it runs\n");
    return Dorvek_TscIdl::_nil();
  }
  CosNaming::NamingContext_var naming;
  try {
    // A system exception from the narrow is reported with the ORBInitRef environment variable,
    // shown empty when it is unset, and the front is not looked up.
    naming = CosNaming::NamingContext::_narrow(obj);
  } catch (const CORBA::SystemException& e) {
    const char* where = std::getenv("ORBInitRef");
    std::fprintf(stderr,
                 "tscclient: cannot reach the naming service (ORBInitRef \"%s\"): CORBA::%s\n"
                 "tscclient: start it, or set ORBInitRef=NameService=corbaname::<host>:<port> where it runs\n",
                 where ? where : "", e._name());
    return Dorvek_TscIdl::_nil();
  }
  // Builds a three-component name with empty kinds. For example, environment "" and server
  // "Dorvek" resolve "_default/Dorvek/Dorvek_TscIdl".
  CosNaming::Name name;
  name.length(3);
  const std::string context = environment.empty() ? "_default" : environment;
  const char* parts[] = {context.c_str(), server.c_str(), "Dorvek_TscIdl"};
  for (CORBA::ULong i = 0; i < 3; ++i) {
    name[i].id = parts[i];
    name[i].kind = "";
  }
  try {
    // Only NotFound is handled here; the naming service's other exceptions reach the catch in
    // main. _narrow gives nil when the bound object is not a Dorvek_TscIdl, which main skips
    // without a message.
    CORBA::Object_var front = naming->resolve(name);
    return Dorvek_TscIdl::_narrow(front);
  } catch (const CosNaming::NamingContext::NotFound&) {
    std::fprintf(stderr, "tscclient: %s/%s/Dorvek_TscIdl is not bound: is dorvek running (-e %s -n %s)?\n",
                 context.c_str(), server.c_str(), environment.c_str(), server.c_str());
    return Dorvek_TscIdl::_nil();
  }
}

// Calls sent within the same second get tags that differ only in index, and answer matches on
// index alone. The environment goes in raw, possibly empty, not as "_default".
KvoMessageTag makeTag(const std::string& environment, CORBA::ULong index) {
  KvoMessageTag tag;
  tag.environment = environment.c_str();
  tag.name = "tscclient";
  tag.pid = static_cast<CORBA::ULong>(getpid());
  tag.time = static_cast<CORBA::ULong>(std::time(nullptr));
  tag.index = index;  // the answer comes back with this tag
  tag.nbPhysEnvRunning = 0;
  return tag;
}

// Wall-clock time, with seconds and microseconds each cast to ULong. It is called inside each
// send, so each call carries its own send time.
KvoTimeValIdl now() {
  timeval t;
  gettimeofday(&t, nullptr);
  KvoTimeValIdl time;
  time.sec = static_cast<CORBA::ULong>(t.tv_sec);
  time.usec = static_cast<CORBA::ULong>(t.tv_usec);
  return time;
}

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);  // takes the -ORB options off the command line
  // KVOENV gives the default environment, and -e overrides it.
  const char* fromEnvironment = std::getenv("KVOENV");
  std::string environment = fromEnvironment ? fromEnvironment : "";
  std::string server = "Dorvek";
  int waitSeconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given last, with no value after it, falls through to the usage error and exit code 2.
    if (a == "-e" && i + 1 < argc) {
      environment = argv[++i];
    } else if (a == "-n" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "-w" && i + 1 < argc) {
      // atoi gives 0 for a non-number, which makes the wait a single check.
      waitSeconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tscclient [-e environment] [-n dorvek server name] [-w seconds]\n");
      return 2;
    }
  }

  // rc stays 1 unless waitFor succeeds, so a missing front, a caught CORBA exception and a timeout
  // all exit with 1.
  int rc = 1;
  try {
    Dorvek_TscIdl_var front = findFront(orb, environment, server);
    if (!CORBA::is_nil(front)) {
      // The POA manager is activated before any call goes out, so a reply that arrives while the
      // later calls are still being sent can already reach the servant.
      CORBA::Object_var rootObj = orb->resolve_initial_references("RootPOA");
      PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj);
      PortableServer::POAManager_var manager = root->the_POAManager();
      manager->activate();
      TscAnswers* answers = new TscAnswers;
      // The root POA gives the servant a system-generated id, and the reference sent with every
      // call is built from that id.
      PortableServer::ObjectId_var id = root->activate_object(answers);
      CORBA::Object_var replyObj = root->id_to_reference(id);
      Dorvek_TscReplyIdl_var reply = Dorvek_TscReplyIdl::_narrow(replyObj);

      // Each call returns at once; its answer comes later on the reply object,
      // with the call's tag. Of the calls waiting for the task scheduler, the
      // lower priority value goes first.
      const CORBA::ULong forwarded = 0;  // handed through with the call, unused here
      struct Call {
        const char* operation;
        CORBA::UShort priority;
        std::function<void(CORBA::UShort, const KvoMessageTag&)> send;
      };
      // The lambdas capture front, reply and forwarded by reference. They stay valid because calls
      // is used only inside this block.
      const std::vector<Call> calls = {
          {"getTaskNames", 10, [&](CORBA::UShort p, const KvoMessageTag& t) {
             front->getTaskNames(reply, forwarded, p, t, now());
           }},
          {"addTask", 20, [&](CORBA::UShort p, const KvoMessageTag& t) {
             front->addTask(reply, forwarded, p, t, now(), "client-task", "tscclient");
           }},
          {"getDates", 10, [&](CORBA::UShort p, const KvoMessageTag& t) {
             front->getDates(reply, forwarded, p, t, now(), 1);
           }},
          {"isEnabled", 5, [&](CORBA::UShort p, const KvoMessageTag& t) {
             front->isEnabled(reply, forwarded, p, t, now(), "backup");
           }},
          {"getDescription", 5, [&](CORBA::UShort p, const KvoMessageTag& t) {
             front->getDescription(reply, forwarded, p, t, now(), "backup");
           }},
          {"removeTask", 30, [&](CORBA::UShort p, const KvoMessageTag& t) {
             front->removeTask(reply, forwarded, p, t, now(), "no-such-task", "tscclient");
           }},
      };
      std::set<CORBA::ULong> expected;
      // Indexes start at 1, so calls[0] goes out with index 1, and index - 1 maps each index back
      // to its call in the report below.
      for (CORBA::ULong i = 0; i < calls.size(); ++i) {
        const CORBA::ULong index = i + 1;
        std::printf("call %s index=%lu priority=%u\n", calls[i].operation, static_cast<unsigned long>(index),
                    static_cast<unsigned>(calls[i].priority));
        std::fflush(stdout);
        // If an answer arrives before its index is added to expected, it is still kept in
        // received_, and waitFor counts it.
        calls[i].send(calls[i].priority, makeTag(environment, index));
        expected.insert(index);
      }
      if (answers->waitFor(expected, std::chrono::seconds(waitSeconds))) {
        std::printf("all %zu answers received\n", expected.size());
        rc = 0;
      } else {
        // Answers that arrive after this copy is taken are still listed below as missing.
        const std::set<CORBA::ULong> got = answers->received();
        for (CORBA::ULong index : expected)
          if (!got.count(index))
            std::printf("no answer for %s index=%lu\n", calls[index - 1].operation,
                        static_cast<unsigned long>(index));
      }
      std::fflush(stdout);
      // Releases this code's reference to the servant instead of deleting it.
      answers->_remove_ref();
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "tscclient: CORBA::%s\n", e._name());
  }
  // Every path out of the try, including a caught CORBA exception, reaches this line, so the ORB
  // is shut down before exit.
  orb->destroy();
  return rc;
}
