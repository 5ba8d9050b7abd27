#include "platform/linux/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace tessaline {
namespace {

TEST(NamedThread, JobRunsNamedWithItsStackAndIsWaitedFor) {
    std::string name_at_start;
    std::size_t stack = 0;
    auto ran = platform::run_named_thread("gen-context", 8 * 1024 * 1024, [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        name_at_start = name;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    // Set before the job's first line, not at some moment after the thread started.
    EXPECT_EQ(name_at_start, "gen-context");
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(NamedThread, ThreadThatCannotBeCreatedGivesTheSystemsReason) {
    bool ran_job = false;
    // A stack larger than the address space cannot be had.
    auto ran = platform::run_named_thread("too-big", std::size_t{1} << 62, [&] { ran_job = true; });
    ASSERT_FALSE(ran.ok());
    EXPECT_FALSE(ran.error().empty());
    EXPECT_FALSE(ran_job);
}

}  // namespace
}  // namespace tessaline
