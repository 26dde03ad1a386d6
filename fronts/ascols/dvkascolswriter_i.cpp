// The application-state list writer front: modifyAndNotify, queued and never answered.
#include "dvkascolswriter_i.h"

#include "DvkFrontStatus.h"
#include "AscOlsWriterIdl.hh"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(AscOlsWriter, "dvkascolswriter_i");

void Dorvek_AscOlsWriter_i::modifyAndNotify(DVK_FRONT_ARGS, const char* text) {
  DVK_FRONT_CALL("modifyAndNotify", NO_RESULT).in(text).queue();
}
