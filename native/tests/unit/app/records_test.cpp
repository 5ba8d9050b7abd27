#include "app/records.hpp"
#include "base/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tessaline {
namespace {

constexpr const char* default_store_json =
    R"({"deviceId":"","deviceName":"","menu":[],"localByCode":{},"codeId":"","revision":0,)"
    R"("defaultId":null,"lastValidated":0,"position":null,"autoStart":false})";

TEST(StoreWriter, DefaultRecordHasExactBytes) {
    auto bytes = write_store_data(StoreData{});
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, default_store_json);
}

StoreData full_store() {
    StoreData s;
    s.deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.deviceName = "教室 0f8fad";
    s.menu = {RemoteItem{"a1", "备课\t平台", "https://example.com/a?b=\"c\"", "teal", std::nullopt},
              RemoteItem{"a2", "Slash/Back\\", "https://example.com/", "blue", "data:image/png;base64,AAAA"}};
    s.localByCode["CODE-1"] = {LocalItem{"l1", "本地", "/home/t/课件/index.html"}};
    s.localByCode["CODE-2"] = {};
    s.codeId = "CODE-1";
    s.revision = 18446744073709551615ULL;
    s.defaultId = "a2";
    s.lastValidated = -9223372036854775807LL - 1;
    s.position = SavedPosition{100.0, -0.5};
    s.autoStart = true;
    return s;
}

TEST(StoreWriter, FullRecordRoundTrips) {
    const StoreData s = full_store();
    auto bytes = write_store_data(s);
    ASSERT_TRUE(bytes.ok());
    auto back = read_store_data(*bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
    EXPECT_NE(bytes->find(R"("position":{"x":100.0,"y":-0.5})"), std::string::npos) << *bytes;
    EXPECT_NE(bytes->find(R"("icon":null)"), std::string::npos);
    EXPECT_NE(bytes->find(R"("title":"备课\t平台")"), std::string::npos);
    EXPECT_NE(bytes->find(R"("title":"Slash/Back\\")"), std::string::npos);
}

TEST(StoreWriter, EscapesControlCharacters) {
    StoreData s;
    s.deviceName = std::string("q\"b\\s\b\f\n\r\t") + '\x01' + '\x1f' + "\x7f/é";
    auto bytes = write_store_data(s);
    ASSERT_TRUE(bytes.ok());
    EXPECT_NE(bytes->find(R"("deviceName":"q\"b\\s\b\f\n\r\t\u0001\u001f)" "\x7f/é\""), std::string::npos) << *bytes;
}

TEST(StoreWriter, PathThatIsNotUnicodeStopsTheWrite) {
    StoreData s;
    s.localByCode["C"] = {LocalItem{"l1", "t", std::filesystem::path(std::string("/tmp/\xff\xfe.html"))}};
    auto bytes = write_store_data(s);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "path contains invalid UTF-8 characters");
}

struct FloatCase {
    double value;
    const char* text;
};

TEST(StoreWriter, FloatsAreShortestWithWholeNumbersKeepingAFraction) {
    const FloatCase cases[] = {
        {100.0, "100.0"},     {1432.0, "1432.0"},   {-0.0, "-0.0"},     {0.0, "0.0"},     {0.1, "0.1"},
        {-12.75, "-12.75"},   {1e16, "1e16"},       {1e15, "1000000000000000.0"},
        {1.5e300, "1.5e300"}, {1e-7, "1e-7"},       {0.0001, "0.0001"}, {123456.789, "123456.789"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(write_saved_position(out, SavedPosition{c.value, 0.0}).ok()) << c.value;
        EXPECT_EQ(out, std::string(R"({"x":)") + c.text + R"(,"y":0.0})") << c.value;
        auto back = read_store_data(std::string(R"({"position":)") + out + "}");
        ASSERT_TRUE(back.ok()) << c.text;
        EXPECT_EQ(back->position->x, c.value) << c.text;
    }
}

TEST(StoreWriter, NumbersThatAreNotFiniteStopTheWrite) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const SavedPosition cases[] = {{nan, 0.0}, {0.0, nan}, {inf, 1.0}, {1.0, -inf}};
    for (const auto& position : cases) {
        StoreData s;
        s.position = position;
        auto bytes = write_store_data(s);
        ASSERT_FALSE(bytes.ok()) << *bytes;
        EXPECT_EQ(bytes.error(), json::non_finite_text);
    }
}

struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
};

