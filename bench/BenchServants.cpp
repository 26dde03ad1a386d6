/*
 * Servants used on both sides of the measured path. On the target server side, RunTargetServer
 * registers a quiet TscIdl servant that answers each call at once with fixed values, and a
 * PlainFront of the front interface's shape whose operations do nothing; it then serves until
 * stopped. On the client side, ActivateReplyObjects activates one dynamic ReplyObject per
 * ReplySlot. Each answer "<operation>Reply" is unpacked through TypedList and AnswerParams,
 * checked with AnswerValid and recorded in its slot, whose condition variable wakes the waiting
 * threads. ProcessServant and ActivateDynamic give dynamic servants a type id derived from
 * KvoProcessIdl.
 */
#include "BenchServants.h"

#include <cstdio>

#include "BenchWorkload.h"
#include "Dorvek_TscIdl.hh"
#include "StopOnSignals.h"
#include "TscIdl.hh"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace dvkbench {

// The name the plain front is registered under, next to "TscIdl".
const char* const kPlainFrontName = "PlainFront";

void ReplySlot::received(CORBA::ULong index, bool valid) {
  // The time is taken before locking, so waiting for the lock does not shift the arrival time.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(lock_);
  // Every answer is counted, valid or not; invalid ones are also counted separately.
  ++received_;
  if (!valid) ++invalid_;
  // Only the latest index is kept: waitForIndex succeeds only if its index is the latest when it
  // checks.
  lastIndex_ = index;
  lastAt_ = now;
  // Wakes every waiter; each rechecks its own predicate.
  changed_.notify_all();
}

bool ReplySlot::waitFor(uint64_t count, Clock::time_point deadline, Clock::time_point* lastAt) {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate is checked first, so a count already reached returns at once; lastAt_ is the
  // latest answer's time, which may be later than that of the count-th answer.
  if (!changed_.wait_until(hold, deadline, [&] { return received_ >= count; })) return false;
  if (lastAt) *lastAt = lastAt_;
  return true;
}

bool ReplySlot::waitForIndex(CORBA::ULong index, Clock::time_point deadline, Clock::time_point* at) {
  std::unique_lock<std::mutex> hold(lock_);
  // lastIndex_ starts at 0, so waiting for index 0 succeeds before any answer; `at` must not be
  // null.
  if (!changed_.wait_until(hold, deadline, [&] { return lastIndex_ == index; })) return false;
  *at = lastAt_;
  return true;
}

