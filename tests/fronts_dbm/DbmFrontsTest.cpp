// The database fronts' own cases, beside the end-to-end table: the answers of
// failed calls, the poller's error count, the client's own tag, the
// configuration's one inout value, chars. Each front runs in this process on
// the real queue, with stand-in servers and reply objects.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "AnyValues.h"
#include "Dorvek_i.h"
#include "DsiServants.h"
#include "FrontCaller.h"
#include "FrontOpTable.h"
#include "NamingService.h"
#include "TraceCapture.h"
#include "VelmoORB.h"
#include "dvkdbkinterbase_i.h"
#include "dvkdbkmarker_i.h"
#include "dvkdbmclient_i.h"
#include "dvkdbmconfig_i.h"
#include "dvkdbmpoller_i.h"
#include "dvkdbmreader_i.h"
#include "dvkdbmwriter_i.h"

namespace {

const char* const kEnvironment = "dvkdbm";
const char* const kServer = "DvkDbmFronts";
const double kDeadline = 30;  // seconds: only for a lost message
const CORBA::UShort kPriority = 0;  // the most urgent

struct Front {
  const char* frontInterface;
  KvoDvkCreateFunction create;
};
const Front kFronts[] = {
    {"Dorvek_DbmWriterIdl", &Dorvek_DbmWriter_i::tryBind},
    {"Dorvek_DbmReaderIdl", &Dorvek_DbmReader_i::tryBind},
    {"Dorvek_DbmPollerIdl", &Dorvek_DbmPoller_i::tryBind},
    {"Dorvek_DbmClientIdl", &Dorvek_DbmClient_i::tryBind},
    {"Dorvek_DbkInterBaseIdl", &Dorvek_DbkInterBase_i::tryBind},
    {"Dorvek_DbkMarkerIdl", &Dorvek_DbkMarker_i::tryBind},
    {"Dorvek_DbmConfigIdl", &Dorvek_DbmConfig_i::tryBind},
};

// The seven fronts as the queue library creates them, their stand-in servers
// and one reply object per front, all in this process.
struct Fronts {
  std::map<std::string, std::unique_ptr<DsiTarget>> targets;         // by front interface
  std::map<std::string, std::unique_ptr<DsiReplyObject>> replies;    // by front interface
  std::map<std::string, KvoProcessIdl_var> replyRefs;
  std::map<std::string, CORBA::Object_var> frontRefs;

