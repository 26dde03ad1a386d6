// Command line and environment matching of the process.
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>
#include "dorvek.h"

namespace {

// Holds every output of parseOptions, with the numbers zeroed before the call.
struct Parsed {
  std::string server, environment, snapshot;
  int32_t modules = 0, levels = 0, test = 0;
  uint32_t period = 0;
};

// The program name is prepended and argv points into the strings of this local copy, which stay
// alive for the whole call. The array ends with a null pointer like main's argv.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "dorvek");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Parsed p;
  parseOptions(static_cast<int>(args.size()), argv.data(), p.server, p.environment, p.snapshot, p.modules,
               p.levels, p.test, p.period);
  return p;
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* kvoenv;  // null: unset
  Parsed expected;
};

Parsed values(const char* server, const char* env, const char* snapshot, int32_t modules, int32_t levels,
              int32_t test, uint32_t period) {
  Parsed p;
  p.server = server;
  p.environment = env;
  p.snapshot = snapshot;
  p.modules = modules;
  p.levels = levels;
  p.test = test;
  p.period = period;
  return p;
}

TEST(ParseOptions, ValuesFromTheCommandLine) {
  const int32_t bit31 = static_cast<int32_t>(UINT32_C(0x80000000));
  // The defaults are server "Dorvek", modules 512 (bit 9), levels 1 (bit 0) and period 3600. -m n
  // and -l n OR in bit n: 3 and 5 give 512 + 8 + 32 = 552, "4th" gives 1 + 16 = 17 and "-Tm3"
  // gives 520. Bit 31 is built by casting so that no signed shift overflows.
  const OptionCase cases[] = {
      {"defaults", {}, nullptr, values("Dorvek", "", "", 512, 1, 0, 3600)},
      {"KVOENV is the default environment", {}, "ENV1", values("Dorvek", "ENV1", "", 512, 1, 0, 3600)},
      {"-e overrides KVOENV, last one wins", {"-e", "X", "-e", "Y"}, "ENV1",
       values("Dorvek", "Y", "", 512, 1, 0, 3600)},
      {"server and snapshot, last one wins", {"-n", "A", "-i", "/p1", "-n", "B", "-i", "/p2"}, nullptr,
       values("B", "", "/p2", 512, 1, 0, 3600)},
      {"module bits add up", {"-m", "3", "-m", "5"}, nullptr, values("Dorvek", "", "", 552, 1, 0, 3600)},
      {"module 9 and level 0 stay set", {"-m", "9", "-l", "0"}, nullptr, values("Dorvek", "", "", 512, 1, 0, 3600)},
      {"bit 31 of both masks", {"-m", "31", "-l", "31"}, nullptr,
       values("Dorvek", "", "", 512 | bit31, 1 | bit31, 0, 3600)},
      {"non-numeric trace reads as 0", {"-m", "abc", "-l", "x"}, nullptr, values("Dorvek", "", "", 513, 1, 0, 3600)},
      {"leading digits only", {"-l", "4th"}, nullptr, values("Dorvek", "", "", 512, 17, 0, 3600)},
      {"period 0", {"-g", "0"}, nullptr, values("Dorvek", "", "", 512, 1, 0, 0)},
      {"period -1 is the unsigned value", {"-g", "-1"}, nullptr, values("Dorvek", "", "", 512, 1, 0, 4294967295u)},
      {"non-numeric period reads as 0", {"-g", "soon"}, nullptr, values("Dorvek", "", "", 512, 1, 0, 0)},
      {"test mode", {"-T", "-e", "E"}, nullptr, values("Dorvek", "E", "", 512, 1, 1, 3600)},
      {"grouped options", {"-Tm3"}, nullptr, values("Dorvek", "", "", 520, 1, 1, 3600)},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // parseOptions takes KVOENV as the default environment, so each case sets or clears it first.
    if (c.kvoenv)
      setenv("KVOENV", c.kvoenv, 1);
    else
      unsetenv("KVOENV");
    Parsed p = parse(c.args);
    EXPECT_EQ(p.server, c.expected.server);
    EXPECT_EQ(p.environment, c.expected.environment);
    EXPECT_EQ(p.snapshot, c.expected.snapshot);
    EXPECT_EQ(p.modules, c.expected.modules);
    EXPECT_EQ(p.levels, c.expected.levels);
    EXPECT_EQ(p.test, c.expected.test);
    EXPECT_EQ(p.period, c.expected.period);
  }
  unsetenv("KVOENV");
}

TEST(ParseOptions, LeadingNumberReadsLikeAtoiWithoutOverflow) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"30", 30},           {"  12abc", 12},          {"+7", 7},           {"-3", -3},
      {"abc", 0},           {"", 0},                  {"-", 0},            {"2147483647", INT_MAX},
      {"2147483648", INT_MAX}, {"99999999999999999999", INT_MAX}, {"-2147483648", INT_MIN},
      {"-99999999999999999999", INT_MIN},
  };
  // Leading spaces and one sign are accepted and reading stops at the first non-digit. Values
  // beyond the int range clamp to INT_MAX or INT_MIN, and null gives 0.
  for (const auto& c : cases) EXPECT_EQ(dvkLeadingNumber(c.text), c.value) << c.text;
  EXPECT_EQ(dvkLeadingNumber(nullptr), 0);
}

// Parallel lists as the application-state manager hands them out.
struct Lists {
  std::vector<std::string> hosts, environments;
  // Counts below zero mean the list sizes. Smaller counts model lists that are shorter than the
  // vectors.
  int find(const char* environment, short nbHosts = -1, short nbEnvs = -1) {
    std::vector<char*> h, e;
    for (std::string& s : hosts) h.push_back(&s[0]);
    for (std::string& s : environments) e.push_back(&s[0]);
    if (nbHosts < 0) nbHosts = static_cast<short>(h.size());
    if (nbEnvs < 0) nbEnvs = static_cast<short>(e.size());
    return dvkFindEnvironment(h.data(), nbHosts, e.data(), nbEnvs, environment);
  }
};

// Returns the index of the first environment equal to the text, compared whole and
// case-sensitively, that also has a host at the same index. Otherwise it returns -1.
TEST(EnvironmentMatching, FirstExactEntryWithAHost) {
  Lists l{{"h0", "h1", "h2"}, {"ops", "Prod", "prod"}};
  EXPECT_EQ(l.find("prod"), 2) << "exact, case-sensitive";
  EXPECT_EQ(l.find("Prod"), 1);
  EXPECT_EQ(l.find("PROD"), -1);
  EXPECT_EQ(l.find("pro"), -1) << "whole text only";
  EXPECT_EQ(l.find(""), -1);

  Lists twice{{"first", "second"}, {"env", "env"}};
  EXPECT_EQ(twice.find("env"), 0);

  Lists noEnvs{{"h0"}, {}};
  EXPECT_EQ(noEnvs.find("env"), -1);

  // More environments than hosts: an environment without its host is no match.
  Lists shortHosts{{"h0"}, {"a", "env"}};
  // nbHosts is 1, so "env" at index 1 has no host and gives -1. With three hosts, the same index
  // matches.
  EXPECT_EQ(shortHosts.find("env"), -1);
  Lists shortEnvs{{"h0", "h1", "h2"}, {"a", "env"}};
  EXPECT_EQ(shortEnvs.find("env"), 1);

  EXPECT_EQ(dvkFindEnvironment(nullptr, 0, nullptr, 0, "env"), -1);
}

}  // namespace
