/*
 * Tests two checks on addresses. The first takes text meant as a web address and gives back its
 * serialised form or an error, with a limit on the bytes put in. The second answers yes or no: may
 * this socket address be used with the given base URL? It compares scheme, host, port and path
 * after parsing, so different spellings of one address count as equal.
 */
#include "net/web_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

namespace tessaline::net {
namespace {

using test::repeat;

TEST(CheckWebUrl, GivesTheSerialisedAddress) {
    const struct {
        std::string input;
        std::string href;
    } cases[] = {
        {.input = "https://example.com", .href = "https://example.com/"},
        {.input = "HTTP://Example.COM:80/a?b#c", .href = "http://example.com/a?b#c"},
        {.input = "https://Bücher.example/a b", .href = "https://xn--bcher-kva.example/a%20b"},
        {.input = "https://example.com:8443", .href = "https://example.com:8443/"},
        {.input = " https://example.com/\n", .href = "https://example.com/"},
        {.input = "https://@example.com/", .href = "https://example.com/"},
        {.input = "http://127.1/", .href = "http://127.0.0.1/"},
        {.input = "http://☕.com/", .href = "http://xn--53h.com/"},
        {.input = "https://i♥ny.com/menu?a=1", .href = "https://xn--iny-zx5a.com/menu?a=1"},
        {.input = "https://-ñ.example/", .href = "https://xn----rga.example/"},
        {.input = "https://xn--ls8h.example/", .href = "https://xn--ls8h.example/"},
    };
    for (const auto& c : cases) {
        const auto result = check_web_url(c.input);
        ASSERT_TRUE(result.ok()) << c.input;
        EXPECT_EQ(*result, c.href) << c.input;
    }
}

TEST(CheckWebUrl, RefusesOtherSchemesCredentialsAndBadText) {
    // A user name or a password alone is enough for refusal. Some hosts fail the rules for
    // international names: a label may not start with a digit once another label runs right to
    // left, one label may not mix the two kinds of Arabic digits, and a zero width joiner is not
    // allowed after a plain "a".
    for (const char* input : {
             "mailto:a@b.example",
             "ftp://example.com/",
             "javascript:alert(1)",
             "file:///etc/passwd",
             "wss://example.com/",
             "about:blank",
             "data:text/html,hi",
             "tessaline-local://localhost/",
             "https://user@example.com/",
             "https://user:pw@example.com/",
             "https://:pw@example.com/",
             "https://user:@example.com/",
             "https://exa mple.com/",
             "https://[::1/",
             "https://1com.א/",
             "https://ا١۱.com/",
             "https://a\u200Db.example/",
             "http://",
             "example.com",
             "",
         }) {
        const auto result = check_web_url(input);
        ASSERT_FALSE(result.ok()) << input;
        // The message is the same whether the scheme, the credentials or the parsing was at fault.
        EXPECT_EQ(result.error(), "网址无效") << input;
    }
}

TEST(CheckWebUrl, LimitsTheTextTo2048Bytes) {
    const std::string prefix = "https://example.com/";  // 20 bytes
    // 20 + 2028 is exactly 2048, so the limit itself is still accepted; one more byte is not.
    EXPECT_TRUE(check_web_url(prefix + repeat("a", 2028)).ok());
    EXPECT_FALSE(check_web_url(prefix + repeat("a", 2029)).ok());
    // Bytes as given: two per "ü", and surrounding spaces count before they are trimmed.
    EXPECT_TRUE(check_web_url(prefix + repeat("ü", 1014)).ok());
    EXPECT_FALSE(check_web_url(prefix + repeat("ü", 1014) + "a").ok());
    // The leading space makes 2049 bytes, although the trimmed address would fit.
    EXPECT_FALSE(check_web_url(" " + prefix + repeat("a", 2028)).ok());
    // The serialisation may grow beyond the limit; only the input is measured.
    const auto grown = check_web_url(prefix + repeat(" a", 1014));
    ASSERT_TRUE(grown.ok());
    // Each " a" goes in as 2 bytes and comes out as "%20a", 4 bytes, so 2048 bytes become 4076.
    // The text ends in "a", so no space is lost to trimming.
    EXPECT_EQ(grown->size(), 20u + 4u * 1014u);
}

TEST(CheckSocketUrl, FollowsTheServiceHostAndPort) {
    // The path must match exactly, including case and the missing final slash, while query and
    // fragment are ignored. The host must be equal as a whole: containing the service's name, or
    // carrying it in the query, is not enough.
    const struct {
        const char* address;
        bool accepted;
    } cases[] = {
        {.address = "wss://tessaline.example/api/socket", .accepted = true},
        {.address = "wss://tessaline.example/api/socket?token=a%20b", .accepted = true},
        {.address = "wss://tessaline.example:443/api/socket", .accepted = true},
        {.address = "WSS://TESSALINE.example/api/socket#x", .accepted = true},
        {.address = "wss://tessaline.example:8443/api/socket", .accepted = false},
        {.address = "ws://tessaline.example/api/socket", .accepted = false},
        {.address = "https://tessaline.example/api/socket", .accepted = false},
        {.address = "wss://tessaline.example/api/socket/", .accepted = false},
        {.address = "wss://tessaline.example/api/Socket", .accepted = false},
        {.address = "wss://tessaline.example/", .accepted = false},
        {.address = "wss://user@tessaline.example/api/socket", .accepted = false},
        {.address = "wss://:pw@tessaline.example/api/socket", .accepted = false},
        {.address = "wss://other.example/api/socket", .accepted = false},
        {.address = "wss://tessaline.example.evil.example/api/socket", .accepted = false},
        {.address = "wss://evil.example/api/socket?tessaline.example", .accepted = false},
        {.address = "not a url", .accepted = false},
        {.address = "", .accepted = false},
    };
    for (const auto& c : cases) {
        // An https base calls for wss, and without a port it means 443, which is why ":443" passes
        // and ":8443" does not.
        EXPECT_EQ(check_socket_url(c.address, "https://tessaline.example"), c.accepted) << c.address;
    }
}

TEST(CheckSocketUrl, ABaseUrlWithAPortMovesTheChannelThere) {
    EXPECT_TRUE(check_socket_url("wss://localhost:8443/api/socket", "https://localhost:8443"));
    // A missing port stands for 443, so this differs from 8443 just as the written form below
    // does.
    EXPECT_FALSE(check_socket_url("wss://localhost/api/socket", "https://localhost:8443"));
    EXPECT_FALSE(check_socket_url("wss://localhost:443/api/socket", "https://localhost:8443"));
    // Hosts are compared by name and not resolved, so localhost and its usual address do not
    // match.
    EXPECT_FALSE(check_socket_url("wss://127.0.0.1:8443/api/socket", "https://localhost:8443"));
    // A written default port is no port of its own.
    EXPECT_TRUE(check_socket_url("wss://localhost/api/socket", "https://localhost:443"));
    // A base that cannot be parsed matches nothing.
    EXPECT_FALSE(check_socket_url("wss://localhost/api/socket", "not a base"));
}

}  // namespace
}  // namespace tessaline::net
