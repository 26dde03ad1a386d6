// The foreground snapshot's result to its caller: (0, 0), except when the
// caller gave a reply object and its answer request could not be made, since
// that caller would wait for an answer that never comes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dorvek_i.h"
#include "DsiServants.h"
#include "NamingService.h"
#include "TraceCapture.h"
#include "VelmoORB.h"
#include "dvkascmanager_i.h"

namespace {

TEST(ForegroundSnapshot, ReturnsThePresetOnlyWhenTheAnswerRequestCannotBeMade) {
  dvktest::InitPlatform("dvkalmunit", "DvkAlmUnit");
  ASSERT_NE(VelmoORB::inst, nullptr);
  KvoProcessIdl_var reply = DsiActivateReply(new DsiReplyObject(VelmoORB::inst->orb(), {}), "snapshot-reply");
  DsiUnusableReply* unusable = new DsiUnusableReply;  // never released: the ORB must not see it

  struct Case {
    const char* name;
    KvoProcessIdl_ptr replyObject;
    CORBA::Short major, minor;
    const char* trace;  // the one expected entry, or null
  };
  const Case cases[] = {
      {"reply object", reply.in(), 0, 0, nullptr},
      {"nil reply object", KvoProcessIdl::_nil(), 0, 0, nullptr},
      {"answer request that cannot be made", unusable, 1, 915,
       "9|8|src/asc2/libdvk/dvkascmanager_i|    ERROR in answer request 'foregroundSnapshotReply'CORBA::NO_IMPLEMENT"},
  };
  dvktest::TraceCapture traces;
  // Kept to the end: the queue, started by the first call, holds its messages.
  Dorvek_AscManager_i* servant = new Dorvek_AscManager_i("AscManagerUnit");
  CORBA::ULong index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.take();
    const KvoStatusIdl returned =
        servant->foregroundSnapshot(c.replyObject, 0, DsiCallerTag(++index), KvoTimeValIdl{2, 0}, 0);
    EXPECT_EQ(returned.major, c.major);
    EXPECT_EQ(returned.minor, c.minor);
    std::vector<std::string> entries;
    for (const std::string& e : traces.take())
      if (e.find("dvkascmanager_i") != std::string::npos) entries.push_back(e);
    if (c.trace) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].rfind(c.trace, 0), 0u) << entries[0];
    } else {
      EXPECT_TRUE(entries.empty()) << entries[0];
    }
  }
  Dorvek_i::GetInstance()->stopThreads();
}

}  // namespace
