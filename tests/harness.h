// Test harness: runs the built programs in a fresh directory, feeds their input, captures both
// output streams and the exit status under a deadline, and owns the kernel objects a test uses.
// Each part in a header of its own; a suite includes this one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness_base.h"
#include "ipc.h"
#include "process.h"
#include "texts.h"
#include "workspace.h"

namespace harness {

// Names a parameterised test after its case's `name`.
struct CaseName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// The base of every suite's fixture: a workspace of its own, and commands that run there.
class ProgramTest : public ::testing::Test {
 protected:
  Command command(std::string program, std::vector<std::string> args = {}) const {
    return command_in(dir_.path(), std::move(program), std::move(args));
  }
  Workspace dir_;
};

}  // namespace harness
