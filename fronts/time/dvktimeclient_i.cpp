// The time client front: the wake-ups are oneway on the front, queued and never answered.
#include "dvktimeclient_i.h"

#include "DvkFrontStatus.h"
#include "TimeClientIdl.hh"

namespace {
const DvkMessage::SendingType NO_RESULT = DvkMessage::NO_RESULT;
const DvkMessage::SendingType SYNC_WAKEUP = DvkMessage::SYNC_WAKEUP;
}

const DvkFrontNames Dorvek_TimeClient_i::Names = {"TimeClient", "Dorvek_TimeClient_i", "TimeClientIdl",
                                                  "dvktimeclient_i", &DvkNarrow<TimeClientIdl>,
                                                  &DvkNarrow<Dorvek_TimeClientIdl>};

void Dorvek_TimeClient_i::syncWakeUpSync(DVK_FRONT_ARGS, const KvoTimeValIdl& wakeUpTime) {
  DVK_FRONT_CALL("syncWakeUpSync", NO_RESULT).in(wakeUpTime).queue();
}

void Dorvek_TimeClient_i::syncWakeUp(DVK_FRONT_ARGS, const KvoTimeValIdl& wakeUpTime) {
  DVK_FRONT_CALL("syncWakeUp", SYNC_WAKEUP).in(wakeUpTime).queue();
}
