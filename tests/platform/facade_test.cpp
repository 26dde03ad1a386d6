// Facade and error library without an ORB: options, object ids, traces, error log.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KvoProcessDRUX.h"
#include "Process.h"
#include "TefStatus.h"
#include "Velmorin.h"

namespace {

// An expected result of one GetOpt call: the returned character and its optarg.
struct Opt {
  int c;
  const char* arg;  // null: no argument
};

// argv starts with the program name. After the expected options, the next call must return -1 and
// leave optind at optindAfter.
struct GetOptCase {
  std::vector<const char*> argv;
  const char* optstring;
  std::vector<Opt> expected;  // then -1
  int optindAfter;
};

TEST(GetOpt, FollowsPosixOptionRules) {
  // Case by case: "-Tm3" is flag T followed by m with argument "3", and "-eenv" takes an attached
  // argument. An unknown letter returns '?' and parsing goes on. A missing argument returns '?',
  // or ':' when optstring begins with ':'. The word after an option that takes an argument is its
  // argument even when it starts with '-'. The first operand stops parsing, while "--" is consumed
  // and then stops it. A lone "-" counts as an operand, and ':' is never accepted as an option
  // letter.
  const std::vector<GetOptCase> cases = {
      {{"p", "-e", "env", "-n", "srv"}, "hn:e:i:m:l:g:T", {{'e', "env"}, {'n', "srv"}}, 5},
      {{"p", "-Tm3", "-l", "8"}, "hn:e:i:m:l:g:T", {{'T', nullptr}, {'m', "3"}, {'l', "8"}}, 4},
      {{"p", "-eenv"}, "e:", {{'e', "env"}}, 2},
      {{"p", "-x", "-T"}, "T", {{'?', nullptr}, {'T', nullptr}}, 3},
      {{"p", "-xT"}, "T", {{'?', nullptr}, {'T', nullptr}}, 2},
      {{"p", "-e"}, "e:", {{'?', nullptr}}, 2},
      {{"p", "-e"}, ":e:", {{':', nullptr}}, 2},
      {{"p", "-e", "-T"}, "e:T", {{'e', "-T"}}, 3},  // an argument may start with '-'
      {{"p", "-T", "operand", "-e", "x"}, "e:T", {{'T', nullptr}}, 2},
      {{"p", "-T", "--", "-e", "x"}, "e:T", {{'T', nullptr}}, 3},
      {{"p", "-", "-T"}, "T", {}, 1},
      {{"p"}, "T", {}, 1},
      {{"p", "-:"}, "e:", {{'?', nullptr}}, 2},
  };
  for (const auto& tc : cases) {
    std::vector<char*> argv;
    for (const char* a : tc.argv) argv.push_back(const_cast<char*>(a));
    // The copy ends with a null pointer, as argv[argc] does in a real argument list.
    argv.push_back(nullptr);
    GetOpt opt(static_cast<int>(tc.argv.size()), argv.data(), tc.optstring);
    std::string where =
        std::string("optstring ") + tc.optstring + ", first arg " + (tc.argv.size() > 1 ? tc.argv[1] : "-");
    for (const Opt& e : tc.expected) {
      ASSERT_EQ(opt(), e.c) << where;
      if (e.arg)
        EXPECT_STREQ(opt.optarg, e.arg) << where;
      else
        EXPECT_EQ(opt.optarg, nullptr) << where;
    }
    EXPECT_EQ(opt(), -1) << where;
    EXPECT_EQ(opt.optind, tc.optindAfter) << where;
  }
}

// After '?' is returned, optopt holds the rejected letter.
TEST(GetOpt, RejectedOptionIsReportedInOptopt) {
  char p[] = "p", x[] = "-x";
  char* argv[] = {p, x, nullptr};
  GetOpt opt(2, argv, "T");
  EXPECT_EQ(opt(), '?');
  EXPECT_EQ(opt.optopt, 'x');
}

// The expected parts of an object id; null means that function must return null.
struct IdCase {
  const char* id;
  const char* implementation;
  const char* objectName;
  const char* server;
};

TEST(ObjectId, PartsOfEveryForm) {
  // The form is implementation/objectName@server. The first '@' splits off the server, so "a@b/c"
  // has server "b/c". Only the part before it is split at its first '/', so "a/b/c@d" has object
  // name "b/c". Empty parts come back null, as do all parts of an empty or null id.
  const IdCase cases[] = {
      {"Tsc", "Tsc", nullptr, nullptr},
      {"Tsc/TscIdl", "Tsc", "TscIdl", nullptr},
      {"Tsc@host1", "Tsc", nullptr, "host1"},
      {"Tsc/TscIdl@host1", "Tsc", "TscIdl", "host1"},
      {"Tsc/@host1", "Tsc", nullptr, "host1"},
      {"Tsc/TscIdl@", "Tsc", "TscIdl", nullptr},
      {"/TscIdl", nullptr, "TscIdl", nullptr},
      {"@host1", nullptr, nullptr, "host1"},
      {"a@b/c", "a", nullptr, "b/c"},
      {"a/b/c@d", "a", "b/c", "d"},
      {"", nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const IdCase& tc : cases) {
    std::string where = tc.id ? tc.id : "(null)";
    // Each result is a newly allocated string that String_var frees.
    CORBA::String_var impl = GetImplementationFromObjectId(tc.id);
    CORBA::String_var name = GetObjectNameFromObjectId(tc.id);
    CORBA::String_var server = GetServerNameFromObjectId(tc.id);
    auto check = [&](const char* got, const char* want, const char* part) {
      if (want)
        EXPECT_STREQ(got, want) << where << " " << part;
      else
        EXPECT_EQ(got, nullptr) << where << " " << part;
    };
    check(impl.in(), tc.implementation, "implementation");
    check(name.in(), tc.objectName, "object name");
    check(server.in(), tc.server, "server");
  }
}

TEST(StateNames, AreTheAgreedTexts) {
  // Other processes compare these exact texts; the agent test expects "dorvekIsReady" in its
  // record.
  EXPECT_STREQ(KVO_DOWN, "down");
  EXPECT_STREQ(KVO_DORVEKISREADY, "dorvekIsReady");
}

TEST(TimeOutput, MicrosecondsArePaddedToSixDigits) {
  std::ostringstream s;
  // Seconds, a dot, then microseconds padded to six digits: 42 prints as "000042".
  s << timeval{1700000000, 42} << ' ' << timeval{5, 999999};
  EXPECT_EQ(s.str(), "1700000000.000042 5.999999");
}

// ---------------------------------------------------------------- traces

struct Entry {
  // Module, level and source line of one entry that reached the sink.
  int module, level, line;
  std::string file, text;
};

// Each test captures entries through its own sink. TearDown removes the sink and sets the masks
// back to module 9 with level bit 0, so a later test does not inherit another test's masks.
class Traces : public ::testing::Test {
 protected:
  void SetUp() override {
    Velmorin::SetTraceSink([this](int m, int l, int line, const char* f, const std::string& t) {
      entries.push_back({m, l, line, f, t});
    });
  }
  void TearDown() override {
    Velmorin::SetTraceSink(nullptr);
    Velmorin::SetTrace(1 << 9, 1);
  }
  std::vector<Entry> entries;
};

TEST_F(Traces, ModuleAndLevelBitsSelectWhatIsEnabled) {
  struct MaskCase {
    int modules, levels, module, level;
    bool enabled;
  };
  // An entry is enabled only when bit "module" of the first mask and bit "level" of the second are
  // both set. INT_MIN has only bit 31 set and -1 has every bit set. Numbers outside 0..31 are
  // never enabled, and zero masks enable nothing.
  const MaskCase cases[] = {
      {1 << 9, 1 << 8, 9, 8, true},   {1 << 9, 1 << 8, 9, 0, false}, {1 << 9, 1 << 8, 8, 8, false},
      {INT_MIN, INT_MIN, 31, 31, true}, {INT_MIN, 1, 31, 0, true},  {INT_MIN, 1, 30, 0, false},
      {-1, -1, 0, 0, true},           {-1, -1, 32, 0, false},         {-1, -1, 0, 32, false},
      {-1, -1, -1, 0, false},         {-1, -1, 0, -1, false},         {0, 0, 0, 0, false},
  };
  for (const MaskCase& tc : cases) {
    Velmorin::SetTrace(tc.modules, tc.levels);
    EXPECT_EQ(Velmorin::IsModuleEnable(tc.module, tc.level) != 0, tc.enabled)
        << std::hex << "masks " << tc.modules << "/" << tc.levels << std::dec << " module " << tc.module
        << " level " << tc.level;
  }
}

TEST_F(Traces, SetModuleAddsOneModule) {
  // SetModule adds one module bit and keeps the ones already set. Numbers outside 0..31 return an
  // invalid status.
  Velmorin::SetTrace(1 << 3, 1);
  EXPECT_TRUE(Velmorin::SetModule(9).isValid());
  EXPECT_TRUE(Velmorin::IsModuleEnable(9, 0));
  EXPECT_TRUE(Velmorin::IsModuleEnable(3, 0));
  EXPECT_TRUE(Velmorin::SetModule(31).isValid());
  EXPECT_TRUE(Velmorin::IsModuleEnable(31, 0));
  EXPECT_FALSE(Velmorin::SetModule(32).isValid());
  EXPECT_FALSE(Velmorin::SetModule(-1).isValid());
}

TEST_F(Traces, PrintfTraceWritesOnlyEnabledEntries) {
  Velmorin::SetTrace(1 << 9, (1 << 0) | (1 << 4));
  // Returns a printf-style function bound to module 9. Its arguments are level, source line, file
  // and format.
  KvoTraceFunction trace = KvoGetTraceFunction(9);
  trace(4, 120, "dorvek.cpp", "dorVek CORBA timeout set to %d s.", 30);
  trace(1, 121, "dorvek.cpp", "not enabled %s", "x");
  KvoGetTraceFunction(8)(0, 122, "other.cpp", "other module");
  // Module 40 is out of range, so the call writes nothing, and neither does module 8 or level 1;
  // only the first call is enabled.
  KvoGetTraceFunction(40)(0, 123, "bad.cpp", "no such module");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].module, 9);
  EXPECT_EQ(entries[0].level, 4);
  EXPECT_EQ(entries[0].line, 120);
  EXPECT_EQ(entries[0].file, "dorvek.cpp");
  EXPECT_EQ(entries[0].text, "dorVek CORBA timeout set to 30 s.");
}

