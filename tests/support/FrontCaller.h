#pragma once
// A client of the fronts, for the tests: the tag a caller sends, and a call of
// a front operation through the ORB with the five common arguments first.
#include <omniORB4/CORBA.h>

#include <string>
#include <vector>

#include "FrontOpTable.h"
#include "KvoMessageTag.hh"
#include "KvoProcessIdl.hh"

namespace dvktest {

// A caller's tag, set apart by its index (its time too: 1700000000 + index).
KvoMessageTag CallerTag(CORBA::ULong index);

// Calls the operation on the front object as a client does: the reply object,
// the forwarded value, the priority, the tag, the time (the tag's time, 5 us),
// then the front's own values; a oneway operation is sent oneway. The name of
// the exception the call raised; empty when none.
std::string CallFront(CORBA::Object_ptr front, const DvkFrontOp& op, KvoProcessIdl_ptr replyObject,
                      CORBA::ULong forwardedValue, CORBA::UShort priority, const KvoMessageTag& tag,
                      const std::vector<CORBA::Any>& values);

}  // namespace dvktest
