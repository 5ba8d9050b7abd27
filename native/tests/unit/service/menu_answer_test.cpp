/*
 * Tests the reader that turns the service's JSON menu answer into a code id, a revision, an
 * optional default id and a list of items. Tables of small answers fix which shapes are taken and
 * which fail as a whole. Further tests cover names given twice, and how the filter and the limit
 * passed by the caller choose the items. The helpers build answers too long or too deep to write
 * out.
 */
#include "service/menu_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline {
namespace {

struct ReadCase {
    // Printed when a row fails, since the text itself may be huge.
    const char* name;
    std::string text;
    bool ok;
};

const ItemFilter keep_all = [](const RemoteItem&) { return true; };

// The depth is the number of brackets opened, so nested(2) is "[[]]".
std::string nested(std::size_t depth, const std::string& inside = "") {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

// The first zero is in the starting text, so the loop adds n - 1 more: zeros(3) is "[0,0,0]". Even
// n = 0 gives one zero.
std::string zeros(std::size_t n) {
    std::string out = "[0";
    for (std::size_t i = 1; i < n; ++i) out += ",0";
    return out + "]";
}

TEST(MenuResponseReader, TableOfCases) {
    const std::string item = R"({"id":"i","title":"t","url":"u","color":"c"})";
    // The answer and its items may each come as an object or as an array read by position; an
    // item's fifth place, the icon, may be left out or null. A revision must be a whole number
    // written without a fraction, up to 2^64 - 1. The depth limit counts the outer object, so
    // nested(127) inside it makes 128 and passes, while nested(128) makes 129. The 20,000 nested
    // arrays must come back as an error and not exhaust the stack.
    const ReadCase cases[] = {
        {"codeId only", R"({"codeId":"C"})", true},
        {"without codeId", R"({"items":[],"revision":1})", false},
        {"codeId null", R"({"codeId":null})", false},
        {"items null", R"({"codeId":"C","items":null})", false},
        {"items object", R"({"codeId":"C","items":{}})", false},
        {"revision negative", R"({"codeId":"C","revision":-1})", false},
        {"revision float", R"({"codeId":"C","revision":1.0})", false},
        {"revision beyond the float range", R"({"codeId":"C","revision":1e400})", false},
        {"revision max", R"({"codeId":"C","revision":18446744073709551615})", true},
        {"revision max+1", R"({"codeId":"C","revision":18446744073709551616})", false},
        {"defaultId number", R"({"codeId":"C","defaultId":1})", false},
        {"item bad", R"({"codeId":"C","items":[{"id":"i"}]})", false},
        {"item a number", R"({"codeId":"C","items":[0]})", false},
        {"item title an object", R"({"codeId":"C","items":[{"id":"i","title":{},"url":"u","color":"c"}]})", false},
        {"item icon null", R"({"codeId":"C","items":[{"id":"i","title":"t","url":"u","color":"c","icon":null}]})", true},
        {"item icon a number", R"({"codeId":"C","items":[{"id":"i","title":"t","url":"u","color":"c","icon":1}]})", false},
        {"item with an unknown nested member", R"({"codeId":"C","items":[{"x":[{"id":1}],"id":"i","title":"t","url":"u","color":"c"}]})", true},
        {"item as 4 array", R"({"codeId":"C","items":[["i","t","u","c"]]})", true},
        {"item as 5 array", R"({"codeId":"C","items":[["i","t","u","c",null]]})", true},
        {"item as 3 array", R"({"codeId":"C","items":[["i","t","u"]]})", false},
        {"item as 6 array", R"({"codeId":"C","items":[["i","t","u","c",null,1]]})", false},
        {"one bad item among good ones", R"({"codeId":"C","items":[)" + item + "," + item + R"(,{}]})", false},
        {"array of 4", R"([[)" + item + R"(],null,2,"C"])", true},
        {"array of 3", R"([[],null,2])", false},
        {"array of 5", R"([[],null,2,"C",1])", false},
        {"array of zeros", zeros(100'000), false},
        {"items of zeros", R"({"codeId":"C","items":)" + zeros(100'000) + "}", false},
        {"a string", R"("menu")", false},
        {"a number", "3", false},
        {"empty object", "{}", false},
        {"empty text", "", false},
        {"not JSON", "<html>", false},
        {"text after the value", R"({"codeId":"C"} x)", false},
        {"a byte order mark", "\xEF\xBB\xBF{\"codeId\":\"C\"}", false},
        {"128 deep in an unknown member", R"({"codeId":"C","x":)" + nested(127) + "}", true},
        {"129 deep in an unknown member", R"({"codeId":"C","x":)" + nested(128) + "}", false},
        {"20,000 nested arrays", nested(20'000), false},
    };
    for (const auto& c : cases) {
        // The limit of 24 is above the item count of every accepted row, so it plays no part here.
        auto r = read_menu_response(c.text, keep_all, 24);
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    }
}

// A name given twice counts by its last value, as in the parsed value the answer stands for:
// an earlier value that would fail is forgotten.
TEST(MenuResponseReader, RepeatedNamesKeepTheLastValue) {
    auto r = read_menu_response(R"({"codeId":"A","codeId":"B","defaultId":"x","defaultId":null})", keep_all, 24);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->codeId, "B");
    // Revision and items are missing from this answer, which is allowed and gives 0 and an empty
    // list.
    EXPECT_EQ(r->revision, 0u);
    EXPECT_TRUE(r->items.empty());
    // The later null clears the "x" read before it.
    EXPECT_FALSE(r->defaultId.has_value());

    // The last value decides in both directions: it rescues a bad earlier one and spoils a good
    // one. Rows with the items ahead of codeId also show that the order of names does not matter.
    const ReadCase cases[] = {
        {"a bad list, then a good one", R"({"items":[{"id":5}],"codeId":"C","items":[["i","t","u","c"]]})", true},
        {"a good list, then a bad one", R"({"items":[["i","t","u","c"]],"codeId":"C","items":[{}]})", false},
        {"a list that is no list, then one", R"({"items":5,"codeId":"C","items":[]})", true},
        {"a bad codeId, then a good one", R"({"codeId":1,"codeId":"C"})", true},
        {"a good codeId, then a bad one", R"({"codeId":"C","codeId":null})", false},
        {"a bad revision, then a good one", R"({"codeId":"C","revision":-1,"revision":3})", true},
        {"an item's bad title, then a good one", R"({"codeId":"C","items":[{"id":"i","title":1,"url":"u","color":"c","title":"t"}]})", true},
    };
    for (const auto& c : cases) {
        auto read = read_menu_response(c.text, keep_all, 24);
        EXPECT_EQ(read.ok(), c.ok) << c.name << (read.ok() ? "" : ": " + read.error());
    }
    // The second list replaces the first and is not added to it, so one item is left, not two.
    auto replaced = read_menu_response(R"({"items":[["a","t","u","c"]],"items":[["b","t","u","c"]],"codeId":"C"})", keep_all, 24);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    ASSERT_EQ(replaced->items.size(), 1u);
    EXPECT_EQ(replaced->items[0].id, "b");

    auto big = read_menu_response(R"({"codeId":"A","revision":18446744073709551615})", keep_all, 24);
    ASSERT_TRUE(big.ok()) << big.error();
    // The value must be kept as an integer: a double would round it up to 2^64.
    EXPECT_EQ(big->revision, 18446744073709551615ULL);
}

// Only the items the filter keeps stay, the first `limit` of them, in the service's order;
// every item is still read, so a bad one after the limit fails the answer.
TEST(MenuResponseReader, KeepsOnlyTheFirstItemsTheFilterTakes) {
    std::string items;
    for (int n = 0; n < 30; ++n) {
        if (n > 0) items += ',';
        items += R"({"id":")" + std::to_string(n) + R"(","title":"t","url":"u","color":"c","icon":"data:)" +
                 std::to_string(n) + "\"}";
    }
    // Records each id the filter is asked about, in order, so the test can see when the asking
    // stops.
    std::vector<std::string> offered;
    const ItemFilter odd = [&offered](const RemoteItem& item) {
        offered.push_back(item.id);
        // std::stoi throws on text that is not a number, so the filter relies on being offered
        // numeric ids only.
        return std::stoi(item.id) % 2 == 1;
    };
    auto r = read_menu_response(R"({"codeId":"C","items":[)" + items + "]}", odd, 3);
    ASSERT_TRUE(r.ok()) << r.error();
    // The odd ids 1, 3 and 5 fill the limit of three.
    ASSERT_EQ(r->items.size(), 3u);
    EXPECT_EQ(r->items[0], (RemoteItem{"1", "t", "u", "c", "data:1"}));
    EXPECT_EQ(r->items[2].id, "5");
    // Once 5 is kept the limit is reached, and items 6 to 29 are not offered. This must be checked
    // before the next read, which appends to the same list.
    EXPECT_EQ(offered, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));

    // The added item lacks title, url and color. It comes long after the limit, yet it still fails
    // the whole answer.
    auto late_bad = read_menu_response(R"({"codeId":"C","items":[)" + items + R"(,{"id":"x"}]})", odd, 3);
    EXPECT_FALSE(late_bad.ok());
}

}  // namespace
}  // namespace tessaline