  void start() {
    dvktest::InitPlatform(kEnvironment, kServer);
    if (!VelmoORB::inst) return;
    Dorvek_i::GetInstance()->initialize(kEnvironment, "", DVK_ENV_ONLINE, 0, nullptr, nullptr, nullptr, 3600);
    Dorvek_i::GetInstance()->startDispatcher();
    CORBA::ORB_ptr orb = VelmoORB::inst->orb();
    for (const Front& f : kFronts) {
      const std::vector<DvkFrontOp> ops = DvkFrontOpsOf(f.frontInterface);
      if (ops.empty()) continue;
      auto target = std::make_unique<DsiTarget>(orb, ops[0].targetRepoId, ops);
      CORBA::Object_var targetRef = DsiActivate(target.get(), std::string("target-") + f.frontInterface);
      VelmoORB::inst->bindObject(ops[0].module, ops[0].targetInterface, targetRef.in());
      targets[f.frontInterface] = std::move(target);
      auto reply = std::make_unique<DsiReplyObject>(orb, ops);
      CORBA::Object_var replyRef = DsiActivate(reply.get(), std::string("reply-") + f.frontInterface);
      replyRefs[f.frontInterface] = KvoProcessIdl::_unchecked_narrow(replyRef.in());
      replies[f.frontInterface] = std::move(reply);
      f.create(ops[0].module);
      VelmoORB::inst->resolveObject(frontRefs[f.frontInterface].out(), kServer, f.frontInterface, 0);
    }
  }
};

Fronts* fronts = nullptr;

KvoMessageTag tagFor(CORBA::ULong index) { return dvktest::CallerTag(index); }

class DbmFronts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fronts = new Fronts;  // kept to the end: the ORB may hold the servants until the process ends
    fronts->start();
  }
  void SetUp() override {
    ASSERT_NE(VelmoORB::inst, nullptr);
    for (const Front& f : kFronts)
      ASSERT_FALSE(CORBA::is_nil(fronts->frontRefs[f.frontInterface].in())) << f.frontInterface;
  }

  CORBA::ORB_ptr orb() { return VelmoORB::inst->orb(); }
  DsiTarget& target(const DvkFrontOp& op) { return *fronts->targets[op.frontInterface]; }
  DsiReplyObject& replies(const DvkFrontOp& op) { return *fronts->replies[op.frontInterface]; }
  KvoProcessIdl_ptr reply(const DvkFrontOp& op) { return fronts->replyRefs[op.frontInterface].in(); }

  static const DvkFrontOp& find(const char* frontInterface, const char* operation) {
    const DvkFrontOp* op = DvkFindFrontOp(frontInterface, operation);
    if (!op) throw std::runtime_error(std::string(operation) + " is not in the table");
    return *op;
  }

  // The caller's values of the front arguments after the five common ones;
  // references take `object`.
  std::vector<CORBA::Any> frontValues(const DvkFrontOp& op, unsigned seed, CORBA::Object_ptr object) {
    std::vector<CORBA::Any> values;
    for (const DvkOpParam& p : op.front()) values.push_back(anyvalues::make(orb(), p.typeCode(), seed++, object));
    return values;
  }

  // Calls the front operation through the ORB, as a client does.
  void call(const DvkFrontOp& op, KvoProcessIdl_ptr replyObject, const KvoMessageTag& tag,
            const std::vector<CORBA::Any>& values) {
    const std::string failed =
        dvktest::CallFront(fronts->frontRefs[op.frontInterface].in(), op, replyObject, 5, kPriority, tag, values);
    ASSERT_TRUE(failed.empty()) << op.operation << " raised " << failed;
  }

  // The nth call of the operation that reached its server: its in and inout values.
  std::vector<CORBA::Any> received(const DvkFrontOp& op, std::size_t nth) {
    std::vector<DsiCall> got = target(op).waitFor(op.operation, nth, kDeadline);
    if (got.size() < nth) {
      ADD_FAILURE() << op.operation << " did not reach its server";
      return {};
    }
    return got[nth - 1].arguments;
  }

  // The nth answer of the operation: its arguments after the tag.
  std::vector<CORBA::Any> answer(const DvkFrontOp& op, std::size_t nth) {
    std::vector<DsiCall> got = replies(op).waitFor(std::string(op.operation) + "Reply", nth, kDeadline);
    if (got.size() < nth) {
      ADD_FAILURE() << op.operation << "Reply did not come";
      return {};
    }
    return {got[nth - 1].arguments.begin() + 1, got[nth - 1].arguments.end()};
  }

  static std::size_t countOf(const std::vector<DsiCall>& calls, const std::string& operation) {
    std::size_t n = 0;
    for (const DsiCall& c : calls) n += c.operation == operation;
    return n;
  }

  void expectValues(const std::vector<CORBA::Any>& expected, const std::vector<CORBA::Any>& got) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(anyvalues::equal(orb(), expected[i], got[i]))
          << "value " << i << ": expected " << anyvalues::text(orb(), expected[i]) << ", got "
          << anyvalues::text(orb(), got[i]);
  }
};

CORBA::Any status(CORBA::Short major, CORBA::Short minor) {
  CORBA::Any a;
  a <<= KvoStatusIdl{major, minor};
  return a;
}
template <class V>
CORBA::Any value(const V& v) {
  CORBA::Any a;
  a <<= v;
  return a;
}

// A server that fails the call: every answer goes out as the front built it,
// the preset (1, 915) and one placeholder per out value, each the empty value
// of its type, which the caller's ORB decodes.
TEST_F(DbmFronts, FailedCallsAnswerThePresetAndAnEmptyValuePerOutValue) {
  CORBA::ULong index = 1000;
  std::size_t answering = 0;
  for (const Front& f : kFronts)
    for (const DvkFrontOp& op : DvkFrontOpsOf(f.frontInterface)) {
      if (!op.hasAnswer()) continue;
      SCOPED_TRACE(op.operation);
      ++answering;
      std::vector<CORBA::Any> expected = {status(1, 915)};
      for (const DvkOpParam& p : op.target())
        if (p.mode == DVK_PARAM_OUT) expected.push_back(anyvalues::empty(orb(), p.typeCode()));
      // addInstance answers the caller's inout value: tested apart.
      if (expected.size() != 1 + op.answerValues()) continue;
      target(op).failWith(op.operation, DsiTarget::REFUSES);
      const std::size_t answers = countOf(replies(op).calls(), std::string(op.operation) + "Reply");
      ++index;
      call(op, reply(op), tagFor(index), frontValues(op, index, reply(op)));
      expectValues(expected, answer(op, answers + 1));
      target(op).failWith(op.operation, DsiTarget::ANSWERS);
    }
  EXPECT_EQ(answering, 98u) << "all 107 forwarded operations but the nine whose target returns nothing and has "
                               "no out value";
}

