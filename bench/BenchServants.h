#pragma once
// The servants of the benchmark: a quiet task scheduler (the target), a front
// of the same shape that does nothing (the plain two-way call), and the reply
// objects that receive dorvek's answers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <omniORB4/CORBA.h>

namespace dvkbench {

class Workload;
using Clock = std::chrono::steady_clock;

// Answers received on one reply object, in arrival order.
class ReplySlot {
 public:
  void received(CORBA::ULong index, bool valid);
  // Waits until count answers have come in all (when the last came); false at the deadline.
  bool waitFor(uint64_t count, Clock::time_point deadline, Clock::time_point* lastAt = nullptr);
  // Waits for the answer of the call with this tag index (answers to one
  // caller come in order); when it came, or false at the deadline.
  bool waitForIndex(CORBA::ULong index, Clock::time_point deadline, Clock::time_point* at);
  uint64_t count();
  uint64_t invalid();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t received_ = 0;
  uint64_t invalid_ = 0;
  CORBA::ULong lastIndex_ = 0;
  Clock::time_point lastAt_;
};

// Activates one reply object per slot in the root POA; the slots must outlive
// the ORB's use of them. Returns the references (KvoProcessIdl).
std::vector<CORBA::Object_var> ActivateReplyObjects(const Workload& workload, std::vector<ReplySlot>& slots);

// What the dynamic servants of the benchmark programs share.
//
// A parameter of a dynamic call: its direction (CORBA::ARG_IN, ARG_OUT) and type.
struct Param {
  CORBA::Flags mode;
  CORBA::TypeCode_ptr type;
};
// An argument list of empty values of these types, for ServerRequest::arguments
// (which takes the list over).
CORBA::NVList_ptr TypedList(const std::vector<Param>& params);
// The parameters of an answer ("<operation>Reply"): the tag, the status, then these values.
std::vector<Param> AnswerParams(const std::vector<CORBA::TypeCode_ptr>& values);

// A dynamic servant of an interface derived from KvoProcessIdl, known by its
// type id: dorvek need know nothing of it but its base, as of real callers' and servers'.
class ProcessServant : public PortableServer::DynamicImplementation {
 public:
  explicit ProcessServant(std::string typeId) : typeId_(std::move(typeId)) {}
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA_ptr) override;
  CORBA::Boolean _is_a(const char* type) override;
  const std::string& typeId() const { return typeId_; }

 private:
  const std::string typeId_;
};

// The root POA, its manager active.
PortableServer::POA_ptr ActiveRootPoa();
// Activates the servant in poa under a reference made with its type id, which a
// dynamic servant's reference would not carry; the POA keeps the servant.
// Returns the reference.
CORBA::Object_ptr ActivateDynamic(PortableServer::POA_ptr poa, ProcessServant* servant);

// The quiet task scheduler: a TscIdl servant that answers at once with the
// same values every time (reference count 1, the caller's).
PortableServer::Servant NewQuietTaskScheduler();

// The target server's main: registers the quiet task scheduler as "TscIdl" and
// the plain front as kPlainFrontName under the server name (by default "Tsc")
// of the environment, prints "ready", serves until SIGTERM.
int RunTargetServer(const std::string& environment, const std::string& serverName = "Tsc");
extern const char* const kPlainFrontName;

}  // namespace dvkbench
