// Reading the channel's text frames and writing what the page drains, however deep the JSON.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/shared.hpp"
#include "base/json_writer.hpp"
#include "broadcast/service.hpp"
#include "support/fakes.hpp"

namespace tessaline::broadcast {
namespace {

using nlohmann::json;
using test::AppFixture;

// Gives depth arrays inside one another: nested(3) is "[[[]]]". For 0 the result is an empty
// string, which is not valid JSON.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Only a "type" at the top level of an object decides, and the last one wins if it is repeated.
// Valid JSON without a known type is ignored, while text that does not parse as a whole is
// invalid. Depth counts the outer object too: nested(127) inside it makes 128 levels and is
// accepted, nested(128) makes 129 and is refused.
TEST(TextFrame, WhatAFrameHolds) {
    const struct {
        const char* name;
        std::string text;
        TextFrame kind;
        bool queued;
    } cases[] = {
        {"ready", R"({"type":"ready"})", TextFrame::ready, false},
        {"a notice", R"({"type":"text","id":"x","text":"下课"})", TextFrame::message, true},
        {"live", R"({"type":"live","id":"x"})", TextFrame::message, true},
        {"live ended", R"({"type":"live-ended"})", TextFrame::message, true},
        {"another type", R"({"type":"quiz"})", TextFrame::ignored, false},
        {"a type that is no string", R"({"type":5})", TextFrame::ignored, false},
        {"a type given twice", R"({"type":"text","type":"ready"})", TextFrame::ready, false},
        {"a type nested deeper", R"({"x":{"type":"text"}})", TextFrame::ignored, false},
        {"no type", R"({"text":"x"})", TextFrame::ignored, false},
        {"a number", "5", TextFrame::ignored, false},
        {"an array", R"([{"type":"text"}])", TextFrame::ignored, false},
        {"plain words", "hello", TextFrame::invalid, false},
        {"text after the value", R"({"type":"text"} x)", TextFrame::invalid, false},
        {"a notice 128 deep", R"({"type":"text","payload":)" + nested(127) + "}", TextFrame::message, true},
        {"a notice 129 deep", R"({"type":"text","payload":)" + nested(128) + "}", TextFrame::invalid, false},
        {"a notice 100,000 deep", R"({"type":"text","payload":)" + nested(100'000) + "}", TextFrame::invalid, false},
    };
    for (const auto& c : cases) {
        AppFixture f;
        EXPECT_EQ(read_text_frame(f.app, c.text), c.kind) << c.name;
        // Only a frame read as a message may reach the inbox; "ready" is reported to the caller
        // and never queued.
        EXPECT_EQ(json::parse(*broadcast_drain(f.app)).size(), c.queued ? 1u : 0u) << c.name;
    }
}

// However a message got into the queue, the drain writes it without recursing.
TEST(TextFrame, DrainWritesAnyDepth) {
    AppFixture f;
    // The tree is built from the outside in with a loop. The outermost array and 99,999 pushes
    // make 100,000 levels, and inner stays valid because a parent is not changed again after its
    // child is added.
    json payload = json::array();
    json* inner = &payload;
    for (int i = 1; i < 100'000; ++i) {
        inner->push_back(json::array());
        inner = &inner->back();
    }
    json message = json::object();
    message["type"] = "live-ended";
    // The payload is moved, here and into the delivery, because copying a tree this deep would
    // recurse once for each level.
    message["payload"] = std::move(payload);
    deliver_broadcast_message(f.app, std::move(message));
    const auto drained = broadcast_drain(f.app);
    ASSERT_TRUE(drained.ok());
    // The text is compared directly, since parsing and dumping the result would bring back the
    // recursion this test is about. "payload" comes before "type" by key order.
    EXPECT_EQ(*drained, R"([{"payload":)" + nested(100'000) + R"(,"type":"live-ended"}])");
}

// The drain writes each message as nlohmann's dump of its tree would, with the stamp that
// delivery set.
TEST(TextFrame, DrainWritesWhatTheTreeWould) {
    // In an order that no rule of the queue takes anything out.
    const std::string frames[] = {
        // A repeated name keeps its last value, in the place of its name.
        R"({"type":"live-ended","a":1,"b":2,"a":{"x":[1]},"type":"live-ended"})",
        R"({"type":"text","id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"下课","display":false})",
        R"( { "zeta" : 1 , "type" : "text" , "alpha" : [ 2 , { "d" : 1 , "c" : { "b" : [ ] , "a" : { } } } ] } )",
        // Byte-wise key order: a control byte first, upper case before lower, UTF-8 after ASCII.
        R"({"type":"live","é":1,"z":2,"Z":3,"\u0001":4,"a\"b":5,"a":6,"":7,"id":"l-1"})",
        R"({"type":"text","s":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000\u001f\u007f\u2028é"})",
        R"({"type":"text","n":[0,-0,1,-1,1.0,-0.0,0.1,1e2,1E-2,2.5e+3,18446744073709551615,-9223372036854775808,18446744073709551616,1.7976931348623157e308,5e-324]})",
        R"({"type":"text","b":[true,false,null],"expires":"theirs","ttlMs":"5000"})",
        R"({"type":"live","until":1,"ttlMs":-7})",
        R"({"type":"text","deep":)" + std::string(120, '[') + R"({"k":{"j":1,"i":2}})" + std::string(120, ']') + "}",
        R"({"type":"text","text":")" + std::string(70'000, 'w') + R"("})",
    };
    // Everything goes into one inbox: 10 frames, 2 audio chunks and 4 direct messages make 16
    // entries, below the limit of 32, so nothing is pushed out.
    AppFixture f;
    json expected = json::array();
    for (const auto& frame : frames) {
        ASSERT_EQ(read_text_frame(f.app, frame), TextFrame::message) << frame;
        expected.push_back(json::parse(frame));
    }
    // The length is given because the first byte is zero and a plain C string would end there. The
    // bytes 0x80 and 0xff must come out as 128 and 255, not as negative numbers.
    deliver_pcm_chunk(f.app, std::string("\x00\x01\x7f\x80\xff", 5));
    expected.push_back({{"type", "pcm"}, {"bytes", {0, 1, 127, 128, 255}}});
    // An empty chunk is still queued, with an empty array of bytes.
    deliver_pcm_chunk(f.app, "");
    expected.push_back({{"type", "pcm"}, {"bytes", json::array()}});
    // Arrays, strings and numbers have no type to act on and must come out unchanged; the live
    // object gets its stamp like one read from a frame.
    for (const char* message : {R"([{"b":1,"a":"\u00e9"},"x",[]])", R"("alone")", "12.0", R"({"type":"live","z":{"y":2,"x":1}})"}) {
        deliver_broadcast_message(f.app, json::parse(message));
        expected.push_back(json::parse(message));
    }

