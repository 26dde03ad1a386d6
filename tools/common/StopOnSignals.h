#pragma once
// Stand-in processes end their main loop on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <thread>
#include "Velmorin.h"

class StopOnSignals {
 public:
  // Blocks the signals in this thread and every thread started later (the
  // ORB's included), so only the waiter takes them: construct it before
  // Velmorin::Initialize.
  StopOnSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGUSR1);  // wakes the waiter when the process ends by itself
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Starts the waiter: a stop signal ends Velmorin::MainLoop.
  void start() {
    waiter_ = std::thread([this] {
      int received = 0;
      sigwait(&signals_, &received);
      if (received != SIGUSR1) Velmorin::Exit();
    });
  }

  ~StopOnSignals() {
    if (waiter_.joinable()) {
      pthread_kill(waiter_.native_handle(), SIGUSR1);
      waiter_.join();
    }
  }

 private:
  sigset_t signals_;
  std::thread waiter_;
};
