// The application-state list writer front: modifyAndNotify, queued and never answered.
#include "dvkascolswriter_i.h"

#include "DvkFrontStatus.h"
#include "AscOlsWriterIdl.hh"

namespace {
const DvkMessage::SendingType NO_RESULT = DvkMessage::NO_RESULT;
}

const DvkFrontNames Dorvek_AscOlsWriter_i::Names = {"AscOlsWriter", "Dorvek_AscOlsWriter_i", "AscOlsWriterIdl",
                                                    "dvkascolswriter_i", &DvkNarrow<AscOlsWriterIdl>,
                                                    &DvkNarrow<Dorvek_AscOlsWriterIdl>};

void Dorvek_AscOlsWriter_i::modifyAndNotify(DVK_FRONT_ARGS, const char* text) {
  DVK_FRONT_CALL("modifyAndNotify", NO_RESULT).in(text).queue();
}