    const std::string drained = *broadcast_drain(f.app);
    const auto list = json::parse(drained);
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Asking a value that is not an object for a member by name would throw, so those entries
        // are left for the final comparison.
        if (!expected[i].is_object()) continue;
        const auto type = expected[i].value("type", "");
        const char* stamp = type == "text" ? "expires" : type == "live" ? "until" : nullptr;
        if (stamp == nullptr) continue;
        ASSERT_TRUE(list[i][stamp].is_number_integer()) << i;
        // The stamp depends on the clock, so after the check that it is an integer it is copied
        // into the expected tree. That also covers the frames that brought their own "expires" or
        // "until", which delivery replaces.
        expected[i][stamp] = list[i][stamp];
    }
    // The raw text is compared, so key order, number forms and escapes all have to match, not just
    // the values.
    EXPECT_EQ(drained, expected.dump());
    EXPECT_NE(drained.find(R"({"a":{"x":[1]},"b":2,"type":"live-ended"})"), std::string::npos);
    EXPECT_NE(drained.find(R"({"bytes":[0,1,127,128,255],"type":"pcm"})"), std::string::npos);
}

// The lifetime from "ttlMs" as the frame wrote it: only a plain integer of the signed 64-bit range.
TEST(TextFrame, LifetimesFromTheFrame) {
    // Each ttl is the raw JSON of the value. 5.0 and 1e3 are whole numbers but not written as
    // plain integers, so they give the default. The largest signed value is accepted and then
    // capped, which yields the same 30,000 as the value one above it that is rejected. The
    // smallest signed value counts as negative and gives 1.
    const struct {
        const char* ttl;
        const char* type;
        std::int64_t lifetime;
    } cases[] = {
        {"5000", "text", 5'000},
        {"0", "text", 1},
        {"-0", "text", 1},
        {"-9223372036854775808", "text", 1},
        {"9223372036854775807", "text", 30'000},
        {"9223372036854775808", "text", 30'000},
        {"-9223372036854775809", "text", 30'000},
        {"5.0", "text", 30'000},
        {"1e3", "text", 30'000},
        {R"("5000")", "text", 30'000},
        {"true", "text", 30'000},
        {"[5000]", "text", 30'000},
        {"100000", "live", 100'000},
        {"600000", "live", 300'000},
    };
    for (const auto& c : cases) {
        AppFixture f;
        // The value is spliced in as written, which is why the string case carries its own quotes.
        const std::string frame = R"({"type":")" + std::string(c.type) + R"(","ttlMs":)" + c.ttl + "}";
        const auto before = now_ms();
        ASSERT_EQ(read_text_frame(f.app, frame), TextFrame::message) << frame;
        const auto after = now_ms();
        const auto list = json::parse(*broadcast_drain(f.app));
        ASSERT_EQ(list.size(), 1u) << frame;
        // Text keeps its stamp under "expires" and live under "until"; at() throws if the expected
        // one is absent.
        const auto stamp = list[0].at(std::string(c.type) == "text" ? "expires" : "until").get<std::int64_t>();
        EXPECT_GE(stamp, before + c.lifetime) << frame;
        EXPECT_LE(stamp, after + c.lifetime) << frame;
    }
}

// write_tree must agree with the compact dump for nested, empty and scalar values, including the
// largest unsigned integer, negative zero and escaped characters.
TEST(TextFrame, WriterWritesWhatDumpWrites) {
    for (const char* text : {R"({"b":[1,-2,3.5,1e300,18446744073709551615,"é\u0001\"\\/"],"a":{},"c":[],"d":null})",
                             R"([true,false,{"z":{"y":[[]]}},0.1,-0.0])", R"("just a string")", "12", "{}", "[]"}) {
        const auto value = json::parse(text);
        EXPECT_EQ(tessaline::json::write_tree(value), value.dump()) << text;
    }
}

}  // namespace
}  // namespace tessaline::broadcast
