// The system's error texts reach the pages as UTF-8 under any code page. CTest runs this
// executable under a Chinese one: Wine takes a process's ANSI code page and the language of its
// messages from LC_ALL of the process's own environment (LC_ALL=zh_CN.GBK gives GetACP() 936,
// with or without that locale on the host; LANG alone does not, nor a child's environment block).
#include <windows.h>

#include <gtest/gtest.h>

#include <iostream>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "base/win32_text.hpp"

namespace tessaline {
namespace {

bool has_non_ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

TEST(ErrorTexts, AreUtf8UnderAChineseCodePage) {
    ASSERT_EQ(GetACP(), 936u) << "this test belongs under a Chinese code page (LC_ALL=zh_CN.GBK)";
    namespace error = boost::asio::error;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        // What the HTTPS and WebSocket clients pass on after their own words (with_cause()).
        {"Asio: connection refused", boost::system::error_code(error::connection_refused).message()},
        {"Asio: connection reset", boost::system::error_code(error::connection_reset).message()},
        {"Asio: host not found", boost::system::error_code(error::host_not_found).message()},
        {"Boost.System: access denied",
         boost::system::error_code(ERROR_ACCESS_DENIED, boost::system::system_category()).message()},
        // The file system's texts of the store and the local items.
        {"std::filesystem: path not found", error_text(std::error_code(ERROR_PATH_NOT_FOUND, std::system_category()))},
        {"Win32: file not found", win32::error_text(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        const bool valid = utf8::valid(c.text);
        std::cout << "ACP=" << GetACP() << " valid_utf8=" << valid << "  " << c.name << ": "
                  << (valid ? c.text : utf8::lossy(c.text)) << "\n";
        EXPECT_TRUE(valid) << c.name;
        // In the system's language, or the test proves nothing.
        EXPECT_TRUE(has_non_ascii(c.text)) << c.name << ": " << c.text;
    }
}

}  // namespace
}  // namespace tessaline
