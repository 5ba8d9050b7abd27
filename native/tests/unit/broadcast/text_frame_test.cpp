// Reading the channel's text frames and writing what the page drains, however deep the JSON.

#include <gtest/gtest.h>

#include <string>

#include "broadcast/service.hpp"
#include "support/fakes.hpp"

namespace tessaline::broadcast {
namespace {

using nlohmann::json;
using test::AppFixture;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
        EXPECT_EQ(json::parse(*broadcast_drain(f.app)).size(), c.queued ? 1u : 0u) << c.name;
    }
}

// However a message got into the queue, the drain writes it without recursing.
TEST(TextFrame, DrainWritesAnyDepth) {
    AppFixture f;
    json payload = json::array();
    json* inner = &payload;
    for (int i = 1; i < 100'000; ++i) {
        inner->push_back(json::array());
        inner = &inner->back();
    }
    json message = json::object();
    message["type"] = "live-ended";
    message["payload"] = std::move(payload);
    deliver_broadcast_message(f.app, std::move(message));
    const auto drained = broadcast_drain(f.app);
    ASSERT_TRUE(drained.ok());
    EXPECT_EQ(*drained, R"([{"payload":)" + nested(100'000) + R"(,"type":"live-ended"}])");
}

TEST(TextFrame, WriterWritesWhatDumpWrites) {
    for (const char* text : {R"({"b":[1,-2,3.5,1e300,18446744073709551615,"é\u0001\"\\/"],"a":{},"c":[],"d":null})",
                             R"([true,false,{"z":{"y":[[]]}},0.1,-0.0])", R"("just a string")", "12", "{}", "[]"}) {
        const auto value = json::parse(text);
        EXPECT_EQ(write_json(value), value.dump()) << text;
    }
}

}  // namespace
}  // namespace tessaline::broadcast
