// The front of the inter-base update server: every operation of DbkInterBaseIdl, queued.
#include "dvkdbkinterbase_i.h"

#include "DbkInterBaseIdl.hh"
#include "DvkFrontStatus.h"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(DbkInterBase, "dvkdbkinterbase_i");

void Dorvek_DbkInterBase_i::updateFromInterBase(DVK_FRONT_ARGS, const char* origin,
                                                const DbkAddressIdListIdl& addresses, const StringList& values,
                                                CORBA::Char kind) {
  DVK_FRONT_CALL("updateFromInterBase", NO_RESULT)
      .in(origin).in(addresses).in(values).in(CORBA::Any::from_char(kind)).queue();
}
