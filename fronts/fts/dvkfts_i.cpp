// The file transfer front: every operation of FtsIdl, queued. Paths and
// names pass through as the caller gave them: nothing here reads or traces
// them.
#include "dvkfts_i.h"

#include "DvkFrontStatus.h"
#include "FtsIdl.hh"

// What each parameter list queues: the target's arguments in the target's
// order, over the names of its DVK_FTS_<list> parameters. IDL char and
// boolean say their type (CORBA::Char and CORBA::Boolean are the C++ types of
// octet and bool too).
#define DVK_FTS_QUEUE_TRANSFER(call)                                                                  \
  call.in(client).in(CORBA::Any::from_boolean(withNotification)).in(place).in(source).in(destination) \
      .in(CORBA::Any::from_char(mode)).in(CORBA::Any::from_boolean(overwrite)).in(clientArg).in(user).queue()
#define DVK_FTS_QUEUE_LISTING(call)                                                      \
  call.in(client).in(CORBA::Any::from_boolean(withNotification)).in(place).in(directory) \
      .in(CORBA::Any::from_char(mode)).in(clientArg).in(filter).in(user).queue()
#define DVK_FTS_QUEUE_SYNCHRO(call)                                         \
  call.in(place).in(source).in(destination).in(CORBA::Any::from_char(mode)) \
      .in(CORBA::Any::from_boolean(overwrite)).in(user).queue()
#define DVK_FTS_QUEUE_RENAME(call) \
  call.in(place).in(oldName).in(newName).in(CORBA::Any::from_char(mode)).in(user).queue()
#define DVK_FTS_QUEUE_PATH(call) call.in(place).in(path).in(CORBA::Any::from_char(mode)).in(user).queue()
#define DVK_FTS_QUEUE_SYNCHRO_LISTING(call) \
  call.in(place).in(directory).in(CORBA::Any::from_char(mode)).in(filter).in(user).queue()

// One operation: its name and its parameter list. Every target operation
// returns a status, so every one is answered.
#define DVK_FTS_OPERATION(operation, list)                                       \
  void Dorvek_Fts_i::operation(DVK_FRONT_ARGS, DVK_FTS_##list) {                 \
    DVK_FTS_QUEUE_##list(DVK_FRONT_CALL(#operation, STATUS)); \
  }

using namespace dvk_front_sending;

DVK_FRONT_NAMES(Fts, "dvkfts_i");

// In the interface's order.
DVK_FTS_OPERATION(renameFileOnHostSynchro, RENAME)
DVK_FTS_OPERATION(renameFileOnEnvSynchro, RENAME)
DVK_FTS_OPERATION(putFileInHost, TRANSFER)
DVK_FTS_OPERATION(putFileInHostSynchro, SYNCHRO)
DVK_FTS_OPERATION(putDirInHost, TRANSFER)
DVK_FTS_OPERATION(putDirInHostSynchro, SYNCHRO)
DVK_FTS_OPERATION(mkDirInHost, PATH)
DVK_FTS_OPERATION(deleteFileInHost, PATH)
DVK_FTS_OPERATION(rmDirInHost, PATH)
DVK_FTS_OPERATION(listDirInHost, LISTING)
DVK_FTS_OPERATION(listDirInHostSynchro, SYNCHRO_LISTING)
DVK_FTS_OPERATION(getFilesFromHostSynchro, SYNCHRO)
DVK_FTS_OPERATION(getFileFromHost, TRANSFER)
DVK_FTS_OPERATION(getDirFromHost, TRANSFER)
DVK_FTS_OPERATION(getDirFromHostSynchro, SYNCHRO)
DVK_FTS_OPERATION(putFileInEnv, TRANSFER)
DVK_FTS_OPERATION(putFileInEnvSynchro, SYNCHRO)
DVK_FTS_OPERATION(putDirInEnv, TRANSFER)
DVK_FTS_OPERATION(putDirInEnvSynchro, SYNCHRO)
DVK_FTS_OPERATION(getFileFromEnv, TRANSFER)
DVK_FTS_OPERATION(getFileFromOnLine, TRANSFER)
DVK_FTS_OPERATION(getFilesFromEnvSynchro, SYNCHRO)
DVK_FTS_OPERATION(getDirFromEnv, TRANSFER)
DVK_FTS_OPERATION(getDirFromEnvSynchro, SYNCHRO)
DVK_FTS_OPERATION(mkDirInEnv, PATH)
DVK_FTS_OPERATION(deleteFileInEnv, PATH)
DVK_FTS_OPERATION(rmDirInEnv, PATH)
DVK_FTS_OPERATION(listDirInEnv, LISTING)
DVK_FTS_OPERATION(listDirInOnLine, LISTING)
DVK_FTS_OPERATION(listDirInEnvSynchro, SYNCHRO_LISTING)
DVK_FTS_OPERATION(getFilesFromOnLineSynchro, SYNCHRO)
DVK_FTS_OPERATION(getDirFromOnLineSynchro, SYNCHRO)
DVK_FTS_OPERATION(listDirInOnLineSynchro, SYNCHRO_LISTING)
