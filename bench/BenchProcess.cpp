#include "BenchProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace dvkbench {

namespace {

// A running child as the stop guard sees it: what it must end and whose output it keeps.
struct Listed {
  pid_t pid;
  std::string name, out, err;
};

// Children still to be stopped: the emergency exit reaches them by process id.
std::mutex registryLock;
std::vector<Listed> registry;
std::string workDir;

void forget(pid_t pid) {
  std::lock_guard<std::mutex> hold(registryLock);
  registry.erase(std::remove_if(registry.begin(), registry.end(), [pid](const Listed& l) { return l.pid == pid; }),
                 registry.end());
}

// The captured output of an ended child, under the names the run's work directory uses.
void keepOutput(const std::string& dir, const std::string& name, const std::string& out, const std::string& err) {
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
  dir_ = dir;
  if (!process_.start(program, args, env)) return false;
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

void Child::stop() {
  if (!started_) return;
  process_.terminate();
  if (listed_) forget(process_.pid());
  started_ = listed_ = false;
  keepOutput(dir_, name_, process_.stdoutPath(), process_.stderrPath());
}

std::string Child::errorTail() const {
  std::string text = process_.stderrText();
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

void NoteWorkDir(const std::string& dir) {
  std::lock_guard<std::mutex> hold(registryLock);
  workDir = dir;
}

void EmergencyExit(const char* why, int code) {
  std::fprintf(stderr, "dvkbench: %s: stopping what it started\n", why);
  std::vector<Listed> children;
  std::string dir;
  {
    std::lock_guard<std::mutex> hold(registryLock);
    children = registry;
    dir = workDir;
  }
  for (const Listed& c : children) ::kill(c.pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const Listed& c : children) {
    int status = 0;
    bool ended = false;
    while (!ended) {
      const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      // Reaped here, or by the main thread meanwhile: the id is no longer ours.
      ended = r == c.pid || (r < 0 && errno == ECHILD);
      if (ended || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
    }
    // The process ends without destructors: the captured output moves to the work directory here.
    keepOutput(dir, c.name, c.out, c.err);
    dvktest::RemoveTree(std::filesystem::path(c.out).parent_path().string());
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