// getErrorCount's target returns nothing but the count: the answer carries
// the count with (0, 0) once the call went through, the preset (1, 915) and
// 0 when the server failed it; without a reply object it is traced.
TEST_F(DbmFronts, ErrorCountIsAnsweredWithItsCount) {
  const DvkFrontOp& op = find("Dorvek_DbmPollerIdl", "getErrorCount");
  ASSERT_EQ(op.sendingType, 1);
  struct Case {
    const char* name;
    DsiTarget::Failure failure;
    std::vector<CORBA::Any> expected;  // status, count
  };
  const Case cases[] = {
      {"the call went through", DsiTarget::ANSWERS, {status(0, 0), value(CORBA::Long(-31415))}},
      {"the server failed it", DsiTarget::REFUSES, {status(1, 915), value(CORBA::Long(0))}},
  };
  CORBA::ULong index = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DsiTarget::Answer given;
    given.status = KvoStatusIdl{5, 5};  // not sent: the target returns no status
    given.values = {value(CORBA::Long(-31415))};
    target(op).setAnswer(op.operation, given);
    target(op).failWith(op.operation, c.failure);
    const std::size_t answers = countOf(replies(op).calls(), "getErrorCountReply");
    ++index;
    call(op, reply(op), tagFor(index), frontValues(op, index, CORBA::Object::_nil()));
    expectValues(c.expected, answer(op, answers + 1));
  }
  target(op).failWith(op.operation, DsiTarget::ANSWERS);

  dvktest::TraceCapture traces;
  const std::size_t before = countOf(target(op).calls(), op.operation);
  ++index;
  call(op, KvoProcessIdl::_nil(), tagFor(index), frontValues(op, index, CORBA::Object::_nil()));
  const std::vector<std::string> traced = {
      "9|8|dvkdbmpoller_i|No reply request for 'getErrorCount' (Reply object not provided)"};
  EXPECT_EQ(traces.take(), traced);
  received(op, before + 1);
}

// The database client's targetTag is data of the target's call: it reaches
// the client exactly as given, while the front's own tag stays the queue's.
TEST_F(DbmFronts, ClientTagReachesTheClientUnchanged) {
  KvoMessageTag targetTag;
  targetTag.environment = "server-env";
  targetTag.name = "poller";
  targetTag.pid = 7;
  targetTag.time = 8;
  targetTag.index = 9;
  targetTag.nbPhysEnvRunning = 77;  // not the count of running environments
  CORBA::ULong index = 300;
  for (const char* operation : {"update", "updateSync", "cancel"}) {
    SCOPED_TRACE(operation);
    const DvkFrontOp& op = find("Dorvek_DbmClientIdl", operation);
    std::vector<CORBA::Any> sent = frontValues(op, ++index, CORBA::Object::_nil());
    sent[0] = value(targetTag);
    const std::size_t before = countOf(target(op).calls(), operation);
    call(op, reply(op), tagFor(index), sent);
    expectValues(sent, received(op, before + 1));
  }
}

// addInstance's third string is the server's inout value: the answer holds
// the caller's string until the server's replaces it.
TEST_F(DbmFronts, AddInstanceAnswersTheCallersNameUntilTheServerGivesItsOwn) {
  const DvkFrontOp& op = find("Dorvek_DbmConfigIdl", "addInstance");
  struct Case {
    const char* name;
    DsiTarget::Failure failure;
    std::vector<CORBA::Any> expected;  // status, the inout string
  };
  const Case cases[] = {
      {"the server failed it", DsiTarget::REFUSES, {status(1, 915), value("caller-name")}},
      {"the server answered", DsiTarget::ANSWERS, {status(0, 3), value("server-name")}},
  };
  DsiTarget::Answer given;
  given.status = KvoStatusIdl{0, 3};
  given.values = {value("server-name")};
  target(op).setAnswer(op.operation, given);
  CORBA::ULong index = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target(op).failWith(op.operation, c.failure);
    const std::vector<CORBA::Any> sent = {value("parent"), value("class"), value("caller-name")};
    const std::size_t before = countOf(target(op).calls(), op.operation);
    const std::size_t answers = countOf(replies(op).calls(), "addInstanceReply");
    call(op, reply(op), tagFor(++index), sent);
    expectValues(sent, received(op, before + 1));
    expectValues(c.expected, answer(op, answers + 1));
  }
  target(op).failWith(op.operation, DsiTarget::ANSWERS);
}

// An IDL char travels as a char, every byte value.
TEST_F(DbmFronts, CharsReachTheServerUnchanged) {
  CORBA::ULong index = 500;
  for (const char* operation : {"updateFromInterBase", "newValues"}) {
    const DvkFrontOp* op = nullptr;
    for (const Front& f : kFronts)
      if (!op) op = DvkFindFrontOp(f.frontInterface, operation);
    ASSERT_NE(op, nullptr) << operation;
    for (CORBA::Char c : {CORBA::Char(0), CORBA::Char('x'), CORBA::Char(0xe9)}) {
      SCOPED_TRACE(std::string(operation) + " char " + std::to_string(c));
      std::vector<CORBA::Any> sent = frontValues(*op, ++index, CORBA::Object::_nil());
      sent.back() <<= CORBA::Any::from_char(c);
      const std::size_t before = countOf(target(*op).calls(), operation);
      call(*op, reply(*op), tagFor(index), sent);
      expectValues(sent, received(*op, before + 1));
    }
  }
}

}  // namespace
