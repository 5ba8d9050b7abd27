/*
 * Checks what reaches standard error when code throws: first from a coroutine started on a
 * runtime, then from a plain callback run through call_reporting. Both tests start capturing
 * before anything can throw and then compare the captured text.
 */
#include "base/report.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "support/fakes.hpp"
#include "support/stderr_capture.hpp"

namespace tessaline {
namespace {

// A task that throws is reported with the place it was started from, and the runtime goes on.
TEST(RuntimeSpawn, AnExceptionEndingATaskIsReportedWithWhereItWasStarted) {
    Runtime runtime(1);
    test::StderrCapture captured;
    // The spawn call must stay on the line right after this one, because the report names the line
    // of that call. The co_return after the throw makes the lambda a coroutine, so the exception
    // ends the task instead of leaving the call that creates it.
    const int line = __LINE__ + 1;
    runtime.spawn([]() -> boost::asio::awaitable<void> { throw std::runtime_error("injected failure"); co_return; });
    const std::string expected = "report_test.cpp:" + std::to_string(line) + ": injected failure";
    test::wait_until([&] { return captured.contains(expected); });
    EXPECT_TRUE(captured.contains("exception at a task started at ")) << captured.text();
    EXPECT_EQ(test::await_on(runtime, []() -> boost::asio::awaitable<int> { co_return 7; }()), 7);
    runtime.stop();
}

TEST(CallReporting, GivesTheFallbackAndSaysWhere) {
    test::StderrCapture captured;
    // The last argument is what the caller gets when the callback throws; a callback that returns
    // normally keeps its own value, as the 3 below shows.
    const int value = call_reporting("a test's callback", []() -> int { throw std::logic_error("bad"); }, -1);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(captured.text(), "exception at a test's callback: bad\n");
    EXPECT_EQ(call_reporting("a test's callback", [] { return 3; }, -1), 3);
}

}  // namespace
}  // namespace tessaline