uint64_t ReplySlot::count() {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

uint64_t ReplySlot::invalid() {
  std::lock_guard<std::mutex> hold(lock_);
  return invalid_;
}

namespace {

// A client's own reply interface, derived from KvoProcessIdl, as the callers
// of the platform have them: dorvek knows nothing of it but its base.
const char* const kReplyInterface = "IDL:DvkBenchReplyIdl:1.0";

// Receives "<operation>Reply": the tag, the status, then the operation's values.
class ReplyObject : public ProcessServant {
 public:
  // For "getDates", answer_ is "getDatesReply"; params_ is built once: tag, status, then the
  // workload's answer types.
  ReplyObject(const Workload& workload, ReplySlot& slot)
      : ProcessServant(kReplyInterface),
        workload_(workload),
        slot_(slot),
        answer_(std::string(workload.operation()) + "Reply"),
        params_(AnswerParams(workload.answerTypes())) {}

  void invoke(CORBA::ServerRequest_ptr request) override {
    const bool isAnswer = answer_ == request->operation();
    // Any operation other than the answer and isAlive is refused before its arguments are read.
    if (!isAnswer && std::string("isAlive") != request->operation())
      throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
    // isAlive gets an empty list, so the request's arguments are read in both cases.
    CORBA::NVList_ptr args = TypedList(isAnswer ? params_ : std::vector<Param>{});  // the request takes it over
    request->arguments(args);
    const KvoMessageTag* tag = nullptr;
    // An answer without a readable tag is recorded under index 0; the extracted tag points into
    // the Any and is not freed here.
    if (isAnswer) slot_.received((*args->item(0)->value() >>= tag) ? tag->index : 0, AnswerValid(workload_, args));
  }

 private:
  // Both are held by reference and must outlive the servant, which the POA keeps.
  const Workload& workload_;
  ReplySlot& slot_;
  const std::string answer_;
  const std::vector<Param> params_;
};

// Status 0/0 is the only one statusDone in the client accepts as success.
KvoStatusIdl done() {
  KvoStatusIdl s;
  s.major = 0;
  s.minor = 0;
  return s;
}

// The target: answers at once and keeps nothing, so that what is measured is
// the path to it, not its own work.
class QuietTaskScheduler : public POA_TscIdl {
 public:
  KvoStatusIdl getDates(CORBA::UShort, CORBA::ULong& count, LongList_out dates) override {
    // A new sequence on each call, handed to the ORB through _retn; count equals its length.
    LongList_var list = new LongList(static_cast<CORBA::ULong>(kTargetDates.size()));
    list->length(static_cast<CORBA::ULong>(kTargetDates.size()));
    for (CORBA::ULong i = 0; i < list->length(); ++i) list[i] = kTargetDates[i];
    count = list->length();
    dates = list._retn();
    return done();
  }
  // Accepts any arguments and stores nothing.
  KvoStatusIdl setDates(CORBA::UShort, CORBA::ULong, const LongList&, const char*) override { return done(); }

  // The rest only completes the interface.
  KvoStatusIdl getDayGroupNamesAndIds(CORBA::UShort& count, LongList_out ids, StringList_out names) override {
    // Out sequences are empty but never null.
    count = 0;
    ids = new LongList;
    names = new StringList;
    return done();
  }
  KvoStatusIdl getTaskNames(CORBA::ULong& count, StringList_out names) override {
    count = 0;
    names = new StringList;
    return done();
  }
  KvoStatusIdl addTask(const char*, const char*) override { return done(); }
  KvoStatusIdl removeTask(const char*, const char*) override { return done(); }
  KvoStatusIdl disableTask(const char*, const char*) override { return done(); }
  KvoStatusIdl enableTask(const char*, const char*) override { return done(); }
  KvoStatusIdl isEnabled(const char*, CORBA::Long& v) override { return number(v); }
  KvoStatusIdl setInterval(const char*, CORBA::ULong, const char*) override { return done(); }
  KvoStatusIdl getInterval(const char*, CORBA::ULong& v) override { return number(v); }
  KvoStatusIdl setFilter(const char*, const char*, const char*) override { return done(); }
  KvoStatusIdl getFilter(const char*, CORBA::String_out v) override { return text(v); }
  KvoStatusIdl setArguments(const char*, const char*, const char*) override { return done(); }
  KvoStatusIdl getArguments(const char*, CORBA::String_out v) override { return text(v); }
  KvoStatusIdl setEndTime(const char*, CORBA::ULong, const char*) override { return done(); }
  KvoStatusIdl getEndTime(const char*, CORBA::ULong& v) override { return number(v); }
  KvoStatusIdl setStartTime(const char*, CORBA::ULong, const char*) override { return done(); }
  KvoStatusIdl getStartTime(const char*, CORBA::ULong& v) override { return number(v); }
  KvoStatusIdl getCommand(const char*, CORBA::String_out v) override { return text(v); }
  KvoStatusIdl setCommand(const char*, const char*, const char*) override { return done(); }
  KvoStatusIdl getDescription(const char*, CORBA::String_out v) override { return text(v); }
  KvoStatusIdl setDescription(const char*, const char*, const char*) override { return done(); }
  KvoStatusIdl getLog(const char*, CORBA::ULong& v) override { return number(v); }
  KvoStatusIdl getRemoveAtEnd(const char*, CORBA::ULong& v) override { return number(v); }
  char* kvo_implementation() override { return CORBA::string_dup("Tsc"); }
  // Needs the ORB instance to exist while serving.
  char* kvo_host() override { return CORBA::string_dup(VelmoORB::inst->getHostName()); }
  void isAlive() override {}

 private:
  template <class N>
  static KvoStatusIdl number(N& value) {
    // Every numeric out value is zero.
    value = 0;
    return done();
  }
  static KvoStatusIdl text(CORBA::String_out value) {
    value = CORBA::string_dup("");  // a null string cannot travel
    return done();
  }
};

// A front of the same shape as dorvek's that does nothing: the cost of a plain two-way call.
#define DVKB_FRONT KvoProcessIdl_ptr, CORBA::ULong, CORBA::UShort, const KvoMessageTag&, const KvoTimeValIdl&
// DVKB_FRONT stands for the five leading parameters each front operation shares: reply object,
// index, priority, tag and time, in the order callFront passes them.
class PlainFront : public POA_Dorvek_TscIdl {
 public:
  void setPriority(CORBA::UShort) override {}
  // Each operation returns at once and never calls the reply object, so only the two-way round
  // trip is measured.
  void getDayGroupNamesAndIds(DVKB_FRONT) override {}
  void getDates(DVKB_FRONT, CORBA::UShort) override {}
  void setDates(DVKB_FRONT, CORBA::UShort, CORBA::ULong, const LongList&, const char*) override {}
  void getTaskNames(DVKB_FRONT) override {}
  void addTask(DVKB_FRONT, const char*, const char*) override {}
  void removeTask(DVKB_FRONT, const char*, const char*) override {}
  void disableTask(DVKB_FRONT, const char*, const char*) override {}
  void enableTask(DVKB_FRONT, const char*, const char*) override {}
  void isEnabled(DVKB_FRONT, const char*) override {}
  void setInterval(DVKB_FRONT, const char*, CORBA::ULong, const char*) override {}
  void getInterval(DVKB_FRONT, const char*) override {}
  void setFilter(DVKB_FRONT, const char*, const char*, const char*) override {}
  void getFilter(DVKB_FRONT, const char*) override {}
  void setArguments(DVKB_FRONT, const char*, const char*, const char*) override {}
  void getArguments(DVKB_FRONT, const char*) override {}
  void setEndTime(DVKB_FRONT, const char*, CORBA::ULong, const char*) override {}
  void getEndTime(DVKB_FRONT, const char*) override {}
  void setStartTime(DVKB_FRONT, const char*, CORBA::ULong, const char*) override {}
  void getStartTime(DVKB_FRONT, const char*) override {}
  void getCommand(DVKB_FRONT, const char*) override {}
  void setCommand(DVKB_FRONT, const char*, const char*, const char*) override {}
  void getDescription(DVKB_FRONT, const char*) override {}
  void setDescription(DVKB_FRONT, const char*, const char*, const char*) override {}
  void getLog(DVKB_FRONT, const char*) override {}
  void getRemoveAtEnd(DVKB_FRONT, const char*) override {}
  char* kvo_implementation() override { return CORBA::string_dup("Tsc"); }
  char* kvo_host() override { return CORBA::string_dup(VelmoORB::inst->getHostName()); }
  void isAlive() override {}
};
#undef DVKB_FRONT

}  // namespace

// The caller holds the only reference count.
PortableServer::Servant NewQuietTaskScheduler() { return new QuietTaskScheduler; }

// refs follow the order of slots; the servants hold references into the vector, so it must not
// grow or shrink afterwards.
std::vector<CORBA::Object_var> ActivateReplyObjects(const Workload& workload, std::vector<ReplySlot>& slots) {
  PortableServer::POA_var root = ActiveRootPoa();
  std::vector<CORBA::Object_var> refs;
  // The Object_ptr from ActivateDynamic is adopted by the Object_var in the vector.
  for (ReplySlot& slot : slots) refs.push_back(ActivateDynamic(root.in(), new ReplyObject(workload, slot)));
  return refs;
}

CORBA::NVList_ptr TypedList(const std::vector<Param>& params) {
  CORBA::NVList_ptr list;
  // The list starts empty and grows by one item per parameter.
  VelmoORB::inst->orb()->create_list(0, list);
  for (const Param& p : params) {
    CORBA::Any typed;
    // Only the type code is set, with no value, so that arguments() knows each parameter's type
    // when it fills it in.
    typed.replace(p.type, nullptr);
    // Names stay empty: items are matched by position.
    list->add_value("", typed, p.mode);
  }
  return list;
}

std::vector<Param> AnswerParams(const std::vector<CORBA::TypeCode_ptr>& values) {
  // The tag at 0 and the status at 1 are the positions AnswerValid reads; values start at 2.
  std::vector<Param> params = {{CORBA::ARG_IN, _tc_KvoMessageTag}, {CORBA::ARG_IN, _tc_KvoStatusIdl}};
  for (CORBA::TypeCode_ptr type : values) params.push_back({CORBA::ARG_IN, type});
  return params;
}

char* ProcessServant::_primary_interface(const PortableServer::ObjectId&, PortableServer::POA_ptr) {
  // A new copy each time, owned by the ORB that asked.
  return CORBA::string_dup(typeId_.c_str());
}

CORBA::Boolean ProcessServant::_is_a(const char* type) {
  // Answers yes for the servant's own type id, for the KvoProcessIdl base, and for whatever the
  // base class accepts.
  return typeId_ == type || std::string(type) == "IDL:KvoProcessIdl:1.0" ||
         PortableServer::DynamicImplementation::_is_a(type);
}

PortableServer::POA_ptr ActiveRootPoa() {
  // The manager is activated so that requests are dispatched rather than held; the caller owns the
  // returned POA reference.
  CORBA::Object_var rootObj = VelmoORB::inst->orb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj);
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  return root._retn();
}

