/*
 * Checks which texts count as JSON and what can be read from them. Validation, the test tree and
 * Document are run over the same table and must agree, so that no text is accepted by one and
 * refused by another. Refused text becomes an empty object, which lets callers look up members
 * without a separate failure path.
 */
#include "base/json_document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json.hpp"

namespace tessaline::json {
namespace {

// Depth 2 gives "[[]]"; the inside text goes between the innermost brackets.
std::string nested(std::size_t depth, const std::string& inside = "") {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}, so the number does not add a level.
std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
    return out + "1" + std::string(depth, '}');
}

struct WellFormedCase {
    const char* name;
    std::string text;
    bool ok;
};

TEST(JsonDocument, WellFormedTableOfCases) {
    // Pairs of cases mark the limits: 128 levels pass and 129 fail, for arrays and objects alike,
    // and a number too small for a float passes while one too large fails.
    const WellFormedCase cases[] = {
        {"an object", R"({"a":[1,{"b":null}]})", true},
        {"any value with space around it", " \n[1, \"a\"]\t", true},
        {"a number", "-0.5e-400", true},
        {"a number beyond the float range", "[1e400]", false},
        {"empty text", "", false},
        {"not JSON", "<html>", false},
        {"text after the value", R"({"a":1} x)", false},
        {"two values", "{}{}", false},
        {"a byte order mark", "\xEF\xBB\xBF{}", false},
        {"invalid UTF-8", "\"\xC3\x28\"", false},
        {"a lone surrogate", R"("\ud800")", false},
        {"128 deep", nested(128), true},
        {"129 deep", nested(129), false},
        {"128 deep in objects", nested_objects(128), true},
        {"129 deep in objects", nested_objects(129), false},
        {"100,000 deep", nested(100'000), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(well_formed(c.text), c.ok) << c.name;
        EXPECT_EQ(test::parse_tree(c.text).has_value(), c.ok) << c.name;
        // Accepted text is kept byte for byte, including the space around it.
        EXPECT_EQ(Document::parse(c.text).text(), c.ok ? c.text : "{}") << c.name;
    }
}

TEST(JsonDocument, TreeIsWhatNlohmannReads) {
    for (const char* text : {R"({"b":[1,-2,3.5,18446744073709551615,"\u00e9"],"a":{"x":null,"y":true}})",
                             R"({"k":1,"k":2})", R"([[],{},""])", "1e-400"}) {
        const auto tree = test::parse_tree(text);
        ASSERT_TRUE(tree) << text;
        EXPECT_EQ(*tree, nlohmann::json::parse(text)) << text;
        // nlohmann treats 1 and 1.0 as equal, so the dumps are compared as well to catch a number
        // stored as the wrong type.
        EXPECT_EQ(tree->dump(), nlohmann::json::parse(text).dump()) << text;
    }
}

TEST(JsonDocument, MembersOfTheTopLevelObject) {
    // An empty error with has_error true means the member is there but is not a string. For a
    // repeated name the last one decides, so "a" followed by [1] gives no string.
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> error;
        bool has_error;
    } cases[] = {
        {"a string member", R"({"error":"无效","x":1})", "无效", true},
        {"an empty string", R"({"error":""})", "", true},
        {"a number", R"({"error":5})", std::nullopt, true},
        {"an object", R"({"error":{"error":"inner"}})", std::nullopt, true},
        {"the last of a repeated name", R"({"error":"a","error":"b"})", "b", true},
        {"a string, then not one", R"({"error":"a","error":[1]})", std::nullopt, true},
        {"only deeper down", R"({"x":{"error":"inner"},"y":["error","z"]})", std::nullopt, false},
        {"a top-level array", R"(["error","x"])", std::nullopt, false},
        {"not JSON", "error", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto document = Document::parse(c.text);
        EXPECT_EQ(document.string_member("error"), c.error) << c.name;
        EXPECT_EQ(document.has_member("error"), c.has_error) << c.name;
    }
    // A default document reads the same as one made from refused text.
    EXPECT_EQ(Document().text(), "{}");
    EXPECT_EQ(test::document(nlohmann::json{{"url", "wss://a"}}).string_member("url"), "wss://a");
}

}  // namespace
}  // namespace tessaline::json
