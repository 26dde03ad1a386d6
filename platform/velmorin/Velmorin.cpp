// Platform facade: process initialisation, time-outs, main loop and exit.
#include "Velmorin.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/internal/orbParameters.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "VelmoORB.h"

namespace {

// Connect time-out used unless the ORB configuration sets one, so that an
// unreachable naming service or server fails instead of hanging.
const CORBA::ULong kDefaultConnectTimeoutMs = 5000;

struct FacadeState {
  std::mutex lock;  // Initialize, Exit, Finalize and the time-out stack
  std::string environment;
  std::string serverName;
  unsigned long timeout = Velmorin::INFINITE_TIMEOUT;
  std::vector<unsigned long> previousTimeouts;
  bool exitRequested = false;
  std::condition_variable exitSignal;
};

FacadeState& state() {
  static FacadeState* s = new FacadeState;  // usable from any static destructor
  return *s;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::atoi(v) : fallback;
}

unsigned long toMillis(const omni_time_t& t) {
  return static_cast<unsigned long>(t.s) * 1000UL + t.ns / 1000000UL;
}

std::atomic<CORBA::ULong> appliedTimeout{0};

void applyTimeout(unsigned long ms) {
  // omniORB takes 0 for "no time-out" and at most 32 bits of milliseconds. A
  // time-out of 0 keeps that meaning: a typo in the environment must not
  // make every later call fail.
  CORBA::ULong value = ms == Velmorin::INFINITE_TIMEOUT ? 0 : ms > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : CORBA::ULong(ms);
  omniORB::setClientCallTimeout(value);
  appliedTimeout = value;
}

}  // namespace

const unsigned long Velmorin::INFINITE_TIMEOUT = ULONG_MAX;

TefStatus Velmorin::Initialize(const char* environment, const char* serverName) {
  FacadeState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (VelmoORB::inst) return KvoTefError;  // one platform per process
  s.environment = environment ? environment : "";
  s.serverName = serverName ? serverName : "";
  s.exitRequested = false;

  CORBA::ORB_var orb;
  try {
    // Everything else comes from the ORB's own configuration (ORB* variables, OMNIORB_CONFIG).
    static char programName[] = "dorvek";
    char* argv[] = {programName, nullptr};
    int argc = 1;
    orb = CORBA::ORB_init(argc, argv);
    if (toMillis(omni::orbParameters::clientConnectTimeOutPeriod) == 0)
      omniORB::setClientConnectTimeout(kDefaultConnectTimeoutMs);
    unsigned long configured = toMillis(omni::orbParameters::clientCallTimeOutPeriod);
    s.timeout = configured == 0 ? INFINITE_TIMEOUT : configured;
    s.previousTimeouts.clear();
    VelmoORB::create(orb.in(), s.environment.c_str(), s.serverName.c_str());
    return KvoTefValid;
  } catch (...) {
    // Typically an endpoint that cannot be opened or a bad ORB setting.
    if (!CORBA::is_nil(orb)) {
      try {
        orb->destroy();
      } catch (...) {
      }
    }
    return KvoTefError;
  }
}

int Velmorin::IsInTrainingMode() { return envInt("KVO_TRAINING_MODE", 0) != 0; }

const char* Velmorin::GetServerName() { return state().serverName.c_str(); }

const char* Velmorin::GetEnvironmentName() { return state().environment.c_str(); }

timeval Velmorin::GetTime() {
  timeval t;
  gettimeofday(&t, nullptr);
  return t;
}

int Velmorin::GetNbPhysEnvRunning() { return envInt("KVO_NB_PHYS_ENV_RUNNING", 1); }

TefStatus Velmorin::SetORBTimeout(unsigned long milliseconds) {
  FacadeState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.previousTimeouts.push_back(s.timeout);
  s.timeout = milliseconds;
  applyTimeout(milliseconds);
  return KvoTefValid;
}

TefStatus Velmorin::UnSetORBTimeout() {
  FacadeState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.previousTimeouts.empty()) return KvoTefValid;  // nothing set: the configured value stays
  s.timeout = s.previousTimeouts.back();
  s.previousTimeouts.pop_back();
  applyTimeout(s.timeout);
  return KvoTefValid;
}

unsigned long Velmorin::GetAppliedORBTimeout() { return appliedTimeout.load(); }

unsigned long Velmorin::GetORBTimeout() {
  FacadeState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.timeout;
}

// omniORB serves requests on its own threads, so the main loop only waits for
// Exit; the ORB stays usable until Finalize, so that the orderly shutdown that
// follows the loop can still withdraw names and call other processes.
TefStatus Velmorin::MainLoop(void (*callback)(void*), void* argument) {
  FacadeState& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!VelmoORB::inst) return KvoTefError;
  }
  if (callback) callback(argument);
  std::unique_lock<std::mutex> guard(s.lock);
  s.exitSignal.wait(guard, [&s] { return s.exitRequested; });
  return KvoTefValid;
}

void Velmorin::Exit() {
  // Does not wait for anything: it may run inside an upcall or any other thread.
  FacadeState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.exitRequested = true;
  s.exitSignal.notify_all();
}

TefStatus Velmorin::Finalize() {
  CORBA::ORB_var orb;
  VelmoORB* wrapper;
  {
    FacadeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!VelmoORB::inst) return KvoTefValid;
    wrapper = VelmoORB::inst;
    orb = CORBA::ORB::_duplicate(wrapper->orb());
  }
  // The names are withdrawn by now; an empty context of the server name that
  // this process created would only be left behind.
  wrapper->withdrawServerContext();
  try {
    orb->shutdown(true);  // lets running upcalls finish before the wrapper goes
  } catch (const CORBA::Exception&) {
  }
  FacadeState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  VelmoORB::destroy();
  return KvoTefValid;
}