TEST(StoreReader, TableOfCases) {
    const std::string item = R"({"id":"i","title":"t","url":"https://a/","color":"teal"})";
    const ReadCase cases[] = {
        {"empty object", "{}", true},
        {"empty array", "[]", false},
        {"empty text", "", false},
        {"white space only", " \n\t", false},
        {"a string", R"("x")", false},
        {"null", "null", false},
        {"BOM before object", "\xEF\xBB\xBF{}", false},
        {"line break after object", "{}\r\n \t", true},
        {"second object after", "{}{}", false},
        {"text after value", "{} x", false},
        {"defaultId null", R"({"defaultId":null})", true},
        {"position null", R"({"position":null})", true},
        {"deviceId null", R"({"deviceId":null})", false},
        {"menu null", R"({"menu":null})", false},
        {"localByCode null", R"({"localByCode":null})", false},
        {"revision null", R"({"revision":null})", false},
        {"autoStart null", R"({"autoStart":null})", false},
        {"deviceId twice", R"({"deviceId":"a","deviceId":"b"})", false},
        {"deviceId in other case skipped", R"({"DeviceId":1,"deviceid":[{}]})", true},
        {"unknown member skipped", R"({"extra":{"a":[1,2,{"b":null}]},"deviceId":"x"})", true},
        {"unknown member repeated", R"({"extra":1,"extra":2})", true},
        {"unknown member malformed", R"({"extra":[1,}"deviceId":"x"})", false},
        {"revision -1", R"({"revision":-1})", false},
        {"revision 2.0", R"({"revision":2.0})", false},
        {"revision 1e3", R"({"revision":1e3})", false},
        {"revision max", R"({"revision":18446744073709551615})", true},
        {"revision max+1", R"({"revision":18446744073709551616})", false},
        {"revision as string", R"({"revision":"1"})", false},
        {"lastValidated 1.5", R"({"lastValidated":1.5})", false},
        {"lastValidated min", R"({"lastValidated":-9223372036854775808})", true},
        {"lastValidated min-1", R"({"lastValidated":-9223372036854775809})", false},
        {"autoStart as number", R"({"autoStart":1})", false},
        {"position x integer", R"({"position":{"x":100,"y":2}})", true},
        {"position as array", R"({"position":[1,2]})", true},
        {"position array too short", R"({"position":[1]})", false},
        {"position array too long", R"({"position":[1,2,3]})", false},
        {"position missing y", R"({"position":{"x":1}})", false},
        {"position x null", R"({"position":{"x":null,"y":1}})", false},
        {"position x string", R"({"position":{"x":"1","y":1}})", false},
        {"position x underflows", R"({"position":{"x":1e-400,"y":-2.5E-999}})", true},
        {"position x overflows", R"({"position":{"x":1e400,"y":0}})", false},
        {"position y overflows negative", R"({"position":{"x":0,"y":-1.8e308}})", false},
        {"position x whole beyond the float range", R"({"position":{"x":1)" + std::string(400, '0') + R"(,"y":0}})", false},
        {"menu item full", R"({"menu":[)" + item + "]}", true},
        {"menu item icon null", R"({"menu":[{"id":"i","title":"t","url":"u","color":"c","icon":null}]})", true},
        {"menu item without color", R"({"menu":[{"id":"i","title":"t","url":"u"}]})", false},
        {"menu item as 4 array", R"({"menu":[["i","t","u","c"]]})", true},
        {"menu item as 3 array", R"({"menu":[["i","t","u"]]})", false},
        {"menu item as 6 array", R"({"menu":[["i","t","u","c",null,1]]})", false},
        {"menu item id twice", R"({"menu":[{"id":"i","id":"j","title":"t","url":"u","color":"c"}]})", false},
        {"local item without path", R"({"localByCode":{"C":[{"id":"i","title":"t"}]}})", false},
        {"local list not array", R"({"localByCode":{"C":{}}})", false},
        {"store as 8 array", R"(["","",[],{},"",0,null,0])", false},
        {"store as 9 array", R"(["","",[],{},"",0,null,0,null])", true},
        {"store as 10 array", R"(["","",[],{},"",0,null,0,null,true])", true},
        {"store as 11 array", R"(["","",[],{},"",0,null,0,null,true,1])", false},
        {"invalid UTF-8 in string", "{\"deviceName\":\"\xC3\x28\"}", false},
        {"lone surrogate escape", R"({"deviceName":"\ud800"})", false},
        {"surrogate pair escape", R"({"deviceName":"\ud83d\ude00"})", true},
        {"raw control character", "{\"deviceName\":\"a\x01\"}", false},
        {"leading zero", R"({"revision":01})", false},
        {"trailing comma", R"({"deviceId":"a",})", false},
        {"deep nesting", std::string(R"({"x":)") + std::string(200, '[') + std::string(200, ']') + "}", false},
    };
    for (const auto& c : cases) {
        auto r = read_store_data(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    }
}

TEST(StoreReader, ValuesOfNotableCases) {
    auto r = read_store_data(
        R"({"position":{"x":100,"y":2.5},"localByCode":{"C":[{"id":"1","title":"a","path":"/a"}],)"
        R"("C":[{"id":"2","title":"b","path":"/b"}]},"deviceName":"\u6559\u5ba4","revision":7})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->position, (SavedPosition{100.0, 2.5}));
    ASSERT_EQ(r->localByCode.size(), 1u);
    ASSERT_EQ(r->localByCode["C"].size(), 1u);
    EXPECT_EQ(r->localByCode["C"][0].id, "2");  // the later list wins
    EXPECT_EQ(r->deviceName, "教室");
    EXPECT_EQ(r->revision, 7u);

    auto array_form = read_store_data(R"(["d","n",[],{},"c",3,"x",-4,[1.5,2]])");
    ASSERT_TRUE(array_form.ok()) << array_form.error();
    EXPECT_EQ(array_form->deviceId, "d");
    EXPECT_EQ(array_form->defaultId, "x");
    EXPECT_EQ(array_form->lastValidated, -4);
    EXPECT_EQ(array_form->position, (SavedPosition{1.5, 2.0}));
    EXPECT_FALSE(array_form->autoStart);

    // Beyond the smallest subnormal a number reads as zero of its sign, as any JSON reader rounds it.
    auto tiny = read_store_data(R"({"position":{"x":1e-400,"y":-0.0000001e-330}})");
    ASSERT_TRUE(tiny.ok()) << tiny.error();
    EXPECT_EQ(tiny->position->x, 0.0);
    EXPECT_FALSE(std::signbit(tiny->position->x));
    EXPECT_TRUE(std::signbit(tiny->position->y));
    EXPECT_EQ(tiny->position->y, 0.0);

    auto dup = read_store_data(R"({"deviceId":"a","deviceId":"b"})");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), "duplicate field `deviceId`");

    auto missing = read_store_data(R"({"menu":[{"id":"i","title":"t","url":"u"}]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `color`");
}

