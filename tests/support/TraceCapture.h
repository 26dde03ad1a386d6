#pragma once
// Trace entries of the process, captured for a test to read while it lives:
// module 9 at levels 0 and 8 enabled, every entry kept as
// "<module>|<level>|<file>|<text>" (the line number left out).
#include <mutex>
#include <string>
#include <vector>

namespace dvktest {

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> entries();
  std::vector<std::string> take();  // the entries so far, forgotten here

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

}  // namespace dvktest
