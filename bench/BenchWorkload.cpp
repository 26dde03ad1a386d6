/*
 * Defines the two operations a run can measure, getDates and setDates, each as a Workload that
 * calls the front, builds the same call for the target through the dynamic interface, and decides
 * which answer values are correct. Workload::Find picks one by its operation name. DirectCall
 * calls the target directly with a dynamic request and checks the status and out values.
 * AnswerValid checks an answer received by a reply object the same way, after skipping its tag and
 * status; both accept status 0/0 only.
 */
#include "BenchWorkload.h"

#include <unistd.h>

#include <ctime>

#include "KvoBaseLists.hh"
#include "VelmoORB.h"

namespace dvkbench {

KvoMessageTag CallerTag(const std::string& environment, const char* name, CORBA::ULong index) {
  KvoMessageTag tag;
  // Assigning a const char* to a string member copies it, so environment need not outlive the tag.
  tag.environment = environment.c_str();
  tag.name = name;
  tag.pid = static_cast<CORBA::ULong>(::getpid());
  // Seconds since the epoch, cut to 32 bits.
  tag.time = static_cast<CORBA::ULong>(::time(nullptr));
  tag.index = index;
  tag.nbPhysEnvRunning = 0;
  return tag;
}

// The quiet task scheduler returns these, and GetDates::outValuesValid compares the answer with
// them element by element.
const std::vector<CORBA::Long> kTargetDates = {20260105, 20260106, 20260107, 20260108, 20260109};

namespace {

const CORBA::UShort kDayGroup = 1;

// A value that is not a KvoStatusIdl fails extraction and counts as not done.
bool statusDone(const CORBA::Any& value) {
  const KvoStatusIdl* status = nullptr;
  return (value >>= status) && status->major == 0 && status->minor == 0;
}

// getDates(in dayGroup, out count, out dates): a small request, an answer with values.
class GetDates : public Workload {
 public:
  const char* operation() const override { return "getDates"; }
  void callFront(Dorvek_TscIdl_ptr front, KvoProcessIdl_ptr reply, const KvoMessageTag& tag,
                 const KvoTimeValIdl& time) const override {
    // The tag's index is also passed as the second argument.
    front->getDates(reply, tag.index, kPriority, tag, time, kDayGroup);
  }
  // Arguments follow the operation's order: in dayGroup, out count, out dates; the out values only
  // give their types.
  void addTargetArgs(CORBA::NVList_ptr args) const override {
    *args->add(CORBA::ARG_IN)->value() <<= kDayGroup;
    *args->add(CORBA::ARG_OUT)->value() <<= CORBA::ULong(0);
    *args->add(CORBA::ARG_OUT)->value() <<= LongList();
  }
  std::vector<CORBA::TypeCode_ptr> answerTypes() const override { return {CORBA::_tc_ulong, CORBA::_tc_LongSeq}; }
  bool outValuesValid(const std::vector<const CORBA::Any*>& values) const override {
    CORBA::ULong count = 0;
    const LongList* dates = nullptr;
    // count must come first and dates second, in the order of answerTypes.
    if (values.size() != 2 || !(*values[0] >>= count) || !(*values[1] >>= dates)) return false;
    // Both count and length must equal the expected list's size, and then each element must match.
    if (count != kTargetDates.size() || dates->length() != count) return false;
    for (CORBA::ULong i = 0; i < count; ++i)
      if ((*dates)[i] != kTargetDates[i]) return false;
    return true;
  }
  static const CORBA::UShort kPriority = 10;
};

// setDates(in dayGroup, in count, in dates, in name): a larger request, an answer with the status only.
class SetDates : public Workload {
 public:
  SetDates() : dates_(kCount) {
    dates_.length(kCount);
    // dates_ holds kCount consecutive values.
    for (CORBA::ULong i = 0; i < kCount; ++i) dates_[i] = 20260101 + static_cast<CORBA::Long>(i);
  }
  const char* operation() const override { return "setDates"; }
  void callFront(Dorvek_TscIdl_ptr front, KvoProcessIdl_ptr reply, const KvoMessageTag& tag,
                 const KvoTimeValIdl& time) const override {
    front->setDates(reply, tag.index, kPriority, tag, time, kDayGroup, kCount, dates_, kName);
  }
  void addTargetArgs(CORBA::NVList_ptr args) const override {
    *args->add(CORBA::ARG_IN)->value() <<= kDayGroup;
    *args->add(CORBA::ARG_IN)->value() <<= kCount;
    *args->add(CORBA::ARG_IN)->value() <<= dates_;
    *args->add(CORBA::ARG_IN)->value() <<= kName;
  }
  // The setDates answer carries only tag and status, so valid answers have no values.
  std::vector<CORBA::TypeCode_ptr> answerTypes() const override { return {}; }
  bool outValuesValid(const std::vector<const CORBA::Any*>& values) const override { return values.empty(); }

 private:
  static const CORBA::UShort kPriority = 10;
  static const CORBA::ULong kCount = 16;
  static constexpr const char* kName = "weekdays";
  LongList dates_;
};

}  // namespace

const Workload* Workload::Find(const std::string& operation) {
  // Built once, on first use; the returned pointers stay valid until the program ends.
  static const GetDates getDates;
  static const SetDates setDates;
  if (operation == getDates.operation()) return &getDates;
  if (operation == setDates.operation()) return &setDates;
  // An unknown operation name gives nullptr.
  return nullptr;
}

bool DirectCall(CORBA::Object_ptr target, const Workload& workload) {
  CORBA::NVList_var args;
  VelmoORB::inst->createList(0, args.out());
  workload.addTargetArgs(args.in());
  CORBA::NamedValue_var result;
  VelmoORB::inst->createNamedValue(result.out());
  CORBA::Request_var request;
  // The request shares args and result, so after invoke they hold the out values and the returned
  // status.
  target->_create_request(CORBA::Context::_nil(), workload.operation(), args.in(), result.in(), request.out(), 0);
  // Needed so the result can be extracted as KvoStatusIdl.
  request->set_return_type(_tc_KvoStatusIdl);
  request->invoke();
  // A call that ends in an exception counts as failed.
  if (request->env()->exception()) return false;
  if (!statusDone(*result->value())) return false;
  std::vector<const CORBA::Any*> outs;
  // Out values are collected in list order; for getDates that is count, then dates.
  for (CORBA::ULong i = 0; i < args->count(); ++i)
    if (args->item(i)->flags() & CORBA::ARG_OUT) outs.push_back(args->item(i)->value());
  return workload.outValuesValid(outs);
}

bool AnswerValid(const Workload& workload, CORBA::NVList_ptr answer) {
  // Fewer than two items, or a status other than 0/0, means invalid; the values start at index 2.
  if (answer->count() < 2 || !statusDone(*answer->item(1)->value())) return false;
  std::vector<const CORBA::Any*> values;
  for (CORBA::ULong i = 2; i < answer->count(); ++i) values.push_back(answer->item(i)->value());
  return workload.outValuesValid(values);
}

}  // namespace dvkbench
