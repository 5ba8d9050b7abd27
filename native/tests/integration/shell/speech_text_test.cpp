// What of a page's text the synthesiser is given: bounded, whole characters, UTF-8 only.

#include <gtest/gtest.h>

#include <string>

#include "shell/gtk/speech.hpp"

namespace tessaline::shell::gtk {
namespace {

// Runs `reading_text` over a table of texts, using repeated characters to reach its limit, and
// reports a mismatch by the name of its case.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ReadingText, KeepsShortTextAndCutsLongTextAtACharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::string read;
    };
    // The limit is 2000 characters, not bytes: 2000 of three bytes pass whole at 6000 bytes, and
    // 2500 of four bytes are cut to 8000. Invalid UTF-8 empties the whole text, so " abc" is lost
    // too.
    const Case cases[] = {
        {"a notice", "请同学们回到座位", "请同学们回到座位"},
        {"text like an option", "--voices -w /tmp/x", "--voices -w /tmp/x"},
        {"empty", "", ""},
        {"at the limit", repeat("课", 2000), repeat("课", 2000)},
        {"past the limit, three bytes a character", repeat("课", 2001), repeat("课", 2000)},
        {"past the limit, four bytes a character", repeat("\xF0\x9F\x98\x80", 2500), repeat("\xF0\x9F\x98\x80", 2000)},
        {"past the limit, one byte a character", repeat("a", 100000), repeat("a", 2000)},
        {"not UTF-8", "\xC3\x28 abc", ""},
        {"a lone surrogate", "\xED\xA0\x80", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reading_text(c.text), c.read) << c.name;
}

}  // namespace
}  // namespace tessaline::shell::gtk
