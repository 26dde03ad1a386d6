#pragma once
// Registration of the built-in module fronts with the queue library.
#include "KvoDvkModule.h"

typedef TefStatus (*DvkAddTryBindFunction)(const char* moduleName, KvoDvkBindHook hook,
                                           KvoDvkCreateFunction create);

// One call of `addTryBind` per built-in module, in the fixed registration order;
// the statuses are ignored, so a failing registration does not stop the others.
void registerModules(DvkAddTryBindFunction addTryBind = &KvoDvkModule::addTryBind);

// Number of built-in modules.
constexpr int kDvkBuiltInModules = 35;
