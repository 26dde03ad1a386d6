// The long-term historian notifier front: both notifications of
// HisLTNotifierIdl, queued. Their target answers nothing, so no answer is
// built and the reply object goes only into the standby copy.
#include "dvkhisltnotifier_i.h"

#include "DvkFrontStatus.h"
#include "HisLTNotifierIdl.hh"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(HisLTNotifier, "dvkhisltnotifier_i");

void Dorvek_HisLTNotifier_i::notifyPutDBVStructure(DVK_FRONT_ARGS, CORBA::UShort requestId,
                                                   const KvoStatusIdl& status) {
  DVK_FRONT_CALL("notifyPutDBVStructure", NO_RESULT).in(requestId).in(status).queue();
}

void Dorvek_HisLTNotifier_i::notifyPutHistFiles(DVK_FRONT_ARGS, CORBA::UShort requestId,
                                                const KvoStatusIdl& status) {
  DVK_FRONT_CALL("notifyPutHistFiles", NO_RESULT).in(requestId).in(status).queue();
}
