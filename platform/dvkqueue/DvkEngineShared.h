#pragma once
// What the parts of the queue engine share: message texts, how a failure is
// read, traces kept for later, the ORB and its thread records.
#include "DvkEngine.h"

#include <omniORB4/omniORB.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DvkModules.h"
#include "Velmorin.h"
#include "VelmoORB.h"

namespace dvkq {

inline std::string exceptionText(const CORBA::Exception& e) {
  if (VelmoORB::inst) return VelmoORB::inst->exceptionToString(e);
  return e._name();
}

inline std::string describe(const DvkMessage& m) {
  std::ostringstream text;
  const KvoMessageTag& tag = m.tag();
  auto s = [](const char* v) { return v ? v : ""; };
  text << m.moduleName() << "." << m.operationName() << " tag=" << s(tag.environment.in()) << "/"
       << s(tag.name.in()) << "/" << tag.pid << "/" << tag.time << "/" << tag.index;
  return text.str();
}

inline std::string describe(const Entry& e) {
  return describe(*e.msg) + " priority=" + std::to_string(static_cast<unsigned>(e.priority));
}

// Messages a dump lists by text in each list: it runs under the engine's
// locks, which front calls wait for, and a backlog may hold a great many.
const size_t kDumpTexts = 1000;

// The texts of a dump's list, at most kDumpTexts of them, then how many more.
inline void dumpContents(DvkListLength& out, const std::vector<std::string>& texts, size_t count) {
  const size_t shown = std::min(texts.size(), kDumpTexts);
  const bool more = count > shown;
  out.contents.length(static_cast<CORBA::ULong>(shown + (more ? 1 : 0)));
  for (size_t k = 0; k < shown; ++k) out.contents[static_cast<CORBA::ULong>(k)] = texts[k].c_str();
  if (more) out.contents[static_cast<CORBA::ULong>(shown)] = ("... " + std::to_string(count - shown) + " more").c_str();
}

// A connection failure with completion NO did not reach its server: the call
// did not run (a call that timed out while it waited for a connection raises
// TIMEOUT, completed NO). Only a call that was out when its connection broke
// or timed out (completion MAYBE or YES) may have run. The refusals below are
// another matter: server code raises them with completion NO after it acted.

// The server cannot be reached now: the call did not run and may be retried.
inline bool isUnreachable(const CORBA::SystemException& e) {
  if (e.completed() != CORBA::COMPLETED_NO) return false;
  return CORBA::TRANSIENT::_downcast(&e) || CORBA::TIMEOUT::_downcast(&e) || CORBA::COMM_FAILURE::_downcast(&e) ||
         CORBA::OBJECT_NOT_EXIST::_downcast(&e);
}

// Of those, the ones that say "not now": TRANSIENT is the server's (or its
// ORB's) "try again later"; TIMEOUT, completed NO, a call that found no
// connection free in time.
inline bool saysLater(const CORBA::SystemException& e) {
  return e.completed() == CORBA::COMPLETED_NO && (CORBA::TRANSIENT::_downcast(&e) || CORBA::TIMEOUT::_downcast(&e));
}

// The call itself is what its server's code, or an ORB, refused: too big,
// malformed, or a value the server could not take, possibly after it acted.
// It is never sent again.
inline bool refusedForItself(const CORBA::SystemException& e) {
  return e.completed() == CORBA::COMPLETED_NO &&
         (CORBA::MARSHAL::_downcast(&e) || CORBA::IMP_LIMIT::_downcast(&e) || CORBA::NO_MEMORY::_downcast(&e) ||
          CORBA::BAD_PARAM::_downcast(&e));
}

// The connection broke or timed out while the call was out: it may have run.
inline bool mayHaveRun(const CORBA::SystemException& e) {
  if (e.completed() == CORBA::COMPLETED_NO) return false;
  return CORBA::TIMEOUT::_downcast(&e) || CORBA::TRANSIENT::_downcast(&e) || CORBA::COMM_FAILURE::_downcast(&e);
}

// The call's connection broke once it was out: its server's process may be
// gone, and the connections it left idle with it.
inline bool brokenConnection(const CORBA::SystemException& e) {
  return e.completed() != CORBA::COMPLETED_NO && (CORBA::COMM_FAILURE::_downcast(&e) || CORBA::TRANSIENT::_downcast(&e));
}

// The caller's reply object did not take the answer in time, or its
// connection broke: it may be hung or gone.
inline bool callerLost(const CORBA::SystemException& e) {
  return mayHaveRun(e) || isUnreachable(e);
}

// A trace entry kept for later: the text is made only when the level is on.
#define DVK_TRACE_LATER(level, expr)                   \
  do {                                                 \
    if (Velmorin::IsModuleEnable(9, (level))) {        \
      std::ostringstream text_;                        \
      text_ << expr;                                   \
      traceLocked((level), text_.str());               \
    }                                                  \
  } while (0)

inline void writeTraces(const std::vector<std::pair<unsigned short, std::string>>& traces) {
  for (const auto& t : traces) DVK_TRACE(t.first, kTraceFile, t.second);
}

inline CORBA::ORB_ptr orb() { return VelmoORB::inst ? VelmoORB::inst->orb() : CORBA::ORB::_nil(); }

// Library threads call into the ORB: give them the ORB's own thread record.
struct OrbThread {
  OrbThread() { omni_thread::create_dummy(); }
  ~OrbThread() { omni_thread::release_dummy(); }
};

// Writes what this thread traced while it held the engine's locks.
inline void writeThreadTraces() { writeTraces(TraceLog::take()); }

// Writes, once the engine's locks are released, what was traced while they were held.
struct TraceFlush {
  TraceFlush() = default;
  TraceFlush(const TraceFlush&) = delete;
  TraceFlush& operator=(const TraceFlush&) = delete;
  ~TraceFlush() { writeThreadTraces(); }
};

}  // namespace dvkq
