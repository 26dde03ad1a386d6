// The alarm front: every operation of KvoAlmIdl, queued and answered.
#include "dvkkvoalm_i.h"

#include "DvkFrontStatus.h"
#include "KvoAlmIdl.hh"

using namespace dvk_front_sending;

DVK_FRONT_NAMES(KvoAlm, "dvkkvoalm_i");

// Every method here follows one pattern: DVK_FRONT_CALL with the operation's name as text and
// STATUS, then one in(), out<T>() or inout() per argument in the chain's order, and queue() last.
// The method returns once the call is queued, with nothing to give back to its caller.
void Dorvek_KvoAlm_i::acknowledgeAlarm(DVK_FRONT_ARGS, const LongList& alarmIds, const char* user,
                                       CORBA::Long userId) {
  DVK_FRONT_CALL("acknowledgeAlarm", STATUS).in(alarmIds).in(user).in(userId).queue();
}

// shelveAlarm and unshelveAlarm take the same three inputs as acknowledgeAlarm (ids, user,
// userId), in the same order.
void Dorvek_KvoAlm_i::shelveAlarm(DVK_FRONT_ARGS, const LongList& alarmIds, const char* user,
                                  CORBA::Long userId) {
  DVK_FRONT_CALL("shelveAlarm", STATUS).in(alarmIds).in(user).in(userId).queue();
}

void Dorvek_KvoAlm_i::unshelveAlarm(DVK_FRONT_ARGS, const LongList& alarmIds, const char* user,
                                    CORBA::Long userId) {
  DVK_FRONT_CALL("unshelveAlarm", STATUS).in(alarmIds).in(user).in(userId).queue();
}

void Dorvek_KvoAlm_i::notifyWithNoAlarmId(DVK_FRONT_ARGS, CORBA::Short alarmClass, CORBA::Short severity,
                                          const char* equipment, const char* variable, const char* message,
                                          CORBA::Long state, CORBA::Long value, CORBA::Long category,
                                          const char* zone, CORBA::Long alarmPriority, const char* text1,
                                          const char* text2, const char* text3, const char* text4,
                                          CORBA::ULongLong autoId, CORBA::Long origin, const char* source) {
  // The out<CORBA::LongLong>() slot comes first in the chain, ahead of every input, and carries
  // only its type, no value. The seventeen inputs follow in the order of the method's parameters,
  // from alarmClass to source.
  DVK_FRONT_CALL("notifyWithNoAlarmId", STATUS)
      .out<CORBA::LongLong>().in(alarmClass).in(severity).in(equipment).in(variable).in(message).in(state)
      .in(value).in(category).in(zone).in(alarmPriority).in(text1).in(text2).in(text3).in(text4).in(autoId)
      .in(origin).in(source).queue();
}

void Dorvek_KvoAlm_i::notifyWithNoAlarmIdExt(DVK_FRONT_ARGS, CORBA::Short alarmClass, CORBA::Short severity,
                                             const char* equipment, const char* variable, const char* message,
                                             const KvoTimeValIdl& equipmentDate,
                                             const KvoTimeValIdl& acquisitionDate, CORBA::Long state,
                                             CORBA::Long value, CORBA::Long category, const char* zone,
                                             CORBA::Long alarmPriority, const char* text1, const char* text2,
                                             const char* text3, const char* text4, CORBA::ULongLong autoId,
                                             CORBA::Long origin, const char* source) {
  // This is the same chain as notifyWithNoAlarmId, with the two KvoTimeValIdl dates inserted after
  // message, where they sit among the parameters.
  DVK_FRONT_CALL("notifyWithNoAlarmIdExt", STATUS)
      .out<CORBA::LongLong>().in(alarmClass).in(severity).in(equipment).in(variable).in(message)
      .in(equipmentDate).in(acquisitionDate).in(state).in(value).in(category).in(zone).in(alarmPriority)
      .in(text1).in(text2).in(text3).in(text4).in(autoId).in(origin).in(source).queue();
}

