#pragma once
// The dorvek process: command line, error-log entries, start-up and shutdown.
#include <cstdint>
#include <string>
#include "TefStatus.h"

// Fills the start-up values from the command line; ends the process on -h, a
// rejected option (usage, exit -1) or a trace number outside 0..31 (exit 1).
void parseOptions(int argc, char** argv, std::string& serverName, std::string& environmentName,
                  std::string& snapshotPath, int32_t& moduleMask, int32_t& levelMask, int32_t& testMode,
                  uint32_t& collectionPeriod);

// Writes the usage text to standard error and ends the process with exit code -1.
[[noreturn]] void printUsage(const char* programName);

// The leading decimal number of a text as atoi reads it (0 when there is none),
// saturated to the int range instead of overflowing.
int dvkLeadingNumber(const char* text);

// Error-log entries of module "Dvk"; each returns its own constant:
// "Init" (1, 900), "ORB" (1, 901), "NoManager" (1, 903).
TefStatus KvoDvkLogInit(TefErrorSeverity severity, short line, const char* file);
TefStatus KvoDvkLogORB(TefErrorSeverity severity, short line, const char* file, const char* exceptionText);
TefStatus KvoDvkLogNoManager(TefErrorSeverity severity, short line, const char* file);

// Index of the first environment equal to `environment` (exact, case-sensitive)
// among the entries that have both an environment and a host; -1 when none.
int dvkFindEnvironment(char* const* hosts, short nbHosts, char* const* environments, short nbEnvironments,
                       const char* environment);

// Frees a list received from the application-state manager: each entry with
// free, the array with delete[]; sets it to null.
void dvkFreeList(char**& list, short count);

// Writes the foreground snapshot file "dorVek" into the directory: the dispatch
// cycle number, a blank and the time. KvoTefError when the file cannot be written.
TefStatus writeForegroundSnapshot(const char* directory, void* data);

// The main body: start-up, main loop, shutdown. Returns 0 after an orderly
// shutdown; fatal start-up failures end the process with exit.
int dvkMain(int argc, char** argv);
