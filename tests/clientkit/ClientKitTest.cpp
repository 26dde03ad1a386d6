// The client kit from the installed tree only: a project of the client's own
// finds the package, every installed reply interface compiles with the
// installed IDL alone, and the example client, built against the install,
// gets its answers from the demo's platform (naming service, agent, task
// scheduler and dorvek, all run from the install).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FrontOpTable.h"
#include "Process.h"

using dvktest::ChildProcess;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientKit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dvktest::MakeTempDir("dvkkit");
    prefix_ = dir_ + "/prefix";
    std::string out;
    ASSERT_EQ(run(DVK_CMAKE_COMMAND, {"--install", DVK_BUILD_DIR, "--prefix", prefix_}, &out), 0) << out;
  }
  void TearDown() override { dvktest::RemoveTree(dir_); }

  // Runs a program to its end (generous deadline); its exit code, its output in *out.
  static int run(const std::string& program, const std::vector<std::string>& args, std::string* out,
                 const dvktest::Env& env = {}, std::chrono::seconds deadline = std::chrono::seconds(300)) {
    ChildProcess p;
    if (!p.start(program, args, env)) return -1;
    const bool ended = p.wait(deadline);
    *out = p.stdoutText() + p.stderrText();
    if (!ended) p.terminate();
    return ended && p.exited() ? p.exitCode() : -1;
  }

  std::string dir_, prefix_;
};

TEST_F(ClientKit, AProjectOfItsOwnFindsThePackageAndEveryReplyInterfaceCompilesAlone) {
  const std::string project = dir_ + "/scratch";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  std::ofstream(project + "/CMakeLists.txt") << R"(
cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES CXX)
find_package(dorvek CONFIG REQUIRED)
if(NOT COMMAND dorvek_idl_stubs OR NOT TARGET dorvek::orb OR NOT dorvek_OMNIIDL_FLAGS)
  message(FATAL_ERROR "the package lacks its function, its ORB target or its flags")
endif()
# The package's flags name the installed IDL and omniORB's; nothing else is on the path.
file(GLOB replies ${dorvek_IDL_DIR}/Dorvek_*ReplyIdl.idl)
set(out ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${out})
foreach(idl ${replies})
  execute_process(COMMAND ${dorvek_OMNIIDL} ${dorvek_OMNIIDL_FLAGS} -C ${out} ${idl}
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "${idl} does not compile: ${why}")
  endif()
endforeach()
list(LENGTH replies count)
message(STATUS "reply interfaces compiled: ${count}")
)";
  std::string out;
  ASSERT_EQ(run(DVK_CMAKE_COMMAND, {"-S", project, "-B", project + "/build", "-DCMAKE_PREFIX_PATH=" + prefix_}, &out),
            0)
      << out;
  std::set<std::string> answering;
  for (const DvkFrontOp& op : DvkFrontOps())
    if (op.hasAnswer()) answering.insert(op.frontInterface);
  EXPECT_TRUE(contains(out, "reply interfaces compiled: " + std::to_string(answering.size()) + "\n")) << out;
  for (const std::string& front : answering) {
    const std::string reply = front.substr(0, front.size() - 3) + "ReplyIdl";
    EXPECT_EQ(::access((project + "/build/generated/" + reply + ".hh").c_str(), R_OK), 0) << reply;
  }
}

TEST_F(ClientKit, TheExampleClientBuiltAgainstTheInstallGetsItsAnswers) {
  const std::string source = std::string(DVK_SOURCE_DIR_PATH) + "/examples/tscclient";
  const std::string build = dir_ + "/tscclient";
  std::string out;
  ASSERT_EQ(run(DVK_CMAKE_COMMAND, {"-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix_}, &out), 0) << out;
  ASSERT_EQ(run(DVK_CMAKE_COMMAND, {"--build", build, "-j2"}, &out), 0) << out;

  // No naming service named anywhere: the client says how to name one.
  const std::string noConfig = dir_ + "/omniORB.cfg";
  std::ofstream(noConfig) << "# nothing set\n";
  EXPECT_EQ(run(build + "/tscclient", {}, &out, {{"ORBInitRef", dvktest::kUnset}, {"OMNIORB_CONFIG", noConfig}}), 1);
  EXPECT_EQ(out,
            "tscclient: no naming service: ORBInitRef is not set\n"
            "tscclient: set ORBInitRef=NameService=corbaname::<host>:<port> where it runs\n");

  // The demo's platform, run from the install, with the example client sending the calls.
  ASSERT_EQ(run(std::string(DVK_SOURCE_DIR_PATH) + "/scripts/demo", {}, &out,
                {{"DVK_DEMO_BUILD", prefix_},
                 {"DVK_DEMO_CLIENT", build + "/tscclient"},
                 {"DVK_DEMO_ENV", "kit" + std::to_string(::getpid())},
                 {"ORBInitRef", dvktest::kUnset}},
                std::chrono::seconds(240)),
            0)
      << out;
  for (const char* answer : {"getTaskNamesReply index=1 status=0,0 values: 3 [backup,purge,report]",
                             "addTaskReply index=2 status=0,0",
                             "getDatesReply index=3 status=0,0 values: 5 [20260105,20260106,20260107,20260108,20260109]",
                             "isEnabledReply index=4 status=0,0 values: 1",
                             "getDescriptionReply index=5 status=0,0 values: \"nightly backup\"",
                             "removeTaskReply index=6 status=1,1", "all 6 answers received",
                             "dorvek exited with code 0"})
    EXPECT_TRUE(contains(out, answer)) << answer << " missing from:\n" << out;
}

}  // namespace