void Dorvek_KvoAlm_i::newValues(DVK_FRONT_ARGS, const NewValueDataList& values, const char* source) {
  // Here the two out slots come after both inputs: PlinAinList, then StringList.
  DVK_FRONT_CALL("newValues", STATUS).in(values).in(source).out<PlinAinList>().out<StringList>().queue();
}

void Dorvek_KvoAlm_i::updateExtAlm(DVK_FRONT_ARGS, CORBA::LongLong externalId, const char* equipment,
                                   const char* variable, const char* message,
                                   const KvoTimeValIdl& equipmentDate, const KvoTimeValIdl& acquisitionDate,
                                   CORBA::Long state, CORBA::Long value, CORBA::Long category,
                                   const char* zone, const char* text1, const char* text2, const char* text3,
                                   const char* source, CORBA::LongLong first, CORBA::LongLong last) {
  // externalId goes through inout(), the only inout in this file. It sits between the leading
  // LongLong out slot and equipment, and first and last close the chain.
  DVK_FRONT_CALL("updateExtAlm", STATUS)
      .out<CORBA::LongLong>().inout(externalId).in(equipment).in(variable).in(message).in(equipmentDate)
      .in(acquisitionDate).in(state).in(value).in(category).in(zone).in(text1).in(text2).in(text3).in(source)
      .in(first).in(last).queue();
}

void Dorvek_KvoAlm_i::hideAlarm(DVK_FRONT_ARGS, const LongList& alarmIds, const char* user) {
  // hideAlarm and showAlarm take the ids and the user but no userId, unlike acknowledgeAlarm.
  DVK_FRONT_CALL("hideAlarm", STATUS).in(alarmIds).in(user).queue();
}

void Dorvek_KvoAlm_i::showAlarm(DVK_FRONT_ARGS, const LongList& alarmIds, const char* user) {
  DVK_FRONT_CALL("showAlarm", STATUS).in(alarmIds).in(user).queue();
}

void Dorvek_KvoAlm_i::alarmIdExists(DVK_FRONT_ARGS, CORBA::Long alarmId, const char* source) {
  // The out slot sits between alarmId and source rather than at either end of the chain, so out
  // slots do not have one fixed place across operations.
  DVK_FRONT_CALL("alarmIdExists", STATUS).in(alarmId).out<CORBA::Long>().in(source).queue();
}

void Dorvek_KvoAlm_i::modifyUserFields(DVK_FRONT_ARGS, const char* alarm, const LongList& alarmIds,
                                       const LongList& fieldIds, const AlmUserFieldListIdl& fields) {
  DVK_FRONT_CALL("modifyUserFields", STATUS).in(alarm).in(alarmIds).in(fieldIds).in(fields).queue();
}

void Dorvek_KvoAlm_i::createUserAlarmDI(DVK_FRONT_ARGS, const char* alarm, const LongList& domain,
                                        const char* equipment, const char* variable, const char* message,
                                        CORBA::Long value) {
  // Six inputs and no out slot; the alarm name comes first and value last.
  DVK_FRONT_CALL("createUserAlarmDI", STATUS)
      .in(alarm).in(domain).in(equipment).in(variable).in(message).in(value).queue();
}

void Dorvek_KvoAlm_i::createUserAlarmAI(DVK_FRONT_ARGS, const char* alarm, const DoubleList& domain,
                                        const char* equipment, const char* variable, const char* message,
                                        CORBA::Long value) {
  // This is the same chain as createUserAlarmDI; only the domain's element type differs,
  // DoubleList instead of LongList.
  DVK_FRONT_CALL("createUserAlarmAI", STATUS)
      .in(alarm).in(domain).in(equipment).in(variable).in(message).in(value).queue();
}

