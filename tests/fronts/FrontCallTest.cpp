// One front operation as the queue library receives it: queued whatever
// becomes of its answer request, with one trace when there is none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dorvek_i.h"
#include "DsiServants.h"
#include "NamingService.h"
#include "TraceCapture.h"
#include "Velmorin.h"
#include "VelmoORB.h"
#include "dvktsc_i.h"

namespace {

// A reference whose answer request cannot be created: the ORB refuses to
// make a request on a local (pseudo) object. Nothing but the answer request
// touches the reply object while no standby is attached.
struct UnusableReply : _objref_KvoProcessIdl {
  UnusableReply() { _PR_setobj(reinterpret_cast<omniObjRef*>(1)); }
  ~UnusableReply() override { _PR_setobj(nullptr); }
};

// The messages the queue holds (its dispatcher does not run in this test).
std::vector<std::string> heldMessages() {
  DvkListLengthList_var lists;
  Dorvek_i::GetInstance()->dump(lists.out(), true);
  std::vector<std::string> held;
  for (CORBA::ULong i = 0; i < lists->length(); ++i)
    if (std::string(lists[i].listName.in()) == "held")
      for (CORBA::ULong k = 0; k < lists[i].contents.length(); ++k) held.push_back(lists[i].contents[k].in());
  return held;
}

class FrontCall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dvktest::InitPlatform("dvkfronts", "DvkFrontsUnit"); }
  void SetUp() override { ASSERT_NE(VelmoORB::inst, nullptr); }
};

TEST_F(FrontCall, EveryCallIsQueuedWithAtMostOneTraceAboutItsAnswer) {
  PortableServer::POA_var poa = VelmoORB::inst->getPOA(1);
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("front-call-reply");
  poa->activate_object_with_id(oid.in(), new DsiReplyObject(VelmoORB::inst->orb(), {}));
  CORBA::Object_var replyRef = poa->id_to_reference(oid.in());
  KvoProcessIdl_var reply = KvoProcessIdl::_unchecked_narrow(replyRef.in());
  UnusableReply* unusable = new UnusableReply;  // never released: the ORB must not see it

  struct Case {
    const char* name;
    KvoProcessIdl_ptr replyObject;
    const char* trace;  // the one expected entry, or null
  };
  const Case cases[] = {
      {"reply object", reply.in(), nullptr},
      {"nil reply object", KvoProcessIdl::_nil(),
       "9|8|dvktsc_i|No reply request for 'getDates' (Reply object not provided)"},
      {"answer request that cannot be created", unusable,
       "9|8|dvktsc_i|ERROR in answer request 'getDatesReply'CORBA::NO_IMPLEMENT"},
  };
  dvktest::TraceCapture traces;
  Dorvek_Tsc_i servant("TscQueued");
  CORBA::ULong index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.take();
    const std::size_t before = heldMessages().size();
    KvoMessageTag tag;
    tag.environment = "e";
    tag.name = "caller";
    tag.pid = 1;
    tag.time = 2;
    tag.index = ++index;
    tag.nbPhysEnvRunning = 1;
    KvoTimeValIdl time{2, 0};
    servant.getDates(c.replyObject, 0, 65535, tag, time, 4);
    std::vector<std::string> entries = traces.take();
    if (c.trace) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].rfind(c.trace, 0), 0u) << entries[0];
    } else {
      EXPECT_TRUE(entries.empty()) << entries[0];
    }
    std::vector<std::string> held = heldMessages();
    ASSERT_EQ(held.size(), before + 1);
    EXPECT_EQ(held.back(), "Tsc.getDates tag=e/caller/1/2/" + std::to_string(index) + " priority=65535");
  }
}

}  // namespace
