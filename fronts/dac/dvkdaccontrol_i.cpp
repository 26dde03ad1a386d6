// The value-exchange control front: its one operation, queued without answer.
#include "dvkdaccontrol_i.h"

#include "DacControlIdl.hh"
#include "DvkFrontStatus.h"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(DacControl, "dvkdaccontrol_i");

void Dorvek_DacControl_i::receiveEiv(DVK_FRONT_ARGS, CORBA::Long eivNumber, CORBA::Long eivValue,
                                     const char* eivText) {
  DVK_FRONT_CALL("receiveEiv", NO_RESULT).in(eivNumber).in(eivValue).in(eivText).queue();
}
