#pragma once
// User module libraries: shared objects named "*.dll" in the directory named by
// KVO_DVKR_LIBPATH, each with an init function "<base name>_Init".
#include <string>
#include <vector>

// The libraries kept loaded, in load order.
class KvoDvkrLibList {
 public:
  KvoDvkrLibList() = default;
  KvoDvkrLibList(const KvoDvkrLibList&) = delete;
  KvoDvkrLibList& operator=(const KvoDvkrLibList&) = delete;
  // Unloads every kept library, first loaded first.
  ~KvoDvkrLibList();

  // Loads one library and runs its init function; a library without it is
  // unloaded again.
  void load(const char* path);
  // "/opt/x/my.lib.dll" -> "my.lib_Init".
  static std::string initFunctionName(const char* path);

  size_t size() const { return handles_.size(); }

 private:
  std::vector<void*> handles_;
};

class KvoDvkrLibLoader {
 public:
  KvoDvkrLibLoader();
  KvoDvkrLibLoader(const KvoDvkrLibLoader&) = delete;
  KvoDvkrLibLoader& operator=(const KvoDvkrLibLoader&) = delete;
  virtual ~KvoDvkrLibLoader();

  // Loads every user library of the directory, in name order.
  void loadDir(const char* directory);
  void load(const char* path);
  const KvoDvkrLibList& libraries() const { return *list_; }

 private:
  KvoDvkrLibList* list_;
};

// True for a directory entry that is a user library by name: it matches
// "*.dll" (in any case) and its extension is exactly ".dll".
bool KvoDvkrIsLibraryName(const char* name);

// KVO_DVKR_ORBTIMEOUT_IN_SECONDS: the seconds as read (atoi-like) and the
// time-out in milliseconds, clamped to what the ORB can take.
unsigned long KvoDvkrTimeoutMilliseconds(const char* text, int& seconds);

// The single loader of the process; never deleted, so user libraries stay loaded.
extern KvoDvkrLibLoader* KvoDvkrLoader;

// Start-up step: the ORB time-out from the environment, then the user libraries.
void KvoDvkrUserInit();