void Dorvek_KvoAlm_i::createUserAlarmAutoIdDI(DVK_FRONT_ARGS, CORBA::ULongLong autoId, const LongList& domain,
                                              const char* equipment, const char* variable, const char* message,
                                              CORBA::Long value) {
  // The AutoId variants put the ULongLong autoId where the named variants put alarm; the rest of
  // the chain is the same.
  DVK_FRONT_CALL("createUserAlarmAutoIdDI", STATUS)
      .in(autoId).in(domain).in(equipment).in(variable).in(message).in(value).queue();
}

void Dorvek_KvoAlm_i::createUserAlarmAutoIdAI(DVK_FRONT_ARGS, CORBA::ULongLong autoId,
                                              const DoubleList& domain, const char* equipment,
                                              const char* variable, const char* message, CORBA::Long value) {
  DVK_FRONT_CALL("createUserAlarmAutoIdAI", STATUS)
      .in(autoId).in(domain).in(equipment).in(variable).in(message).in(value).queue();
}

void Dorvek_KvoAlm_i::deleteUserAlarm(DVK_FRONT_ARGS, const char* alarm, const char* user, CORBA::Long userId) {
  DVK_FRONT_CALL("deleteUserAlarm", STATUS).in(alarm).in(user).in(userId).queue();
}

void Dorvek_KvoAlm_i::deleteUserAlarmAutoId(DVK_FRONT_ARGS, CORBA::ULongLong autoId, const char* user,
                                            CORBA::Long userId) {
  // This mirrors deleteUserAlarm, with autoId in place of the alarm name.
  DVK_FRONT_CALL("deleteUserAlarmAutoId", STATUS).in(autoId).in(user).in(userId).queue();
}

void Dorvek_KvoAlm_i::setExtToNormal(DVK_FRONT_ARGS, const char* equipment, CORBA::Long state,
                                     const LongList& alarmIds, const StringList& names, const LongList& values,
                                     const char* user) {
  // The three lists, alarmIds, names and values, each go in whole as a single in argument, between
  // state and user.
  DVK_FRONT_CALL("setExtToNormal", STATUS)
      .in(equipment).in(state).in(alarmIds).in(names).in(values).in(user).queue();
}

void Dorvek_KvoAlm_i::setUserId(DVK_FRONT_ARGS, CORBA::Long userId, CORBA::Long console) {
  DVK_FRONT_CALL("setUserId", STATUS).in(userId).in(console).queue();
}

void Dorvek_KvoAlm_i::unsetUserId(DVK_FRONT_ARGS, CORBA::Long userId, CORBA::Long console, CORBA::Long reason) {
  // unsetUserId adds reason as a third input after the two that setUserId takes.
  DVK_FRONT_CALL("unsetUserId", STATUS).in(userId).in(console).in(reason).queue();
}

void Dorvek_KvoAlm_i::getUserVisibilityRank(DVK_FRONT_ARGS, CORBA::Long userId) {
  // One input, then an out Long slot.
  DVK_FRONT_CALL("getUserVisibilityRank", STATUS).in(userId).out<CORBA::Long>().queue();
}

void Dorvek_KvoAlm_i::removeAutoId(DVK_FRONT_ARGS, const ULongLongList& autoIds) {
  // The whole ULongLong list is passed as one input.
  DVK_FRONT_CALL("removeAutoId", STATUS).in(autoIds).queue();
}

void Dorvek_KvoAlm_i::getOptionR(DVK_FRONT_ARGS) {
  // The call has no inputs at all; it carries only STATUS and the out Long slot.
  DVK_FRONT_CALL("getOptionR", STATUS).out<CORBA::Long>().queue();
}

void Dorvek_KvoAlm_i::removeAlarm(DVK_FRONT_ARGS, const LongList& alarmIds) {
  // removeAlarm takes only the id list, with no user.
  DVK_FRONT_CALL("removeAlarm", STATUS).in(alarmIds).queue();
}
