// One queued front call: it owns what the front built for it.
#include "DvkMessage.h"

namespace {
// Fronts may pass a null pointer where the ORB wants its nil pseudo-object.
CORBA::NVList_ptr orNil(CORBA::NVList_ptr p) { return p ? p : CORBA::NVList::_nil(); }
CORBA::NamedValue_ptr orNil(CORBA::NamedValue_ptr p) { return p ? p : CORBA::NamedValue::_nil(); }
CORBA::Request_ptr orNil(CORBA::Request_ptr p) { return p ? p : CORBA::Request::_nil(); }
}  // namespace

DvkMessage::DvkMessage(const char* moduleName, const char* operationName, SendingType sendingType,
                       const KvoMessageTag& tag, DvkReplyCallback callback, CORBA::NVList_ptr requestArgs,
                       CORBA::NamedValue_ptr requestResult, CORBA::NVList_ptr standbyArgs,
                       CORBA::NamedValue_ptr standbyResult, CORBA::Request_ptr replyRequest,
                       CORBA::ULong forwardedValue, KvoDvkModule* servant)
    : module_(moduleName ? moduleName : ""),
      operation_(operationName ? operationName : ""),
      type_(sendingType),
      tag_(tag),
      callback_(callback),
      requestArgs_(orNil(requestArgs)),
      requestResult_(orNil(requestResult)),
      standbyArgs_(orNil(standbyArgs)),
      standbyResult_(orNil(standbyResult)),
      replyRequest_(orNil(replyRequest)),
      forwardedValue_(forwardedValue),
      servant_(servant) {}

// The _var members release the lists, values and requests.
DvkMessage::~DvkMessage() = default;

CORBA::Object_ptr DvkMessage::caller() const {
  if (!CORBA::is_nil(caller_.in())) return caller_.in();
  return CORBA::is_nil(replyRequest_.in()) ? CORBA::Object::_nil() : replyRequest_->target();
}
