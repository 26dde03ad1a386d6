// The online-list manager front: OlsManagerIdl's modify, queued.
#include "dvkolsmanager_i.h"

#include "DvkFrontStatus.h"
#include "OlsManagerIdl.hh"

const DvkFrontNames Dorvek_OlsManager_i::Names = {"OlsManager",       "Dorvek_OlsManager_i",
                                                  "OlsManagerIdl",    "dvkolsmanager_i",
                                                  &DvkNarrow<OlsManagerIdl>, &DvkNarrow<Dorvek_OlsManagerIdl>};

void Dorvek_OlsManager_i::modify(DVK_FRONT_ARGS, const char* listName, const char* definition) {
  DVK_FRONT_CALL("modify", DvkMessage::STATUS_RESULT).in(listName).in(definition).queue();
}
