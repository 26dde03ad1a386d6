#pragma once
// Child processes for tests: started with arguments and extra environment,
// output captured to files, stopped by process id only.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace dvktest {

using Env = std::vector<std::pair<std::string, std::string>>;
// An Env value that removes the variable from the child's environment.
extern const char* const kUnset;

// A program built into the test build's bin directory (DVK_BIN_DIR).
std::string BinPath(const std::string& program);

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

// A loopback port held by this process for its life. Listening, it plays a
// server that accepts a connection and never replies; not listening, every
// connection to it is refused. Unlike a port found free and released, no
// other process (a test running beside) can take it meanwhile.
class HeldPort {
 public:
  explicit HeldPort(bool listening);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }  // -1 when it could not be held

 private:
  int fd_ = -1;
  int port_ = -1;
};

// Takes the connection, never answers.
struct SilentListener : HeldPort {
  SilentListener() : HeldPort(true) {}
};

// Refuses every connection.
struct ClosedPort : HeldPort {
  ClosedPort() : HeldPort(false) {}
};

// A fresh private directory under TMPDIR (or /tmp); removed by RemoveTree.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);

std::string ReadFile(const std::string& path);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // terminates the child (if still running) and removes the captured output
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program (a path) with args; env entries are added to (or replace
  // entries of) this process's environment. False when it cannot be started
  // (a program that cannot be executed ends at once with exit code 127).
  // The child gets SIGTERM when the thread that started it ends, so a test
  // killed on a time-out leaves nothing running: start children from the
  // test's own thread.
  bool start(const std::string& program, const std::vector<std::string>& args, const Env& env = {});

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end; false when it is still running at the deadline.
  bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // SIGTERM, then SIGKILL when it has not ended after grace. Returns at once when not running.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));

  bool exited() const { return done_ && exitCode_ >= 0; }
  int exitCode() const { return exitCode_; }     // -1 unless it exited normally
  int termSignal() const { return termSignal_; }  // 0 unless a signal ended it

  const std::string& stdoutPath() const { return outPath_; }
  const std::string& stderrPath() const { return errPath_; }
  std::string stdoutText() const { return ReadFile(outPath_); }
  std::string stderrText() const { return ReadFile(errPath_); }
  // Waits until the captured output contains text; false at the deadline or when the child ended without it.
  bool waitForOutput(const std::string& text, bool fromStderr = false,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Removes the captured output files (the destructor does it too).
  void removeOutput();

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the process that started the child; only it stops it
  bool done_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;
  std::string dir_, outPath_, errPath_;
};

}  // namespace dvktest