TEST_F(Traces, LongPrintfEntryIsNotCut) {
  Velmorin::SetTrace(1 << 9, 1);
  // A 5000-character argument must come through whole, so the formatted text is not held to a
  // fixed-size buffer.
  std::string big(5000, 'x');
  KvoGetTraceFunction(9)(0, 1, "f.cpp", "<%s>", big.c_str());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "<" + big + ">");
}

TEST_F(Traces, StreamEntriesStayWholeAcrossThreads) {
  Velmorin::SetTrace(1 << 9, 1 << 8);
  auto writer = [](int id) {
    for (int i = 0; i < 200; ++i) DVK_TRACE(8, "dvktsc_i.cpp", "thread " << id << " entry " << i << " end");
  };
  // Two threads write 200 entries each at an enabled level. The level 0 entry afterwards is
  // disabled, so the total must be exactly 400.
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  DVK_TRACE(0, "dvktsc_i.cpp", "level 0 is off");
  ASSERT_EQ(entries.size(), 400u);
  // Indexed by thread id 1 or 2; slot 0 is unused.
  int perThread[3] = {0, 0, 0};
  for (const Entry& e : entries) {
    int id = -1, i = -1;
    char tail[8] = {0};
    // The whole pattern has to match, so text torn or mixed between the two threads fails here.
    ASSERT_EQ(std::sscanf(e.text.c_str(), "thread %d entry %d %3s", &id, &i, tail), 3) << e.text;
    EXPECT_STREQ(tail, "end");
    ASSERT_TRUE(id == 1 || id == 2);
    EXPECT_EQ(i, perThread[id]++) << "entries of one thread stay in order";
    EXPECT_EQ(e.level, 8);
    EXPECT_EQ(e.file, "dvktsc_i.cpp");
  }
}

