// The time client front: the wake-ups are oneway on the front, queued and never answered.
#include "dvktimeclient_i.h"

#include "DvkFrontStatus.h"
#include "TimeClientIdl.hh"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(TimeClient, "dvktimeclient_i");

void Dorvek_TimeClient_i::syncWakeUpSync(DVK_FRONT_ARGS, const KvoTimeValIdl& wakeUpTime) {
  DVK_FRONT_CALL("syncWakeUpSync", NO_RESULT).in(wakeUpTime).queue();
}

void Dorvek_TimeClient_i::syncWakeUp(DVK_FRONT_ARGS, const KvoTimeValIdl& wakeUpTime) {
  DVK_FRONT_CALL("syncWakeUp", SYNC_WAKEUP).in(wakeUpTime).queue();
}
