/*
 * Pins the exact JSON that write_store_data and write_saved_position produce, and which texts
 * read_store_data accepts. The writer cases build a record in memory, serialize it and compare the
 * whole text or fragments of it, and feed it back to the reader where a round trip matters. The
 * reader cases are mostly a table of texts with the expected verdict, followed by checks of the
 * values and error texts behind some of them. Both directions return a result, so ok() is asserted
 * before the value or error() is used. The cases share nothing but a constant and the full_store
 * builder.
 */
#include "app/records.hpp"
#include "base/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace tessaline {
namespace {

// Member order and the lack of spaces are part of the expectation, so adding, renaming or moving a
// member changes this text. The empty optionals defaultId and position appear as null and are not
// left out.
constexpr const char* default_store_json =
    R"({"deviceId":"","deviceName":"","menu":[],"localByCode":{},"codeId":"","revision":0,)"
    R"("defaultId":null,"lastValidated":0,"position":null,"autoStart":false})";

TEST(StoreWriter, DefaultRecordHasExactBytes) {
    auto bytes = write_store_data(StoreData{});
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, default_store_json);
}

// Each of the ten members gets a value other than its default, so one that the writer or reader
// loses cannot go unnoticed by looking like a default.
StoreData full_store() {
    StoreData s;
    s.deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.deviceName = "教室 0f8fad";
    // The tab and the quotes need escaping, and the two items cover both an icon that is absent
    // and one that is set.
    s.menu = {RemoteItem{"a1", "备课\t平台", "https://example.com/a?b=\"c\"", "teal", std::nullopt},
              RemoteItem{"a2", "Slash/Back\\", "https://example.com/", "blue", "data:image/png;base64,AAAA"}};
    s.localByCode["CODE-1"] = {LocalItem{"l1", "本地", "/home/t/课件/index.html"}};
    // A code with an empty list must come back as a key with no items, which is not the same as a
    // missing key.
    s.localByCode["CODE-2"] = {};
    s.codeId = "CODE-1";
    // The largest 64-bit unsigned value. Passing it through a double or a signed integer on the
    // way would change it.
    s.revision = 18446744073709551615ULL;
    s.defaultId = "a2";
    // The smallest 64-bit signed value, written as a subtraction because 9223372036854775808 does
    // not fit in a long long before the minus applies.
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
    // In a raw literal \t is a backslash and a letter, whereas the title in full_store holds a
    // real tab. The match therefore proves that the tab was escaped.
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
    // The bad path sits in a list inside the map, so its error has to travel up through the nested
    // writes to the caller's result.
    s.localByCode["C"] = {LocalItem{"l1", "t", test::not_unicode_path(".html")}};
    auto bytes = write_store_data(s);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "path contains invalid UTF-8 characters");
}

// The text is compared character by character, and the value doubles as the expected result of
// reading that text back.
struct FloatCase {
    double value;
    const char* text;
};

TEST(StoreWriter, FloatsAreShortestWithWholeNumbersKeepingAFraction) {
    // The rows fix where the notation changes: 1e15 is written out with ".0" but 1e16 takes an
    // exponent, and 0.0001 stays plain but 1e-7 does not. 5e-324 is the smallest positive double.
    const FloatCase cases[] = {
        {100.0, "100.0"},     {1432.0, "1432.0"},   {-0.0, "-0.0"},     {0.0, "0.0"},     {0.1, "0.1"},
        {-12.75, "-12.75"},   {1e16, "1e16"},       {1e15, "1000000000000000.0"},
        {1.5e300, "1.5e300"}, {1e-7, "1e-7"},       {0.0001, "0.0001"}, {123456.789, "123456.789"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        json::Writer writer;
        ASSERT_TRUE(write_saved_position(writer, SavedPosition{c.value, 0.0}).ok()) << c.value;
        const std::string out = writer.take();
        EXPECT_EQ(out, std::string(R"({"x":)") + c.text + R"(,"y":0.0})") << c.value;
        // The reader takes a whole store, so the fragment is wrapped as its position member: 0.1
        // gives {"position":{"x":0.1,"y":0.0}}.
        auto back = read_store_data(std::string(R"({"position":)") + out + "}");
        ASSERT_TRUE(back.ok()) << c.text;
        // This comparison treats -0.0 and 0.0 as equal, so the sign of a zero is covered only by
        // the text check above.
        EXPECT_EQ(back->position->x, c.value) << c.text;
    }
}

// JSON has no notation for NaN or infinity, so the write has to fail instead of producing text
// that no reader accepts.
TEST(StoreWriter, NumbersThatAreNotFiniteStopTheWrite) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each row has one bad coordinate beside a good one, so checking only x or only y would let a
    // row through.
    const SavedPosition cases[] = {{nan, 0.0}, {0.0, nan}, {inf, 1.0}, {1.0, -inf}};
    for (const auto& position : cases) {
        StoreData s;
        s.position = position;
        auto bytes = write_store_data(s);
        // The streamed value is evaluated only when the assertion fails, which is when the result
        // does hold bytes.
        ASSERT_FALSE(bytes.ok()) << *bytes;
        EXPECT_EQ(bytes.error(), json::non_finite_text);
    }
}

// Only the verdict is tabled here. What an accepted text turns into is checked in
// ValuesOfNotableCases.
struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
};

// Absent store members take their defaults, but null is accepted only for the optional ones. A
// known member given twice is an error, while unknown members are skipped, may repeat, and still
// have to be well formed and not nested too deeply. Names match by exact case.
TEST(StoreReader, TableOfCases) {
    const std::string item = R"({"id":"i","title":"t","url":"https://a/","color":"teal"})";
    // Integers must be written as integers, so 2.0 and 1e3 are refused for revision although they
    // are whole. Coordinates accept integers and underflow, but not overflow. Records may also be
    // arrays in member order, where only a trailing icon or autoStart may be left out: a store of
    // 9 or 10 elements passes, 8 or 11 does not.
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
        // The reader's error text is added only when it refused the input, because error() has a
        // meaning only then.
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    }
}

TEST(StoreReader, ValuesOfNotableCases) {
    // A repeated key inside localByCode is data and not a record member, so unlike a repeated
    // deviceId it is no error. The integer 100 has to arrive as the double 100.0.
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

    // The nine elements follow the member order of default_store_json, from deviceId to position.
    // The tenth, autoStart, is left out and keeps its default.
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
    // Zero compares equal to negative zero, so only signbit can show that the sign survived the
    // underflow.
    EXPECT_FALSE(std::signbit(tiny->position->x));
    EXPECT_TRUE(std::signbit(tiny->position->y));
    EXPECT_EQ(tiny->position->y, 0.0);

    auto dup = read_store_data(R"({"deviceId":"a","deviceId":"b"})");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), "duplicate field `deviceId`");

    // Color is required in a menu item, and the error names the missing member. Icon is absent
    // here too but is not reported, being optional.
    auto missing = read_store_data(R"({"menu":[{"id":"i","title":"t","url":"u"}]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `color`");
}

}  // namespace
}  // namespace tessaline