TEST(TraceFile, OneLinePerEntryWithModuleLevelFileAndLine) {
  std::string dir = dvktest::MakeTempDir("dvktrace");
  std::string path = dir + "/trace.log";
  ::setenv("KVO_TRACE_FILE", path.c_str(), 1);
  Velmorin::SetTrace(1 << 9, 1 << 1);
  // With KVO_TRACE_FILE set, each entry is written as one line: module|level|file:line|text.
  KvoGetTraceFunction(9)(1, 77, "dvkstatemgr.cpp", "snapshot %s", "100%s");  // argument text kept as is
  ::unsetenv("KVO_TRACE_FILE");
  Velmorin::SetTrace(1 << 9, 1);
  EXPECT_EQ(dvktest::ReadFile(path), "9|1|dvkstatemgr.cpp:77|snapshot 100%s\n");
  dvktest::RemoveTree(dir);
}

// ---------------------------------------------------------------- error library

TEST(TefPathName, JoinsDirectoryAndBaseName) {
  struct PathCase {
    const char *dir, *base, *value;
  };
  // The parts are joined with exactly one '/'. An empty directory gives the base alone, an empty
  // base gives the directory alone, and both null give "".
  const PathCase cases[] = {
      {"/tmp/x", "dorVek", "/tmp/x/dorVek"}, {"/tmp/x/", "dorVek", "/tmp/x/dorVek"},
      {"/tmp/x", "/dorVek", "/tmp/x/dorVek"}, {"", "dorVek", "dorVek"},
      {"/tmp/x", "", "/tmp/x"},               {nullptr, nullptr, ""},
  };
  for (const PathCase& tc : cases) {
    TefPathName p;
    p.setDirName(tc.dir);
    p.setBaseName(tc.base);
    EXPECT_STREQ(p.getValue(), tc.value);
  }
}

