// The environment of the process among the application-state manager's lists.
#include <cstdlib>
#include <string>
#include "dorvek.h"

int dvkFindEnvironment(char* const* hosts, short nbHosts, char* const* environments, short nbEnvironments,
                       const char* environment) {
  if (hosts == nullptr || environments == nullptr || environment == nullptr) return -1;
  // Only the entries present in both lists pair an environment with a host.
  int count = nbHosts < nbEnvironments ? nbHosts : nbEnvironments;
  for (int i = 0; i < count; ++i) {
    if (environments[i] && hosts[i] && std::string(environments[i]) == environment) return i;
  }
  return -1;
}

void dvkFreeList(char**& list, short count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(list[i]);
  delete[] list;
  list = nullptr;
}
