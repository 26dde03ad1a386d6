// A client of the fronts, for the tests.
#include "FrontCaller.h"

#include "KvoStatusIdl.hh"

namespace dvktest {

KvoMessageTag CallerTag(CORBA::ULong index) {
  KvoMessageTag tag;
  tag.environment = "client-env";
  tag.name = "client";
  tag.pid = 4242;
  tag.time = 1700000000 + index;
  tag.index = index;
  tag.nbPhysEnvRunning = 99;
  return tag;
}

std::string CallFront(CORBA::Object_ptr front, const DvkFrontOp& op, KvoProcessIdl_ptr replyObject,
                      CORBA::ULong forwardedValue, CORBA::UShort priority, const KvoMessageTag& tag,
                      const std::vector<CORBA::Any>& values) {
  CORBA::Request_var request = front->_request(op.operation);
  request->add_in_arg() <<= replyObject;
  request->add_in_arg() <<= forwardedValue;
  request->add_in_arg() <<= priority;
  request->add_in_arg() <<= tag;
  KvoTimeValIdl time;
  time.sec = tag.time;
  time.usec = 5;
  request->add_in_arg() <<= time;
  for (const CORBA::Any& v : values) request->add_in_arg() = v;
  request->set_return_type(CORBA::_tc_void);
  if (op.frontOneway)
    request->send_oneway();
  else
    request->invoke();
  CORBA::Exception* failed = request->env()->exception();
  return failed ? failed->_name() : "";
}

}  // namespace dvktest