TEST(TefStatus, ConstantsAndComparison) {
  EXPECT_TRUE(KvoTefValid.isValid());
  EXPECT_FALSE(KvoTefError.isValid());
  EXPECT_EQ(KvoTefError.getMajor(), 1);
  // Equality compares both major and minor: the same major with a different minor is unequal.
  EXPECT_EQ(TefStatus(1, 915), TefStatus(1, 915));
  EXPECT_NE(TefStatus(1, 915), TefStatus(1, 900));
}

class ErrorLog : public ::testing::Test {
 protected:
  // KVO_ERROR_LOG sends the log into this test's directory. TearDown also clears KVO_EMF_DIR,
  // because one test sets it.
  void SetUp() override {
    dir = dvktest::MakeTempDir("dvkerrlog");
    ::setenv("KVO_ERROR_LOG", (dir + "/errors.log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KVO_ERROR_LOG");
    ::unsetenv("KVO_EMF_DIR");
    dvktest::RemoveTree(dir);
  }
  std::string log() { return dvktest::ReadFile(dir + "/errors.log"); }
  std::string dir;
};

TEST_F(ErrorLog, FormatsOfTheShippedFileAreFoundNextToTheProgram) {
  KvoTefTrace* t = KvoTefTrace::trace();
  for (const char* name : {"Init", "NoManager", "ORB"}) {
    // With KVO_EMF_DIR unset, the format file beside the program is read; a format that is not
    // found contains "no format".
    std::string format = t->getErrorFormat("dvkerror.emf", "Dvk", name);
    EXPECT_EQ(format.find("no format"), std::string::npos) << name << ": " << format;
  }
  const char* orb = t->getErrorFormat("dvkerror.emf", "Dvk", "ORB");
  KvoTefLogError(TEF_SEVERITY_WARNING, 310, "dorvek.cpp", "ORB", nullptr, "Dvk", orb,
                 "CORBA::TRANSIENT (minor 0x535e0002, completed NO)");
  std::string entry = log();
  // An entry holds '|'-separated fields: facility, severity, error name, file:line, then the text
  // built from the format.
  EXPECT_NE(entry.find("|Dvk|WARNING|ORB|dorvek.cpp:310|"), std::string::npos) << entry;
  EXPECT_NE(entry.find("CORBA::TRANSIENT (minor 0x535e0002, completed NO)\n"), std::string::npos) << entry;
}

TEST_F(ErrorLog, FileInEmfDirComesFirst) {
  // A format line is facility, error name and format separated by spaces, and '#' lines are
  // comments. Once KVO_EMF_DIR points here, this file wins over the one beside the program.
  std::ofstream(dir + "/dvkerror.emf") << "# test\nDvk Init   started in %s mode\n";
  ::setenv("KVO_EMF_DIR", dir.c_str(), 1);
  EXPECT_STREQ(KvoTefTrace::trace()->getErrorFormat("dvkerror.emf", "Dvk", "Init"), "started in %s mode");
}

TEST_F(ErrorLog, MissingFormatOrFileStillGivesAnEntryWithItsArguments) {
  for (const char* file : {"dvkerror.emf", "nosuchfile.emf"}) {
    const char* format = KvoTefTrace::trace()->getErrorFormat(file, "Dvk", "NoSuchError");
    // Neither a missing error name nor a missing file yields null, and each call still writes
    // exactly one line carrying its argument.
    ASSERT_NE(format, nullptr);
    KvoTefLogError(TEF_SEVERITY_ERROR, 1, "x.cpp", "NoSuchError", nullptr, "Dvk", format, "detail");
  }
  std::string entries = log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 2) << entries;
  EXPECT_NE(entries.find("NoSuchError|x.cpp:1|"), std::string::npos) << entries;
  EXPECT_NE(entries.find("detail\n"), std::string::npos) << entries;
}

