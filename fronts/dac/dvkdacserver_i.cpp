// The value-exchange server front: every operation of DacServerIdl, queued and
// answered.
#include "dvkdacserver_i.h"

#include "DacServerIdl.hh"
#include "DvkFrontStatus.h"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(DacServer, "dvkdacserver_i");

// The subscription id is inout: the server's value comes back in the answer.
void Dorvek_DacServer_i::subscribeEIV(DVK_FRONT_ARGS, DacClientIdl_ptr client, const char* clientName,
                                      const CORBA::StringSeq& eivNames, CORBA::Long subscriptionId) {
  DVK_FRONT_CALL("subscribeEIV", STATUS)
      .in(client).in(clientName).in(eivNames).inout(subscriptionId).out<const char*>().queue();
}

void Dorvek_DacServer_i::unsubscribeEIV(DVK_FRONT_ARGS, CORBA::Long subscriptionId) {
  DVK_FRONT_CALL("unsubscribeEIV", STATUS).in(subscriptionId).queue();
}

void Dorvek_DacServer_i::sendEOV(DVK_FRONT_ARGS, CORBA::Long eovNumber, const char* eovText) {
  DVK_FRONT_CALL("sendEOV", STATUS).in(eovNumber).in(eovText).out<StatusIdlList>().queue();
}

void Dorvek_DacServer_i::getSubscriber(DVK_FRONT_ARGS) {
  DVK_FRONT_CALL("getSubscriber", STATUS).out<CORBA::StringSeq>().queue();
}

void Dorvek_DacServer_i::getEiv(DVK_FRONT_ARGS, const CORBA::StringSeq& eivNames) {
  DVK_FRONT_CALL("getEiv", STATUS).in(eivNames).out<const char*>().queue();
}