CORBA::Object_ptr ActivateDynamic(PortableServer::POA_ptr poa, ProcessServant* servant) {
  // The reference is made first so that it carries the type id; its object id is then used to
  // activate the servant, so the reference and the servant match.
  CORBA::Object_var ref = poa->create_reference(servant->typeId().c_str());
  PortableServer::ObjectId_var id = poa->reference_to_id(ref.in());
  poa->activate_object_with_id(id.in(), servant);
  // Once activated, the POA holds its own reference, so dropping this one leaves the POA as sole
  // owner.
  servant->_remove_ref();  // the POA keeps it
  return ref._retn();
}

int RunTargetServer(const std::string& environment, const std::string& serverName) {
  StopOnSignals stop;

  if (!Velmorin::Initialize(environment.c_str(), serverName.c_str()).isValid()) {
    std::fprintf(stderr, "target server: cannot initialise the platform\n");
    return 1;
  }
  PortableServer::Servant target = NewQuietTaskScheduler();
  PlainFront* plain = new PlainFront;
  try {
    // The array returned by registerServant is freed at once; its contents are not used.
    delete[] VelmoORB::inst->registerServant("TscIdl", target, 0);
    delete[] VelmoORB::inst->registerServant(kPlainFrontName, plain, 0);
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "target server: cannot register: %s\n", VelmoORB::inst->exceptionToString(e).c_str());
    // On failure the platform is finalised before returning 1.
    Velmorin::Finalize();
    return 1;
  }
  // StartAndWait looks for this text in standard output; the flush is needed because output to a
  // file is buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  stop.start();
  // Blocks until the main loop ends.
  Velmorin::MainLoop(nullptr, nullptr);
  Velmorin::Finalize();
  // The servants are released only after Finalize, so they outlive the ORB's last use of them.
  target->_remove_ref();
  plain->_remove_ref();
  return 0;
}

}  // namespace dvkbench
