#pragma once
// Child processes of the benchmark: the test fixtures' ChildProcess, started
// from the main thread, plus what the benchmark adds to it: a list of the
// running ones that the stop guard ends by process id when the run is
// interrupted, and their output kept in the run's work directory.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include "Process.h"

namespace dvkbench {

using dvktest::Env;

// What ends a run: its reason is printed as "<program>: FAILED: <reason>".
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "<program>: <text>" on standard error at once, the program as NoteProgramName names it.
void Progress(const std::string& text);

// True when something accepts connections on 127.0.0.1:port.
bool LoopbackPortAccepts(int port);
// True once the file holds text; false at the deadline.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline);
// Resident memory of a process in bytes (VmRSS of /proc/<pid>/status); -1 when unreadable.
long long ResidentBytes(pid_t pid);
// Threads of a process (Threads: of /proc/<pid>/status); -1 when unreadable.
int ThreadCount(pid_t pid);
// The path of this program, and its directory (where dorvek and the stand-ins are built).
std::string SelfPath();
std::string SelfDirectory();
// A setting VAR=VALUE for a child's environment (VAR= removes VAR from it);
// false when it is not of that form.
bool AddSetting(const char* setting, Env& env);
// Runs the body; a std::runtime_error or CORBA exception it raises is printed
// as "<program>: FAILED: ..." on standard error. True when it ended normally.
bool RunReportingFailure(const std::function<void()>& body);
// "<program>: outputs and traces of the run are in <dir>" on standard error.
void ReportWorkDir(const std::string& dir);

// The environment of a process of the run: the private naming service on
// 127.0.0.1:port, and loopback only.
Env LoopbackEnv(int port);

// The object <environment>/<server>/<name> of the naming service (this process's ORB).
CORBA::Object_ptr ResolveObject(const std::string& server, const std::string& name);
// The same, narrowed to T; throws Failure with `notFound` (by default "<server>/<name>
// is not the expected interface") when it is not a T.
template <class T>
typename T::_ptr_type Resolve(const std::string& server, const std::string& name, const std::string& notFound = "") {
  CORBA::Object_var obj = ResolveObject(server, name);
  typename T::_ptr_type ref = T::_narrow(obj.in());
  if (CORBA::is_nil(ref))
    throw Failure(notFound.empty() ? server + "/" + name + " is not the expected interface" : notFound);
  return ref;
}

class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts program as dvktest::ChildProcess does; once stopped, its standard
  // output and error are copied to <dir>/<name>.out and .err.
  // Call from the main thread only: the child ends with the thread that started it.
  bool start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
             const Env& env, const std::string& dir);
  pid_t pid() const { return process_.pid(); }
  bool running();
  // Sends a signal to it while it runs (SIGSTOP, SIGCONT: a hung party).
  void signal(int number);
  // SIGTERM (after SIGCONT, for a stopped child), then SIGKILL when it has not
  // ended after grace; keeps its output.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  const std::string& stdoutPath() const { return process_.stdoutPath(); }
  // The last lines of its standard error, for a failure report.
  std::string errorTail() const;

 private:
  dvktest::ChildProcess process_;
  std::string name_, dir_;
  bool started_ = false;  // its output is still to be kept
  bool listed_ = false;   // the stop guard still knows its process id
};

// Starts a child and waits until readyText shows in readyFile (its standard
// output when empty); throws std::runtime_error with its errors when it ends
// or the minute is over first.
void StartAndWait(Child& child, const std::string& name, const std::string& program,
                  const std::vector<std::string>& args, const Env& env, const std::string& dir,
                  const std::string& readyFile, const std::string& readyText);
// Starts omniNames on a free loopback port with its data under dir; returns
// the port; throws std::runtime_error when it does not come up.
int StartNamingService(Child& names, const std::string& dir);

// The name that the run's messages begin with (default "dvkbench").
void NoteProgramName(const char* name);
// Ends every child still running (by its process id) and then this process,
// from any thread: used on SIGINT/SIGTERM and when the run outlives its time.
// The work directory, once noted, is named so that its outputs can be read.
[[noreturn]] void EmergencyExit(const char* why, int code);
void NoteWorkDir(const std::string& dir);

// Blocks SIGINT, SIGTERM and SIGHUP in every thread and starts the thread that
// takes them; it also ends the run after maxRun. Call before any other thread starts.
void InstallStopGuard(std::chrono::seconds maxRun);

}  // namespace dvkbench
