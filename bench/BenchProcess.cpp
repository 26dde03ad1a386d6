#include "BenchProcess.h"

#include "Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace dvkbench {

namespace {

// Children still to be stopped: the emergency exit reaches them by process id.
std::mutex registryLock;
std::vector<pid_t> registry;
std::string workDir;

void remember(pid_t pid) {
  std::lock_guard<std::mutex> hold(registryLock);
  registry.push_back(pid);
}

void forget(pid_t pid) {
  std::lock_guard<std::mutex> hold(registryLock);
  registry.erase(std::remove(registry.begin(), registry.end(), pid), registry.end());
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool LoopbackPortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (dvktest::ReadFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

long long ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

bool Child::start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                  const Env& env, const std::string& dir) {
  stop();
  name_ = name;
  out_ = dir + "/" + name + ".out";
  err_ = dir + "/" + name + ".err";

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls until exec.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& kv : env) {
    if (kv.second.empty())
      vars.erase(kv.first);
    else
      vars[kv.first] = kv.second;
  }
  std::vector<std::string> envText, argText = {program};
  for (const auto& kv : vars) envText.push_back(kv.first + "=" + kv.second);
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  for (std::string& s : envText) envp.push_back(&s[0]);
  for (std::string& s : argText) argv.push_back(&s[0]);
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  const sigset_t none = [] {
    sigset_t s;
    sigemptyset(&s);
    return s;
  }();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Dies with the benchmark's main thread, which started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The benchmark blocks the stop signals; its children must not inherit that.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  done_ = false;
  remember(pid);
  return true;
}

bool Child::reap(bool block) {
  if (done_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  done_ = true;
  forget(pid_);
  return true;
}

bool Child::running() { return !reap(false); }

void Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running()) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::string Child::errorTail() const {
  std::string text = dvktest::ReadFile(err_);
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

void NoteWorkDir(const std::string& dir) {
  std::lock_guard<std::mutex> hold(registryLock);
  workDir = dir;
}

void EmergencyExit(const char* why, int code) {
  std::fprintf(stderr, "dvkbench: %s: stopping what it started\n", why);
  std::vector<pid_t> pids;
  std::string dir;
  {
    std::lock_guard<std::mutex> hold(registryLock);
    pids = registry;
    dir = workDir;
  }
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : pids) {
    int status = 0;
    bool ended = false;
    while (!ended) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      // Reaped here, or by the main thread meanwhile: the id is no longer ours.
      ended = r == pid || (r < 0 && errno == ECHILD);
      if (ended || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  if (!dir.empty()) std::fprintf(stderr, "dvkbench: outputs and traces of the run are in %s\n", dir.c_str());
  std::fflush(stdout);
  ::_exit(code);
}

void InstallStopGuard(std::chrono::seconds maxRun) {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, maxRun] {
    const auto end = std::chrono::steady_clock::now() + maxRun;
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::seconds(0)) EmergencyExit("the run took longer than its limit", 3);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      timespec wait{static_cast<time_t>(std::min<long long>(secs + 1, 5)), 0};
      const int signal = ::sigtimedwait(&set, nullptr, &wait);
      if (signal > 0) EmergencyExit("interrupted", 128 + signal);
    }
  }).detach();
}

}  // namespace dvkbench
