// The replay record server front: every operation of RplRecordServerIdl, queued.
#include "dvkrplrecordserver_i.h"

#include "DvkFrontStatus.h"
#include "RplRecordServerIdl.hh"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(RplRecordServer, "dvkrplrecordserver_i");

// The target answers nothing: no answer, whatever the reply object.
void Dorvek_RplRecordServer_i::activate(DVK_FRONT_ARGS, CORBA::Long activated) {
  DVK_FRONT_CALL("activate", NO_RESULT).in(activated).queue();
}

void Dorvek_RplRecordServer_i::doSnapshot(DVK_FRONT_ARGS) {
  DVK_FRONT_CALL("doSnapshot", STATUS).queue();
}

// The placeholder is value-initialised, activated included: an answer that
// goes out before the server replaced it (a failed call) carries no stray value.
void Dorvek_RplRecordServer_i::getInfos(DVK_FRONT_ARGS) {
  DVK_FRONT_CALL("getInfos", STATUS).out<RplRecordServerInfoStructIdl>().queue();
}
