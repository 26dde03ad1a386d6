#pragma once
// The operation that every measurement sends, with the same arguments on every
// path: through dorvek's front, to the plain front, and by DII to the target.
#include <string>
#include <vector>

#include "Dorvek_TscIdl.hh"

namespace dvkbench {

class Workload {
 public:
  // "getDates" or "setDates"; null for any other name.
  static const Workload* Find(const std::string& operation);
  virtual ~Workload() = default;

  virtual const char* operation() const = 0;
  // The front operation (dorvek's or the plain one) with this workload's arguments.
  virtual void callFront(Dorvek_TscIdl_ptr front, KvoProcessIdl_ptr reply, const KvoMessageTag& tag,
                         const KvoTimeValIdl& time) const = 0;
  // The target's parameters of a dynamic call, in order: in-values and out placeholders.
  virtual void addTargetArgs(CORBA::NVList_ptr args) const = 0;
  // Type codes of the answer's values after the tag and the status.
  virtual std::vector<CORBA::TypeCode_ptr> answerTypes() const = 0;
  // The out-values, in order, are what the quiet target returns.
  virtual bool outValuesValid(const std::vector<const CORBA::Any*>& values) const = 0;
};

// The tag of a caller's call: this process, now, the index given.
KvoMessageTag CallerTag(const std::string& environment, const char* name, CORBA::ULong index);

// What the quiet target answers to getDates.
extern const std::vector<CORBA::Long> kTargetDates;

// One dynamic call of the workload's operation on the target, built as the
// queue builds it. True when it succeeded with status (0, 0) and the expected values.
bool DirectCall(CORBA::Object_ptr target, const Workload& workload);

// The reply object's decoding of an answer: tag and status first, then the
// workload's values. True when the status is (0, 0) and the values are right.
bool AnswerValid(const Workload& workload, CORBA::NVList_ptr answer);

}  // namespace dvkbench
