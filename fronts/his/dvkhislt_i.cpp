// The long-term historian front: every operation of HisLTIdl, queued. The
// request's own message tag is a value like any other: it goes through as the
// caller gave it; only the answer's copy of the front's tag is brought up to date.
#include "dvkhislt_i.h"

#include "DvkFrontStatus.h"
#include "HisLTIdl.hh"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(HisLT, "dvkhislt_i");

void Dorvek_HisLT_i::putDBVStructure(DVK_FRONT_ARGS, HisLTClientIdl_ptr client, const char* dbvId,
                                     CORBA::ULongLong dbvTime, const CORBA::LongSeq& classIds,
                                     const CORBA::LongSeq& attributeIds, const CORBA::LongSeq& types,
                                     const char* structureFile, const char* host, const char* user,
                                     const KvoMessageTag& requestTag) {
  DVK_FRONT_CALL("putDBVStructure", STATUS)
      .in(client).in(dbvId).in(dbvTime).in(classIds).in(attributeIds).in(types).in(structureFile).in(host)
      .in(user).in(requestTag).out<CORBA::UShort>().queue();
}

// The target takes two more values after its out value.
void Dorvek_HisLT_i::putHistFiles(DVK_FRONT_ARGS, HisLTClientIdl_ptr client, const char* dbvId,
                                  const char* directory, const char* host, const KvoMessageTag& requestTag,
                                  const char* user, CORBA::Short mode) {
  DVK_FRONT_CALL("putHistFiles", STATUS)
      .in(client).in(dbvId).in(directory).in(host).in(requestTag).out<CORBA::UShort>().in(user).in(mode).queue();
}

void Dorvek_HisLT_i::getDBVStructure(DVK_FRONT_ARGS, HisLTClientIdl_ptr client, const char* dbvId,
                                     const char* directory, const char* host, const char* user,
                                     const KvoMessageTag& requestTag) {
  DVK_FRONT_CALL("getDBVStructure", STATUS)
      .in(client).in(dbvId).in(directory).in(host).in(user).in(requestTag).out<CORBA::UShort>().queue();
}

void Dorvek_HisLT_i::getHistFiles(DVK_FRONT_ARGS, HisLTClientIdl_ptr client, const CORBA::StringSeq& files,
                                  const char* directory, const char* host, const char* user,
                                  const KvoMessageTag& requestTag) {
  DVK_FRONT_CALL("getHistFiles", STATUS)
      .in(client).in(files).in(directory).in(host).in(user).in(requestTag).out<CORBA::UShort>().queue();
}

void Dorvek_HisLT_i::getAllDBVInfos(DVK_FRONT_ARGS) {
  DVK_FRONT_CALL("getAllDBVInfos", STATUS).out<CORBA::UShort>().out<HisLTDBVInfoIdlList>().queue();
}

void Dorvek_HisLT_i::getDBVInfos(DVK_FRONT_ARGS, CORBA::ULongLong startTime, CORBA::ULongLong endTime) {
  DVK_FRONT_CALL("getDBVInfos", STATUS)
      .in(startTime).in(endTime).out<CORBA::UShort>().out<HisLTDBVInfoIdlList>().queue();
}
