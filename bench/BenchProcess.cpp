/*
 * Starts, watches and stops the benchmark's child processes and keeps their captured output. Child
 * wraps dvktest::ChildProcess and, while a child runs, records its process id and output paths in
 * a mutex-guarded registry; running() and stop() drop the entry once the child has been reaped.
 * InstallStopGuard blocks the stop signals and starts a detached thread that waits for one of them
 * or for the run's time limit, then calls EmergencyExit. EmergencyExit ends every registered
 * child, copies its output into the noted work directory and leaves the process without
 * destructors. StartAndWait and StartNamingService build on Child by polling for ready text or for
 * an accepting port.
 */
#include "BenchProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "VelmoORB.h"

namespace dvkbench {

namespace {

// A running child as the stop guard sees it: what it must end and whose output it keeps.
struct Listed {
  // Entries are plain copies, so EmergencyExit can work from its own snapshot taken under the
  // lock.
  pid_t pid;
  std::string name, out, err;
};

// Children still to be stopped: the emergency exit reaches them by process id.
std::mutex registryLock;
// Filled by Child::start and emptied by forget; the guard thread reads it only under registryLock.
std::vector<Listed> registry;
// Stays empty until NoteWorkDir; while it is empty, keepOutput copies nothing and EmergencyExit
// reports no directory.
std::string workDir;
const char* programName = "dvkbench";

// The program name the run's messages begin with.
const char* noted() {
  // Read under the lock because NoteProgramName may replace the pointer from another thread.
  std::lock_guard<std::mutex> hold(registryLock);
  return programName;
}

void forget(pid_t pid) {
  std::lock_guard<std::mutex> hold(registryLock);
  // Erase-remove drops every entry with this id; an id that is not listed leaves the registry
  // unchanged.
  registry.erase(std::remove_if(registry.begin(), registry.end(), [pid](const Listed& l) { return l.pid == pid; }),
                 registry.end());
}

// The captured output of an ended child, under the names the run's work directory uses.
void keepOutput(const std::string& dir, const std::string& name, const std::string& out, const std::string& err) {
  // Copy errors land in `ignored` and are dropped, so a missing capture file simply leaves no
  // copy.
  if (dir.empty() || out.empty()) return;
  std::error_code ignored;
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(out, dir + "/" + name + ".out", overwrite, ignored);
  std::filesystem::copy_file(err, dir + "/" + name + ".err", overwrite, ignored);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The same set is both blocked and waited for by the stop guard thread.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// A socket that cannot be created counts as "not accepting"; a successful probe is a real
// connection that the listener sees.
bool LoopbackPortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

// The whole file is reread every 20 ms; even with a zero deadline it is read once before giving
// up.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (dvktest::ReadFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// A number of /proc/<pid>/status ("VmRSS:", "Threads:"); -1 when unreadable.
long long statusNumber(pid_t pid, const std::string& field) {
  // A file that cannot be opened fails the first getline, giving -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Prefix match, then atoll skips the spaces and stops at the unit: "VmRSS:    1234 kB" gives
    // 1234.
    if (line.compare(0, field.size(), field) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

}  // namespace

long long ResidentBytes(pid_t pid) {
  const long long kb = statusNumber(pid, "VmRSS:");
  // Converts kB to bytes: 1234 becomes 1263616.
  return kb < 0 ? -1 : kb * 1024;
}

// The -1 of an unreadable status passes through the cast unchanged.
int ThreadCount(pid_t pid) { return static_cast<int>(statusNumber(pid, "Threads:")); }

std::string SelfPath() {
  char buffer[4096];
  // readlink writes no terminator, so one byte is kept for it; on error the result is empty.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  buffer[n] = '\0';
  return buffer;
}

std::string SelfDirectory() {
  const std::string path = SelfPath();
  // "/a/b/prog" gives "/a/b"; an empty path gives npos, and substr(0, npos) returns the empty
  // string.
  return path.substr(0, path.find_last_of('/'));
}

bool AddSetting(const char* setting, Env& env) {
  const char* eq = std::strchr(setting, '=');
  // Rejects text without '=' and an empty name such as "=x".
  if (!eq || eq == setting) return false;
  const std::string value = eq + 1;
  // Splits at the first '=': "A=b=c" gives A with "b=c"; "A=" gives kUnset.
  env.push_back({std::string(setting, eq), value.empty() ? dvktest::kUnset : value});
  return true;
}

// Only std::runtime_error (Failure included) and CORBA exceptions are caught; anything else
// propagates.
bool RunReportingFailure(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::runtime_error& e) {  // the run's own failures, or a child that did not start
    std::fprintf(stderr, "%s: FAILED: %s\n", noted(), e.what());
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "%s: FAILED: %s\n", noted(),
                 VelmoORB::inst ? VelmoORB::inst->exceptionToString(e).c_str() : e._name());
  }
  return false;
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", noted(), text.c_str());
  std::fflush(stderr);
}

void ReportWorkDir(const std::string& dir) {
  std::fprintf(stderr, "%s: outputs and traces of the run are in %s\n", noted(), dir.c_str());
}

Env LoopbackEnv(int port) {
  // The endpoint's empty port after the last colon leaves the choice of port to the ORB.
  return {{"ORBInitRef", "NameService=corbaname::127.0.0.1:" + std::to_string(port)},
          {"ORBendPoint", "giop:tcp:127.0.0.1:"}};
}

CORBA::Object_ptr ResolveObject(const std::string& server, const std::string& name) {
  CORBA::Object_var obj;
  // The caller owns the returned reference and must release it.
  VelmoORB::inst->resolveObject(obj.out(), server.c_str(), name.c_str(), 0);
  return obj._retn();
}

bool Child::start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                  const Env& env, const std::string& dir) {
  // Reusing a Child first stops its previous process and keeps that output.
  stop();
  name_ = name;
  dir_ = dir;
  if (!process_.start(program, args, env)) return false;
  // Registered only once the process exists, so the guard never sees an id that was not started.
  started_ = listed_ = true;
  std::lock_guard<std::mutex> hold(registryLock);
  registry.push_back({process_.pid(), name_, process_.stdoutPath(), process_.stderrPath()});
  return true;
}

bool Child::running() {
  if (process_.running()) return true;
  // Ended and reaped: its process id may be reused, so the stop guard no longer touches it.
  if (listed_) forget(process_.pid());
  listed_ = false;
  return false;
}

void Child::signal(int number) {
  // A child that running() finds ended is dropped from the registry and gets no signal.
  if (running()) ::kill(process_.pid(), number);
}

void Child::stop(std::chrono::milliseconds grace) {
  // Never started or already stopped: nothing happens, so the destructor after an explicit stop is
  // a no-op and output is kept once.
  if (!started_) return;
  if (running()) ::kill(process_.pid(), SIGCONT);  // a stopped child takes SIGTERM only once continued
  process_.terminate(grace);
  // terminate has reaped the child, so its id leaves the registry before the system can reuse it.
  if (listed_) forget(process_.pid());
  started_ = listed_ = false;
  // Uses dir_ and name_ of the latest start.
  keepOutput(dir_, name_, process_.stdoutPath(), process_.stderrPath());
}

std::string Child::errorTail() const {
  std::string text = process_.stderrText();
  // Counts characters, not lines: 5000 characters become "..." plus the last 2000.
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

void StartAndWait(Child& child, const std::string& name, const std::string& program,
                  const std::vector<std::string>& args, const Env& env, const std::string& dir,
                  const std::string& readyFile, const std::string& readyText) {
  if (!child.start(name, program, args, env, dir)) throw std::runtime_error("cannot start " + program);
  // An empty readyFile means the child's standard output.
  const std::string file = readyFile.empty() ? child.stdoutPath() : readyFile;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each wait lasts at most 200 ms, so a dead child or the 60-second limit is noticed within about
  // that; text found first counts as ready even if the child then ends.
  while (!WaitForText(file, readyText, std::chrono::milliseconds(200))) {
    if (!child.running() || std::chrono::steady_clock::now() >= end)
      throw std::runtime_error(name + " did not come up; its errors:\n" + child.errorTail());
  }
}

int StartNamingService(Child& names, const std::string& dir) {
  // The port was free a moment ago; another process may take it meanwhile: try again then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = dvktest::FreeLoopbackPort();
    // A new data directory per attempt (names0 … names4); mkdir fails on an existing one, so a
    // second call with the same dir throws.
    const std::string data = dir + "/names" + std::to_string(attempt);
    const std::string text = std::to_string(port);
    if (port <= 0 || ::mkdir(data.c_str(), 0700) != 0)
      throw std::runtime_error("no port or data directory for omniNames");
    // omniNames is the naming service: no reference to another one.
    const Env env = {{"ORBInitRef", dvktest::kUnset}, {"ORBendPoint", dvktest::kUnset}};
    // Each attempt's output is kept under the same name, so a later attempt overwrites the earlier
    // copy.
    if (!names.start("omniNames", "/usr/bin/omniNames",
                     {"-start", text, "-datadir", data, "-ORBendPoint", "giop:tcp:127.0.0.1:" + text}, env, dir))
      throw std::runtime_error("cannot start /usr/bin/omniNames");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms until the port accepts, the child ends, or 30 seconds pass.
    while (names.running() && !LoopbackPortAccepts(port) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Both are checked again: the port may accept for another process that took it while this
    // child ended.
    if (names.running() && LoopbackPortAccepts(port)) return port;
    names.stop();
  }
  // Reached only after five failed attempts, each already stopped.
  throw std::runtime_error("the naming service did not start: " + names.errorTail());
}

void NoteProgramName(const char* name) {
  std::lock_guard<std::mutex> hold(registryLock);
  // Keeps the pointer, not a copy: the string must live as long as messages are printed.
  programName = name;
}

void NoteWorkDir(const std::string& dir) {
  std::lock_guard<std::mutex> hold(registryLock);
  workDir = dir;
}

void EmergencyExit(const char* why, int code) {
  // Snapshots are taken under the lock and the lock is released before the slow kill-and-wait
  // steps, so other threads that take it are not held up.
  std::vector<Listed> children;
  std::string dir;
  const char* name;
  {
    std::lock_guard<std::mutex> hold(registryLock);
    children = registry;
    dir = workDir;
    name = programName;
  }
  std::fprintf(stderr, "%s: %s: stopping what it started\n", name, why);
  for (const Listed& c : children) {
    ::kill(c.pid, SIGCONT);  // a stopped child takes SIGTERM only once continued
    ::kill(c.pid, SIGTERM);
  }
  // One 5-second deadline is shared by all children: once it passes, each child still waited for
  // gets SIGKILL at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const Listed& c : children) {
    int status = 0;
    bool ended = false;
    while (!ended) {
      // Polled without blocking, every 10 ms.
      const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      // Reaped here, or by the main thread meanwhile: the id is no longer ours.
      ended = r == c.pid || (r < 0 && errno == ECHILD);
      if (ended || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Past the deadline: SIGKILL, then a blocking wait.
    if (!ended) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
    }
    // The process ends without destructors: the captured output moves to the work directory here.
    keepOutput(dir, c.name, c.out, c.err);
    // The capture files' parent directory goes to dvktest::RemoveTree only after they are copied.
    dvktest::RemoveTree(std::filesystem::path(c.out).parent_path().string());
  }
  if (!dir.empty()) ReportWorkDir(dir);
  // _exit skips stdio flushing, so buffered standard output would otherwise be lost.
  std::fflush(stdout);
  ::_exit(code);
}

void InstallStopGuard(std::chrono::seconds maxRun) {
  // Threads created afterwards inherit this mask, which is why this must run before any other
  // thread starts; sigtimedwait in the guard then takes the signals.
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, maxRun] {
    const auto end = std::chrono::steady_clock::now() + maxRun;
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      // EmergencyExit never returns, so the loop ends here or at a signal.
      if (left <= std::chrono::seconds(0)) EmergencyExit("the run took longer than its limit", 3);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      // Waits at most 5 s per round: with 2.4 s left, secs is 2 and the wait is 3 s; the next
      // round finds no time left and exits, so the limit can be passed by under a second.
      timespec wait{static_cast<time_t>(std::min<long long>(secs + 1, 5)), 0};
      // Returns the signal number, or -1 on timeout or interruption; only a positive value ends
      // the run.
      const int signal = ::sigtimedwait(&set, nullptr, &wait);
      // The exit code follows the shell convention: SIGINT (2) gives 130.
      if (signal > 0) EmergencyExit("interrupted", 128 + signal);
    }
  }).detach();
}

}  // namespace dvkbench
