// What the harness's parts share: the clock the tests measure by, and the ways a part fails.
#pragma once

#include <chrono>
#include <string>

namespace harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {

// The harness itself cannot go on (a pipe or a fork refused): says what failed and why, and
// stops the run.
[[noreturn]] void die(const char* what);
// Ends the test with `why`: GoogleTest reports the exception as the test's failure, and the
// test's owners (workspace, processes) still clean up as the stack unwinds.
[[noreturn]] void fail_test(const std::string& why);
// Closes the descriptor `*fd` if it is open and marks it closed, so that it is closed once.
void close_fd(int* fd);

}  // namespace detail
}  // namespace harness
