// See asio_threads_test.cpp: the same class seen by a file that includes <pthread.h> first.
#include <pthread.h>

#include <boost/asio/detail/thread.hpp>

#include <string>
#include <typeinfo>

namespace tessaline::test {
std::string asio_thread_class_after_pthread() { return typeid(boost::asio::detail::thread).name(); }
}  // namespace tessaline::test
