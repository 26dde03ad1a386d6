// Error library: statuses, paths, error-log entries and error-message files.
#include "TefStatus.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// isValid checks only the first word, so any status whose first word is 0 counts as valid, not
// only (0, 0).
const TefStatus KvoTefValid(0, 0);
const TefStatus KvoTefError(1, 1);

// ---------------------------------------------------------------- TefPathName

void TefPathName::setDirName(const char* dir) { dir_ = dir ? dir : ""; }

void TefPathName::setBaseName(const char* base) { base_ = base ? base : ""; }

// value_ is rebuilt on every call. Exactly one slash joins the parts: dir "/a" with base "b", or
// dir "/a/" with base "/b", both give "/a/b". Only one leading slash of the base is dropped, so
// base "//b" gives "/a//b".
const char* TefPathName::getValue() {
  if (dir_.empty()) {
    value_ = base_;
  } else if (base_.empty()) {
    value_ = dir_;
  } else {
    value_ = dir_;
    if (value_.back() != '/') value_ += '/';
    value_ += (base_.front() == '/') ? base_.substr(1) : base_;
  }
  return value_.c_str();
}

// ---------------------------------------------------------------- KvoTefTrace

namespace {

// One error-message file: "<module> <name> <format...>" per line, '#' starts a comment.
using FormatTable = std::map<std::string, std::string>;

// A newline joins module and name; it cannot occur inside a line read by getline, so "a"+"bc" and
// "ab"+"c" stay distinct keys.
std::string tableKey(const std::string& module, const std::string& name) { return module + '\n' + name; }

// A missing or unreadable file yields an empty table. A trailing CR is stripped for CRLF files. A
// line with only a module word is skipped, while a module and name without a format store an empty
// format. For example, "  net  timeout  wait %d s" stores net/timeout as "wait %d s", keeping
// inner and trailing blanks. A later duplicate key overwrites the earlier one.
FormatTable readFormats(const std::string& path) {
  FormatTable table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line[p] == '#') continue;
    size_t moduleEnd = line.find_first_of(" \t", p);
    if (moduleEnd == std::string::npos) continue;
    size_t nameStart = line.find_first_not_of(" \t", moduleEnd);
    if (nameStart == std::string::npos) continue;
    size_t nameEnd = line.find_first_of(" \t", nameStart);
    std::string format;
    if (nameEnd != std::string::npos) {
      size_t formatStart = line.find_first_not_of(" \t", nameEnd);
      if (formatStart != std::string::npos) format = line.substr(formatStart);
    }
    table[tableKey(line.substr(p, moduleEnd - p), line.substr(nameStart, nameEnd - nameStart))] = format;
  }
  return table;
}

bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::string programDirectory() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Empty when /proc/self/exe cannot be read; readlink does not terminate buf, so n bounds the
  // string.
  if (n <= 0) return std::string();
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// KVO_EMF_DIR, then the directory of the running program, then the current directory.
std::string locateFile(const std::string& file) {
  // A name with a slash is used as given. When no candidate is readable, the bare name is returned
  // and opened relative to the current directory.
  if (file.find('/') != std::string::npos) return file;
  if (const char* dir = std::getenv("KVO_EMF_DIR")) {
    if (*dir && isReadable(std::string(dir) + "/" + file)) return std::string(dir) + "/" + file;
  }
  std::string exeDir = programDirectory();
  if (!exeDir.empty() && isReadable(exeDir + "/" + file)) return exeDir + "/" + file;
  return file;
}

struct FormatCache {
  std::mutex lock;
  std::map<std::string, FormatTable> files;   // by located path
  // std::set nodes never move, so the c_str of each stored text stays valid while the set lives.
  std::set<std::string> texts;                // every text handed out stays alive here
};

FormatCache& cache() {
  static FormatCache* c = new FormatCache;  // outlives every static destructor that might log
  return *c;
}

}  // namespace

KvoTefTrace* KvoTefTrace::trace() {
  static KvoTefTrace* instance = new KvoTefTrace;
  return instance;
}

void KvoTefTrace::initializeErrorLevel() { level_ = 0; }

