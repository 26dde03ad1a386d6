#pragma once
// Platform facade: process initialisation, traces, time-outs, main loop.
#include <sys/time.h>
#include <functional>
#include <iosfwd>
#include <string>
#include "TefStatus.h"

class Velmorin {
 public:
  // Starts the ORB, its POAs and VelmoORB::inst. First word 1 on failure.
  static TefStatus Initialize(const char* environment, const char* serverName);
  static int IsInTrainingMode();              // KVO_TRAINING_MODE non-zero
  static TefStatus SetTrace(int moduleMask, int levelMask);
  static TefStatus SetModule(int module);     // adds one module to the mask
  static int IsModuleEnable(int module, int level);
  static const char* GetServerName();
  static const char* GetEnvironmentName();
  static timeval GetTime();
  static int GetNbPhysEnvRunning();           // KVO_NB_PHYS_ENV_RUNNING, default 1
  static const unsigned long INFINITE_TIMEOUT;
  static TefStatus SetORBTimeout(unsigned long milliseconds);
  static TefStatus UnSetORBTimeout();         // back to the time-out in force before
  static unsigned long GetORBTimeout();       // the client call time-out in force (ms)
  static unsigned long GetAppliedORBTimeout();  // what the ORB was last given (ms, 0: none)
  static TefStatus MainLoop(void (*callback)(void*), void* argument);
  static void Exit();                         // ends the main loop, from any thread
  // Withdraws the context of the server name when this process created it and
  // it is empty, then shuts the ORB down and destroys it.
  static TefStatus Finalize();

  // Where trace entries go: standard error by default, the file named by
  // KVO_TRACE_FILE when set, or a sink installed here (tests).
  using TraceSink = std::function<void(int module, int level, int line, const char* file, const std::string& text)>;
  static void SetTraceSink(TraceSink sink);
};

// printf-style trace function of one module.
typedef void (*KvoTraceFunction)(short level, short line, const char* file, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
KvoTraceFunction KvoGetTraceFunction(int module);

// Stream traces: begin, write to stream(), end; one whole entry per begin/end
// pair, whatever the other threads write meanwhile.
class StreamTrace {
 public:
  typedef void (*Hook)(std::ostream* stream, unsigned short level, unsigned short line, const char* file);
  static StreamTrace* inst;
  void begin(unsigned short level, unsigned short line, const char* file) { beginFn_(stream(), level, line, file); }
  std::ostream* stream();  // this thread's entry buffer
  void end(unsigned short level, unsigned short line, const char* file) { endFn_(stream(), level, line, file); }

  constexpr StreamTrace(Hook begin, Hook end) : beginFn_(begin), endFn_(end) {}

 private:
  Hook beginFn_;
  Hook endFn_;
};

// One stream-trace entry of module 9 when that level is enabled, naming this
// line of this file (DVK_TRACE) or a line of the file it names (DVK_TRACE_AT:
// code shared by several sources traces the line of the source it acts for).
#define DVK_TRACE(level, file, expr) DVK_TRACE_AT(level, __LINE__, file, expr)
#define DVK_TRACE_AT(level, line, file, expr)                                       \
  do {                                                                              \
    if (Velmorin::IsModuleEnable(9, (level))) {                                     \
      const unsigned short dvkTraceLine = static_cast<unsigned short>(line);        \
      StreamTrace::inst->begin((level), dvkTraceLine, (file));                      \
      *StreamTrace::inst->stream() << expr;                                         \
      StreamTrace::inst->end((level), dvkTraceLine, (file));                        \
    }                                                                               \
  } while (0)

// Command-line parser with POSIX option semantics over its own state.
class GetOpt {
 public:
  GetOpt(int argc, char** argv, const char* optstring);
  int operator()();        // next option character, '?' when rejected, -1 at the end
  const char* optarg = nullptr;
  int optind = 1;          // index of the next argument to scan
  int optopt = 0;          // the option character of the last '?' (or ':')

 private:
  int argc_;
  char** argv_;
  std::string spec_;
  int next_ = 0;  // position inside a group of options such as -Tm
};

// Object ids: "<implementation>[/<objectName>][@<server>]". Each returns a new
// string (free with CORBA::string_free) or null when the id has no such part.
char* GetImplementationFromObjectId(const char* objectId);
char* GetObjectNameFromObjectId(const char* objectId);
char* GetServerNameFromObjectId(const char* objectId);

extern const char* const KVO_DOWN;           // "down"
extern const char* const KVO_DORVEKISREADY;  // "dorvekIsReady"

std::ostream& operator<<(std::ostream& out, const timeval& t);
