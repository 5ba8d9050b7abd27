/*
 * Tests turning UUID text into bytes and back, and making random UUIDs. One 16-byte sample anchors
 * both the parser and the formatter tests, so the two must agree on byte order. Generated ids have
 * no known value, so they are checked by shape, by a round trip through parser and formatter, and
 * for being distinct.
 */
#include "net/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessaline::net {
namespace {

// The bytes stand in the order of the text, two digits each: 0x0f gives the leading "0f" and 0x0e
// the final "0e".
constexpr Uuid sample = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                         0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};

TEST(UuidParser, AcceptsTheFourForms) {
    for (const char* text : {
             "0f8fad5bd9cb469fa16570867728950e",
             "0F8FAD5BD9CB469FA16570867728950E",
             "0f8fad5b-d9cb-469f-a165-70867728950e",
             "0F8FAD5B-d9cb-469F-A165-70867728950e",
             "{0f8fad5b-d9cb-469f-a165-70867728950e}",
             "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
             "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E",
         }) {
        const auto id = parse_uuid(text);
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(*id, sample) << text;
    }
}

TEST(UuidParser, RefusesEverythingElse) {
    // Length alone does not decide: the rows with a moved hyphen or with the last hyphen at the
    // end still have 36 characters, so the positions must be checked too.
    for (const char* text : {
             "",
             "abc",
             "0f8fad5bd9cb469fa16570867728950",             // 31 digits
             "0f8fad5bd9cb469fa16570867728950e0",           // 33 digits
             "0f8fad5g-d9cb-469f-a165-70867728950e",       // not hex
             "0f8fad5bd-9cb-469f-a165-70867728950e",       // hyphen moved
             "0f8fad5b-d9cb-469f-a165_70867728950e",       // other separator
             "0f8fad5b-d9cb-469f-a16570867728950e-",
             "{0f8fad5bd9cb469fa16570867728950e}",         // braces need the hyphenated form
             "(0f8fad5b-d9cb-469f-a165-70867728950e)",
             "{0f8fad5b-d9cb-469f-a165-70867728950e",
             "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",  // the prefix is lower case
             "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
             "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
             " 0f8fad5b-d9cb-469f-a165-70867728950e",
             "0f8fad5b-d9cb-469f-a165-70867728950e ",
             "+f8fad5b-d9cb-469f-a165-70867728950e",
         }) {
        EXPECT_FALSE(parse_uuid(text).has_value()) << text;
    }
}

TEST(UuidFormat, IsLowerCaseHyphenated) {
    EXPECT_EQ(format_uuid(sample), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Zero bytes still take two digits each; dropping leading zeros would shorten the text.
    EXPECT_EQ(format_uuid(Uuid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidV4, HasVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto text = new_uuid_v4_text();
        ASSERT_TRUE(text.ok()) << text.error();
        ASSERT_EQ(text->size(), 36u);
        for (std::size_t j = 0; j < text->size(); ++j) {
            const char c = (*text)[j];
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                EXPECT_EQ(c, '-') << *text;
            } else {
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *text;
            }
        }
        // Index 14 opens the third group, whose first digit is the version.
        EXPECT_EQ((*text)[14], '4') << *text;
        // The variant fixes the top two bits of this digit to 10, leaving 1000 to 1011, that is 8,
        // 9, a or b.
        EXPECT_NE(std::string("89ab").find((*text)[19]), std::string::npos) << *text;
        const auto back = parse_uuid(*text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(format_uuid(*back), *text);
        seen.insert(*text);
    }
    // The set drops duplicates, so a repeated id would leave fewer than 64.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tessaline::net
