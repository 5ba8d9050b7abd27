// Every file of the program must see the same Boost.Asio thread class: under mingw-w64 Asio
// picks its POSIX one in files that included <pthread.h> first and its Windows one elsewhere,
// and two classes under one name corrupt the process. This file includes Asio before anything
// else; asio_threads_probe.cpp includes <pthread.h> first.
#include <boost/asio/detail/thread.hpp>

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace tessaline::test {
std::string asio_thread_class_after_pthread();
}

namespace {

TEST(AsioThreads, OneThreadClassInEveryFile) {
    EXPECT_EQ(typeid(boost::asio::detail::thread).name(), tessaline::test::asio_thread_class_after_pthread());
}

}  // namespace
