// Reply objects of callers that take their time over each answer, in a
// process of their own, so that they hold only their own connections from
// dorvek and can be stopped as a whole:
//
//   faults_host <count> <milliseconds per answer>
//
// Each reply object takes the task scheduler front's answers. Prints
// "ior <reference>" for each, then "ready"; serves until it is killed. The
// environment comes from KVOENV.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SlowReply.h"
#include "Velmorin.h"
#include "VelmoORB.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: faults_host <count> <milliseconds per answer>\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const unsigned delayMs = static_cast<unsigned>(std::atoi(argv[2]));
  const char* env = std::getenv("KVOENV");
  const std::string name = "FaultsHost" + std::to_string(::getpid());
  if (!Velmorin::Initialize(env ? env : "", name.c_str()).isValid()) return 1;
  for (int i = 0; i < count; ++i) {
    CORBA::Object_var ref = DsiActivate(
        new SlowReply(VelmoORB::inst->orb(), "Dorvek_TscIdl", std::chrono::milliseconds(delayMs)), "slow" + std::to_string(i));
    CORBA::String_var ior = VelmoORB::inst->orb()->object_to_string(ref.in());
    std::printf("ior %s\n", ior.in());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Velmorin::MainLoop(nullptr, nullptr);
  std::_Exit(0);
}
