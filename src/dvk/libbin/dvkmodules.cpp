// The built-in module fronts, in registration order.
#include "dvkmodules.h"
#include "dvkascmanager_i.h"
#include "dvkascolswriter_i.h"
#include "dvkctlcmdclient_i.h"
#include "dvkctlcmdserver_i.h"
#include "dvkctlgrcclient_i.h"
#include "dvkctlgrcserver_i.h"
#include "dvkdacclient_i.h"
#include "dvkdaccontrol_i.h"
#include "dvkdacserver_i.h"
#include "dvkdbkinterbase_i.h"
#include "dvkdbkmarker_i.h"
#include "dvkdbmclient_i.h"
#include "dvkdbmconfig_i.h"
#include "dvkdbmpoller_i.h"
#include "dvkdbmreader_i.h"
#include "dvkdbmwriter_i.h"
#include "dvkdpceqpserver_i.h"
#include "dvkdss_i.h"
#include "dvkfts_i.h"
#include "dvkftsclient_i.h"
#include "dvkhis_i.h"
#include "dvkhislt_i.h"
#include "dvkhisltnotifier_i.h"
#include "dvkkvoalm_i.h"
#include "dvklst_i.h"
#include "dvkols_i.h"
#include "dvkolsclientmgr_i.h"
#include "dvkolsmanager_i.h"
#include "dvkopm_i.h"
#include "dvkopmreload_i.h"
#include "dvkrplrecordserver_i.h"
#include "dvksec_i.h"
#include "dvktclserver_i.h"
#include "dvktimeclient_i.h"
#include "dvktsc_i.h"

// The registration table, in call order. A module whose front is served is
// written FRONT(M) and passes its servant's own hook and create function
// (Dorvek_<M>_i::bindHook, Dorvek_<M>_i::tryBind; include the servant's header
// above). A module whose front is not part of this build is written NO_FRONT(M):
// it gets its own empty hook and a create function that creates nothing, which
// the queue library skips.
#define DVK_MODULE_TABLE(FRONT, NO_FRONT) \
  FRONT(KvoAlm) \
  FRONT(AscManager) \
  FRONT(AscOlsWriter) \
  FRONT(DbmConfig) \
  FRONT(DbmPoller) \
  FRONT(DbmReader) \
  FRONT(DbmWriter) \
  FRONT(DbkMarker) \
  FRONT(DbkInterBase) \
  FRONT(DbmClient) \
  FRONT(His) \
  FRONT(HisLT) \
  FRONT(Ols) \
  FRONT(OlsClientMgr) \
  FRONT(OlsManager) \
  FRONT(Sec) \
  FRONT(TclServer) \
  FRONT(TimeClient) \
  FRONT(DacServer) \
  FRONT(DacClient) \
  FRONT(DacControl) \
  FRONT(CtlCmdServer) \
  FRONT(CtlCmdClient) \
  FRONT(CtlGrcServer) \
  FRONT(CtlGrcClient) \
  FRONT(Tsc) \
  FRONT(LstServer) \
  FRONT(DpcEqpServer) \
  FRONT(Opm) \
  FRONT(OpmReload) \
  FRONT(Dss) \
  FRONT(Fts) \
  FRONT(FtsClient) \
  FRONT(RplRecordServer) \
  FRONT(HisLTNotifier) \
  /* end of table */

#define DVK_SKIP(M)
#define DVK_DECLARE_NO_FRONT(M)                                     \
  namespace dvk_no_front {                                          \
  struct M {                                                        \
    static void bindHook() {}                                       \
    static KvoDvkModule* tryBind(const char*) { return nullptr; }   \
  };                                                                \
  }
DVK_MODULE_TABLE(DVK_SKIP, DVK_DECLARE_NO_FRONT)

namespace {

struct DvkModuleRow {
  const char* name;
  KvoDvkBindHook hook;
  KvoDvkCreateFunction create;
};

#define DVK_FRONT_ROW(M) {#M, &Dorvek_##M##_i::bindHook, &Dorvek_##M##_i::tryBind},
#define DVK_NO_FRONT_ROW(M) {#M, &dvk_no_front::M::bindHook, &dvk_no_front::M::tryBind},
const DvkModuleRow kModules[] = {DVK_MODULE_TABLE(DVK_FRONT_ROW, DVK_NO_FRONT_ROW)};

static_assert(sizeof(kModules) / sizeof(kModules[0]) == kDvkBuiltInModules, "one row per built-in module");

}  // namespace

void registerModules(DvkAddTryBindFunction addTryBind) {
  for (const DvkModuleRow& row : kModules) addTryBind(row.name, row.hook, row.create);
}
