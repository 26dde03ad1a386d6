// The script front: eval is answered with the script's status and text, evalAsync is not.
#include "dvktclserver_i.h"

#include "DvkFrontStatus.h"
#include "TclServerIdl.hh"

namespace {
const DvkMessage::SendingType STATUS = DvkMessage::STATUS_RESULT;
const DvkMessage::SendingType NO_RESULT = DvkMessage::NO_RESULT;
}

const DvkFrontNames Dorvek_TclServer_i::Names = {"TclServer", "Dorvek_TclServer_i", "TclServerIdl",
                                                 "dvktclserver_i", &DvkNarrow<TclServerIdl>,
                                                 &DvkNarrow<Dorvek_TclServerIdl>};

void Dorvek_TclServer_i::eval(DVK_FRONT_ARGS, const char* script) {
  DVK_FRONT_CALL("eval", STATUS).in(script).out<const char*>().queue();
}

void Dorvek_TclServer_i::evalAsync(DVK_FRONT_ARGS, const char* script) {
  DVK_FRONT_CALL("evalAsync", NO_RESULT).in(script).queue();
}
