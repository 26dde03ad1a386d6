// Foreground snapshot file "dorVek": dispatch cycle number, a blank, the time.
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include "Dorvek_i.h"
#include "Velmorin.h"
#include "dorvek.h"

namespace {

const char* const kFile = "dvksnapshot.cpp";

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the whole content under a temporary name in the same directory, then
// renames it over the snapshot: a reader never sees a torn file.
bool replaceFile(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::string temporary = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

TefStatus writeForegroundSnapshot(const char* directory, void* /*data*/) {
  if (directory == nullptr) directory = "";
  KvoGetTraceFunction(9)(1, __LINE__, kFile, "writeForegroundSnapshot to %s", directory);

  TefPathName pathName;
  pathName.setDirName(directory);
  pathName.setBaseName("dorVek");
  std::string path = pathName.getValue();

  std::ostringstream content;
  content << Dorvek_i::CycleNumber.load() << " " << Velmorin::GetTime();

  if (!replaceFile(path, content.str())) {
    std::cerr << "Dorvek fail to open snapshot file '" << directory << "' !!" << std::endl;
    return KvoTefError;
  }
  return KvoTefValid;
}