const ItemFilter keep_all = [](const RemoteItem&) { return true; };

std::string nested(std::size_t depth, const std::string& inside = "") {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

std::string zeros(std::size_t n) {
    std::string out = "[0";
    for (std::size_t i = 1; i < n; ++i) out += ",0";
    return out + "]";
}

TEST(MenuResponseReader, TableOfCases) {
    const std::string item = R"({"id":"i","title":"t","url":"u","color":"c"})";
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
    EXPECT_EQ(r->revision, 0u);
    EXPECT_TRUE(r->items.empty());
    EXPECT_FALSE(r->defaultId.has_value());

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
    auto replaced = read_menu_response(R"({"items":[["a","t","u","c"]],"items":[["b","t","u","c"]],"codeId":"C"})", keep_all, 24);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    ASSERT_EQ(replaced->items.size(), 1u);
    EXPECT_EQ(replaced->items[0].id, "b");

    auto big = read_menu_response(R"({"codeId":"A","revision":18446744073709551615})", keep_all, 24);
    ASSERT_TRUE(big.ok()) << big.error();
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
    std::vector<std::string> offered;
    const ItemFilter odd = [&offered](const RemoteItem& item) {
        offered.push_back(item.id);
        return std::stoi(item.id) % 2 == 1;
    };
    auto r = read_menu_response(R"({"codeId":"C","items":[)" + items + "]}", odd, 3);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->items.size(), 3u);
    EXPECT_EQ(r->items[0], (RemoteItem{"1", "t", "u", "c", "data:1"}));
    EXPECT_EQ(r->items[2].id, "5");
    EXPECT_EQ(offered, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));

    auto late_bad = read_menu_response(R"({"codeId":"C","items":[)" + items + R"(,{"id":"x"}]})", odd, 3);
    EXPECT_FALSE(late_bad.ok());
}

}  // namespace
}  // namespace tessaline
