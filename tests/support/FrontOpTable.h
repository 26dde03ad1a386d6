#pragma once
// The operation table of every front, generated from the IDL by the idltable
// omniidl back-end (tools/idltable): what a front operation forwards to, with
// the mode and type code of each target parameter.
#include <omniORB4/CORBA.h>

#include <cstddef>
#include <string>
#include <vector>

// The ORB's own argument modes (omniORB: in 1, out 2, inout 3).
enum DvkParamMode : CORBA::Flags {
  DVK_PARAM_IN = CORBA::ARG_IN,
  DVK_PARAM_OUT = CORBA::ARG_OUT,
  DVK_PARAM_INOUT = CORBA::ARG_INOUT
};

struct DvkOpParam {
  CORBA::Flags mode;               // DvkParamMode
  const CORBA::TypeCode_ptr* type; // address of the generated type-code constant
  const char* name;
  CORBA::TypeCode_ptr typeCode() const { return *type; }
  bool isIn() const { return mode != DVK_PARAM_OUT; }
  bool isOut() const { return mode != DVK_PARAM_IN; }
};

struct DvkFrontOp {
  const char* frontInterface;  // "Dorvek_TscIdl"
  const char* frontRepoId;
  const char* module;          // "Tsc"
  const char* operation;       // "getDates"
  bool frontOneway;
  bool commonArgs;             // the front takes the five common arguments first
  const char* targetInterface; // "TscIdl"
  const char* targetRepoId;
  bool targetOneway;
  const CORBA::TypeCode_ptr* result;  // target result: KvoStatusIdl or void
  int sendingType;             // 0 status, 1 nothing, 2 syncWakeUp
  const DvkOpParam* targetParams;
  std::size_t targetParamCount;
  const DvkOpParam* frontParams;  // after the five common ones; all of them without commonArgs
  std::size_t frontParamCount;
  const CORBA::TypeCode_ptr* frontResult;  // void, but KvoStatusIdl for foregroundSnapshot

  std::vector<DvkOpParam> target() const { return {targetParams, targetParams + targetParamCount}; }
  std::vector<DvkOpParam> front() const { return {frontParams, frontParams + frontParamCount}; }
  std::size_t answerValues() const {  // out and inout parameters of the target
    std::size_t n = 0;
    for (std::size_t i = 0; i < targetParamCount; ++i) n += targetParams[i].isOut() ? 1 : 0;
    return n;
  }
  // An answer "<op>Reply" goes back: status targets, and void targets with out values.
  bool hasAnswer() const { return sendingType == 0 || (sendingType == 1 && answerValues() > 0); }
};

// Every operation of every front in the table, in IDL order (defined by the
// generated table, library dvkfrontops).
const std::vector<DvkFrontOp>& DvkFrontOps();
// The operations of one front interface; empty when it is not in the table.
std::vector<DvkFrontOp> DvkFrontOpsOf(const std::string& frontInterface);
// One operation; null when unknown.
const DvkFrontOp* DvkFindFrontOp(const std::string& frontInterface, const std::string& operation);
