#pragma once
// Error library: the platform status, paths and error-log entries.
#include <cstdint>
#include <string>
#include <vector>
#include <sstream>

// The platform's status value; first word 1 means failure.
class TefStatus {
 public:
  TefStatus() : first_(0), second_(0) {}
  TefStatus(int32_t first, int32_t second) : first_(first), second_(second) {}
  int32_t getMajor() const { return first_; }
  int32_t getMinor() const { return second_; }
  bool isValid() const { return first_ == 0; }
  bool operator==(const TefStatus& o) const { return first_ == o.first_ && second_ == o.second_; }
  bool operator!=(const TefStatus& o) const { return !(*this == o); }

 private:
  int32_t first_;
  int32_t second_;
};

extern const TefStatus KvoTefValid;  // (0, 0)
extern const TefStatus KvoTefError;  // (1, 1)

// Joins a directory and a base name into one path.
class TefPathName {
 public:
  TefPathName() = default;
  void setDirName(const char* dir);
  void setBaseName(const char* base);
  const char* getValue();  // valid while the object lives and is not changed

 private:
  std::string dir_;
  std::string base_;
  std::string value_;
};

enum TefErrorSeverity {
  TEF_SEVERITY_INFO = 0,
  TEF_SEVERITY_WARNING = 1,
  TEF_SEVERITY_ERROR = 2,
  TEF_SEVERITY_FATAL = 3
};

// Error-message files and the error level.
class KvoTefTrace {
 public:
  static KvoTefTrace* trace();
  void initializeErrorLevel();
  void incrementErrorLevel();
  int getErrorLevel() const;
  // The format stored for module/name in the error-message file; a generic
  // format when the file or the entry is missing. The text stays valid for the
  // life of the process.
  const char* getErrorFormat(const char* emfFile, const char* module, const char* errorName);

 private:
  KvoTefTrace() = default;
  int level_ = 0;
};

namespace tef_detail {
TefStatus logError(TefErrorSeverity severity, short line, const char* file, const char* errorName,
                   const char* extra, const char* module, const char* format,
                   const std::vector<std::string>& args);
template <class T>
std::string toText(const T& v) {
  std::ostringstream s;
  s << v;
  return s.str();
}
inline std::string toText(const char* v) { return v ? std::string(v) : std::string("(null)"); }
}  // namespace tef_detail

// Writes one error-log entry. The format's conversions (%s, %d, ...) take the
// arguments in order as text; the format is never handed to printf, so a
// format from the file cannot read past the arguments given.
template <class... Args>
TefStatus KvoTefLogError(TefErrorSeverity severity, short line, const char* file, const char* errorName,
                         const char* extra, const char* module, const char* format, const Args&... args) {
  return tef_detail::logError(severity, line, file, errorName, extra, module, format,
                              std::vector<std::string>{tef_detail::toText(args)...});
}