void KvoTefTrace::incrementErrorLevel() { ++level_; }

int KvoTefTrace::getErrorLevel() const { return level_; }

const char* KvoTefTrace::getErrorFormat(const char* emfFile, const char* module, const char* errorName) {
  std::string file = emfFile ? emfFile : "";
  std::string mod = module ? module : "";
  std::string name = errorName ? errorName : "";
  FormatCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  // The path is resolved on each call, but each resolved path is read only once. A file missing at
  // that time is cached as an empty table, and later calls get the generic text. Equal texts share
  // one pointer, and none is ever freed.
  std::string path = locateFile(file);
  auto it = c.files.find(path);
  if (it == c.files.end()) it = c.files.emplace(path, readFormats(path)).first;
  auto entry = it->second.find(tableKey(mod, name));
  std::string format = entry != it->second.end()
                           ? entry->second
                           : "no format for " + mod + " error " + name + " in " + file;
  return c.texts.insert(format).first->c_str();
}

// ---------------------------------------------------------------- KvoTefLogError

namespace {

const char* severityName(TefErrorSeverity s) {
  switch (s) {
    case TEF_SEVERITY_INFO: return "INFO";
    case TEF_SEVERITY_WARNING: return "WARNING";
    case TEF_SEVERITY_ERROR: return "ERROR";
    case TEF_SEVERITY_FATAL: return "FATAL";
  }
  // Reached only for values outside the four enumerators.
  return "SEVERITY";
}

// Replaces each conversion of the format by the next argument's text; "%%" is
// a percent sign. Arguments left over are appended, so nothing given is lost.
std::string expand(const char* format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  const char* f = format ? format : "";
  while (*f) {
    if (*f != '%') {
      out += *f++;
      continue;
    }
    ++f;
    if (*f == '%') {
      out += '%';
      ++f;
      continue;
    }
    // flags, width, precision and length modifiers, then the conversion letter
    while (*f && std::string("-+ #0123456789.*hlLqjzt").find(*f) != std::string::npos) ++f;
    // A format ending in a lone '%' still consumes an argument.
    if (*f) ++f;
    // expand("%s=%d", {"a"}) gives "a=(missing)", and expand("%s=%d", {"a","1","x"}) gives "a=1
    // x".
    out += next < args.size() ? args[next] : std::string("(missing)");
    ++next;
  }
  for (; next < args.size(); ++next) out += " " + args[next];
  return out;
}

std::mutex& logLock() {
  // Never freed, like the format cache, so logging keeps working during static destruction.
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

namespace tef_detail {

TefStatus logError(TefErrorSeverity severity, short line, const char* file, const char* errorName,
                   const char* extra, const char* module, const char* format,
                   const std::vector<std::string>& args) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  struct tm tmv;
  // localtime_r fills the local tmv instead of shared static storage, so concurrent callers do not
  // overwrite each other's time.
  localtime_r(&now, &tmv);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);

  // One line per entry: time|module|severity|name|file:line|text, with |extra appended when extra
  // is non-empty.
  std::string entry = std::string(stamp) + "|" + (module ? module : "") + "|" + severityName(severity) + "|" +
                      (errorName ? errorName : "") + "|" + (file ? file : "") + ":" + std::to_string(line) + "|" +
                      expand(format, args);
  if (extra && *extra) entry += std::string("|") + extra;
  entry += '\n';

  // The file is opened, appended to and closed per entry under logLock, so entries written from
  // this process do not interleave. When KVO_ERROR_LOG is unset or empty, output goes to stderr,
  // which is never closed. KvoTefError is returned when the open fails or the write is short.
  std::lock_guard<std::mutex> guard(logLock());
  const char* path = std::getenv("KVO_ERROR_LOG");
  FILE* out = (path && *path) ? std::fopen(path, "a") : stderr;
  if (!out) return KvoTefError;
  size_t written = std::fwrite(entry.data(), 1, entry.size(), out);
  std::fflush(out);
  if (out != stderr) std::fclose(out);
  return written == entry.size() ? KvoTefValid : KvoTefError;
}

}  // namespace tef_detail
