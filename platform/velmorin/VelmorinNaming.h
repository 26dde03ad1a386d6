#pragma once
// Whether the platform's naming service can be reached, in words an operator
// can act on: every name of the platform lives there, so a process that cannot
// reach it says so first instead of failing at each name.
#include <string>

// Empty when the naming service answers. Otherwise two lines, each starting
// with "<program>: ": what is wrong (the ORBInitRef in force and the failure)
// and what to do. Call after Velmorin::Initialize; it gives the naming service
// 5 s to answer, whatever the ORB's call time-out (a new connection is allowed
// the connect time-out). When failureText is given, it receives the text of the
// ORB's exception (e.g. "CORBA::TRANSIENT (minor ..., completed NO)"), or "Non
// corba exception" when the ORB raised none, for an error log.
std::string KvoNamingServiceProblem(const char* program, std::string* failureText = nullptr);