TEST_F(ErrorLog, FormatConversionsTakeArgumentsAsTextOnly) {
  struct FormatCase {
    const char* format;
    std::string expected;
  };
  // Arguments are inserted as text in order. A string argument containing "%s%n" is never treated
  // as a format, and missing conversions become "(missing)". Extra arguments are appended after a
  // space, and widths, precisions and length modifiers do not change the output.
  const FormatCase cases[] = {
      {"%s and %d", "|%s%n| and 42"},         // outside text never acts as a format
      {"%s %s %s", "|%s%n| 42 (missing)"},    // too few arguments
      {"only %%", "only % |%s%n| 42"},        // extra arguments are appended
      {"%-10.3s|%lu", "|%s%n||42"},
  };
  for (const FormatCase& tc : cases) {
    KvoTefLogError(TEF_SEVERITY_INFO, 5, "f.cpp", "E", nullptr, "Dvk", tc.format, "|%s%n|", 42);
    std::string entries = log();
    ::unlink((dir + "/errors.log").c_str());
    EXPECT_NE(entries.find("|E|f.cpp:5|" + tc.expected + "\n"), std::string::npos) << tc.format << " -> " << entries;
  }
}

TEST_F(ErrorLog, ExtraTextIsAppended) {
  KvoTefLogError(TEF_SEVERITY_FATAL, 9, "f.cpp", "Init", "more", "Dvk", "started");
  // The extra text is added as one more '|'-separated field after the message.
  EXPECT_NE(log().find("|FATAL|Init|f.cpp:9|started|more\n"), std::string::npos) << log();
}

TEST(ErrorLevel, InitializeResetsIncrement) {
  // The process-wide trace object: each increment adds 1 to the error level and
  // initializeErrorLevel sets it back to 0.
  KvoTefTrace* t = KvoTefTrace::trace();
  t->incrementErrorLevel();
  t->incrementErrorLevel();
  EXPECT_EQ(t->getErrorLevel(), 2);
  t->initializeErrorLevel();
  EXPECT_EQ(t->getErrorLevel(), 0);
}

// ---------------------------------------------------------------- servant base without a platform

class ProbeDRUX : public KvoProcessDRUX {
 public:
  using KvoProcessDRUX::KvoProcessDRUX;
  // Empty answers for the abstract operations, so the base class can be constructed.
  char* kvo_implementation() override { return CORBA::string_dup(""); }
  char* kvo_host() override { return CORBA::string_dup(""); }
  void isAlive() override {}
};

TEST(KvoProcessDRUXDeathTest, EveryConstructorEndsTheProcessBeforeInitialize) {
  // The threadsafe style runs each death check in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* line = "ERROR in constructor of KvoProcessDRUX:  Velmori::Initialize has to be called before !";
  // No platform is initialized in this program, so each of the three constructors must print the
  // message and exit with code 255.
  ASSERT_EQ(VelmoORB::inst, nullptr);
  EXPECT_EXIT({ ProbeDRUX d(PortableServer::POA::_nil()); }, ::testing::ExitedWithCode(255), line);
  EXPECT_EXIT({ ProbeDRUX d("a", 0); }, ::testing::ExitedWithCode(255), line);
  EXPECT_EXIT({ ProbeDRUX d(CORBA::Octet(1)); }, ::testing::ExitedWithCode(255), line);
}

}  // namespace
