#pragma once
// Child processes of the benchmark: started with fork/exec from the main
// thread (each dies with the benchmark, even when the benchmark crashes),
// output in files of the work directory, stopped by process id only.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace dvkbench {

using Env = std::vector<std::pair<std::string, std::string>>;

// True when something accepts connections on 127.0.0.1:port.
bool LoopbackPortAccepts(int port);
// True once the file holds text; false at the deadline.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline);
// Resident memory of a process in bytes (VmRSS of /proc/<pid>/status); -1 when unreadable.
long long ResidentBytes(pid_t pid);

class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs program with args; env entries are added to this process's
  // environment (an empty value removes the variable). Standard output and
  // error go to <dir>/<name>.out and .err.
  // Call from the main thread only.
  bool start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
             const Env& env, const std::string& dir);
  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL when it is still there after grace.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  const std::string& name() const { return name_; }
  std::string stdoutPath() const { return out_; }
  std::string stderrPath() const { return err_; }
  // The last lines of its standard error, for a failure report.
  std::string errorTail() const;

 private:
  bool reap(bool block);

  std::string name_, out_, err_;
  pid_t pid_ = -1;
  bool done_ = true;
};

// Ends every child still running (by its process id) and then this process,
// from any thread: used on SIGINT/SIGTERM and when the run outlives its time.
// The work directory, once noted, is named so that its outputs can be read.
[[noreturn]] void EmergencyExit(const char* why, int code);
void NoteWorkDir(const std::string& dir);

// Blocks SIGINT, SIGTERM and SIGHUP in every thread and starts the thread that
// takes them; it also ends the run after maxRun. Call before any other thread starts.
void InstallStopGuard(std::chrono::seconds maxRun);

}  // namespace dvkbench
