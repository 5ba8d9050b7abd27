#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace tessaline::net {
namespace {

struct HrefCase {
    const char* input;
    const char* href;  // nullptr: the input does not parse
};

void expect_cases(const std::vector<HrefCase>& cases) {
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        if (c.href == nullptr) {
            EXPECT_FALSE(url.ok()) << "input: " << c.input << "\ngot: " << (url.ok() ? url->href() : "");
        } else {
            ASSERT_TRUE(url.ok()) << "input: " << c.input << "\nerror: " << url.error();
            EXPECT_EQ(url->href(), c.href) << "input: " << c.input;
        }
    }
}

TEST(UrlParser, HostsOfSpecialSchemes) {
    expect_cases({
        {.input = "https://example.com", .href = "https://example.com/"},
        {.input = "https://EXAMPLE.com./a/../b", .href = "https://example.com./b"},
        {.input = "https://exa%41mple.com/", .href = "https://exaample.com/"},
        {.input = "https://a_b-c.example/", .href = "https://a_b-c.example/"},
        // Forbidden code points, also once percent-decoded.
        {.input = "http://exa mple.com", .href = nullptr},
        {.input = "https://a%2Fb.example", .href = nullptr},
        {.input = "https://exa%23mple.org", .href = nullptr},
        {.input = "https://ex%00ample.com/", .href = nullptr},
        {.input = "https://bü%00.example/", .href = nullptr},
        {.input = "https://a<b.example/", .href = nullptr},
        {.input = "https://exa%mple.org", .href = nullptr},
        {.input = "https://ü.a|b/", .href = nullptr},
        // No host at all.
        {.input = "http://", .href = nullptr},
        {.input = "http://?", .href = nullptr},
        {.input = "https://:443", .href = nullptr},
        {.input = "https://user:pass@", .href = nullptr},
    });
}

using test::repeat;

// Host names read as the web view reads them: UTS #46 without hyphen, length or STD3 rules,
// with the Bidi rule over the whole name and the joiner rules.
TEST(UrlParser, InternationalDomainNames) {
    const std::string e64 = repeat("é", 64);
    const std::string a64 = repeat("a", 64);
    const std::string n20 = repeat("ñ", 20);
    const std::string n20_ascii = "xn--id" + repeat("a", 20);
    std::string long_name;
    std::string long_name_ascii;
    for (int i = 0; i < 20; ++i) {
        long_name += (i == 0 ? "" : ".") + n20;
        long_name_ascii += (i == 0 ? "" : ".") + n20_ascii;
    }
    const struct {
        std::string input;
        std::optional<std::string> href;  // nothing: refused
    } cases[] = {
        // Symbols and emoji; a variation selector is dropped, "½" is mapped to "1⁄2".
        {.input = "http://☕.com/", .href = "http://xn--53h.com/"},
        {.input = "https://❤️.com/", .href = "https://xn--qei.com/"},
        {.input = "https://🇺🇸.com/", .href = "https://xn--w77hd.com/"},
        {.input = "https://©.com/", .href = "https://xn--gba.com/"},
        {.input = "https://½.com/", .href = "https://xn--12-c6t.com/"},
        {.input = "https://i♥ny.com/", .href = "https://xn--iny-zx5a.com/"},
        {.input = "http://ñ!.com/", .href = "http://xn--!-qga.com/"},
        {.input = "http://ñ_x.com/", .href = "http://xn--_x-yja.com/"},
        {.input = "ws://☕/", .href = "ws://xn--53h/"},
        {.input = "file://☕/x", .href = "file://xn--53h/x"},
        {.input = "foo://☕/", .href = "foo://%E2%98%95/"},
        // Mapped, normalised, non-transitional.
        {.input = "https://Bücher.example/", .href = "https://xn--bcher-kva.example/"},
        {.input = "https://faß.example/", .href = "https://xn--fa-hia.example/"},
        {.input = "https://ς.example/", .href = "https://xn--3xa.example/"},
        {.input = "http://a\u00ADb.com/", .href = "http://ab.com/"},
        {.input = "http://%EF%BB%BF.com/", .href = "http://.com/"},
        // A-labels in either case, as written once lower-cased; bad ones refused.
        {.input = "http://xn--53h.com/", .href = "http://xn--53h.com/"},
        {.input = "http://XN--53H.COM/", .href = "http://xn--53h.com/"},
        {.input = "http://a.xn--53h.com/", .href = "http://a.xn--53h.com/"},
        {.input = "https://xn--ls8h.example/", .href = "https://xn--ls8h.example/"},
        {.input = "https://XN--BCHER-KVA.example/", .href = "https://xn--bcher-kva.example/"},
        {.input = "https://xn--zca.example/", .href = "https://xn--zca.example/"},
        {.input = "https://xn--a.example/", .href = std::nullopt},
        {.input = "https://xn--.example/", .href = std::nullopt},
        {.input = "https://xn---.example/", .href = std::nullopt},
        {.input = "https://xn--abc-.example/", .href = std::nullopt},
        {.input = "https://xn--ü.example/", .href = std::nullopt},
        {.input = "http://xn--ab--ñ.com/", .href = std::nullopt},
        // Hyphens anywhere.
        {.input = "http://-ñ.com/", .href = "http://xn----rga.com/"},
        {.input = "http://ñ-.com/", .href = "http://xn----qga.com/"},
        {.input = "http://ab--ñ.com/", .href = "http://xn--ab---jqa.com/"},
        {.input = "http://-a-.com/", .href = "http://-a-.com/"},
        {.input = "http://ab--c.com/", .href = "http://ab--c.com/"},
        {.input = "https://Bücher.-a_b-.example/", .href = "https://xn--bcher-kva.-a_b-.example/"},
        // No DNS length rules; empty labels kept.
        {.input = "http://" + e64 + ".com/", .href = "http://xn--9c" + repeat("a", 64) + ".com/"},
        {.input = "http://" + a64 + ".com/", .href = "http://" + a64 + ".com/"},
        {.input = "http://" + long_name + "/", .href = "http://" + long_name_ascii + "/"},
        // Squared words, each mapped to a whole word: the name grows on its way.
        {.input = "http://㌀㌁㌂㌃㌄㌅㌆㌇㌈㌉㌊㌋㌌㌍㌎㌏㌐㌑㌒㌓㌔㌕㌖㌗㌘㌙㌚㌛㌜㌝㌞㌟㌠㌡㌢㌣㌤㌥㌦㌧㌨㌩㌪㌫"
                   "㌬㌭㌮㌯㌰㌱㌲㌳㌴㌵㌶㌷㌸㌹㌺㌻㌼㌽㌾㌿㍀㍁㍂㍃㍄㍅㍆㍇㍈㍉㍊㍋㍌㍍㍎㍏㍐㍑㍒㍓㍔㍕㍖㍗.com/",
         .href = "http://xn--bckababaaabjiaaaaadaa4a2aoaw1aazcba5aaakayaaaa9abb3atbbcdcbalwcaf9cwewbag3jc4kbgh7dya"
                 "exidh3lad5d6fvhd6bx3b3bd7loaxhbmgb9dbn1zlbxnccsebddflajacacr7cppl6ds3dza8d7lwfa7k8a0h7ao7fc1n4ey"
                 "fdb4bj0hdf8l9a0wf9mmb6hbeb8nba0ntd4cf5d6fcbcb6oba6btgbr4h7b6gbc76cb6c1v1f4jraic0dk2dwbfj2b4fbncn"
                 "g1bjlhgppecdmfglfgelhdfcbb8jseb6bcnbeenb9ho36a2f04agacdhpb9aueccik7anhfbeocdljoc69skaocbelkddkwc"
                 "fimqecvmncoc2aidcmb.com/"},
        {.input = "http://ñ..com/", .href = "http://xn--ida..com/"},
        {.input = "http://.ñ/", .href = "http://.xn--ida/"},
        {.input = "http://ñ.com./", .href = "http://xn--ida.com./"},
        {.input = "http://./", .href = "http://./"},
        {.input = "http://。/", .href = "http://./"},
        // The Bidi rule holds for every label once one label is right-to-left.
        {.input = "http://א.com/", .href = "http://xn--4db.com/"},
        {.input = "http://com.א/", .href = "http://com.xn--4db/"},
        {.input = "http://a1.אב/", .href = "http://a1.xn--4dbc/"},
        {.input = "http://א1.com/", .href = "http://xn--1-zhc.com/"},
        {.input = "http://0a.ñ/", .href = "http://0a.xn--ida/"},
        {.input = "http://0a.א/", .href = std::nullopt},
        {.input = "http://1.אב/", .href = std::nullopt},
        {.input = "http://ب.0a/", .href = std::nullopt},
        {.input = "https://1com.א/", .href = std::nullopt},
        {.input = "https://-com.א/", .href = std::nullopt},
        {.input = "https://ا١۱.com/", .href = std::nullopt},
        {.input = "http://1א.com/", .href = std::nullopt},
        {.input = "http://אa.com/", .href = std::nullopt},
        // Joiners only where their context allows them.
        {.input = "http://क्\u200Dष.com/", .href = "http://xn--11b2ezcw70k.com/"},
        {.input = "http://ب\u200Cل.com/", .href = "http://xn--ngb0d921i.com/"},
        {.input = "http://a\u200Db.com/", .href = std::nullopt},
        {.input = "http://a\u200Cb.com/", .href = std::nullopt},
        {.input = "http://ñ\u200D.com/", .href = std::nullopt},
        // Full-width and ideographic dots separate labels.
        {.input = "http://a。b/", .href = "http://a.b/"},
        {.input = "http://a｡b/", .href = "http://a.b/"},
        {.input = "http://ñ．com/", .href = "http://xn--ida.com/"},
        {.input = "http://Ｅｘａｍｐｌｅ．ｃｏｍ/", .href = "http://example.com/"},
        {.input = "https://ＢÜcher。example/", .href = "https://xn--bcher-kva.example/"},
        {.input = "http://１２７.０.０.１/", .href = "http://127.0.0.1/"},
        {.input = "http://127。0。0。1/", .href = "http://127.0.0.1/"},
        {.input = "http://ñ.42/", .href = std::nullopt},
        // Percent-encoded names are decoded first.
        {.input = "http://%E2%98%95.com/", .href = "http://xn--53h.com/"},
        {.input = "https://b%C3%BCcher.example/", .href = "https://xn--bcher-kva.example/"},
        {.input = "https://%C3%B1%2E.com/", .href = "https://xn--ida..com/"},
        {.input = "https://b%FFcher.example/", .href = std::nullopt},
        {.input = "https://ñ%3C.example/", .href = std::nullopt},
        {.input = "https://ñ%25.example/", .href = std::nullopt},
        // Forbidden once mapped, disallowed, unassigned, a leading combining mark.
        {.input = "http://＜.com/", .href = std::nullopt},
        {.input = "http://℀.com/", .href = std::nullopt},
        {.input = "http://ñ＃.com/", .href = std::nullopt},
        {.input = "http://ñ\x7F.com/", .href = std::nullopt},
        {.input = "http://\uFFFD.com/", .href = std::nullopt},
        {.input = "http://\u0378.com/", .href = std::nullopt},
        {.input = "http://\u0301a.com/", .href = std::nullopt},
        // Letters of Unicode 14 and 15.
        {.input = "http://\u0870.com/", .href = "http://xn--cxb.com/"},
        {.input = "http://\U00011F04.com/", .href = "http://xn--x43d.com/"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.ok()) << "input: " << c.input << "\ngot: " << (url.ok() ? url->href() : "");
        } else if (!url.ok()) {
            ADD_FAILURE() << "input: " << c.input << "\nerror: " << url.error();
        } else {
            EXPECT_EQ(url->href(), *c.href) << "input: " << c.input;
        }
    }
}

TEST(UrlParser, Ipv4Forms) {
    expect_cases({
        {.input = "http://0x7f.1/", .href = "http://127.0.0.1/"},
        {.input = "http://127.1", .href = "http://127.0.0.1/"},
        {.input = "http://0300.0250.0.1", .href = "http://192.168.0.1/"},
        {.input = "http://4294967295/", .href = "http://255.255.255.255/"},
        {.input = "http://0xFFFFFFFF/", .href = "http://255.255.255.255/"},
        {.input = "http://0x/", .href = "http://0.0.0.0/"},
        {.input = "http://127.0.0.1./", .href = "http://127.0.0.1/"},
        {.input = "http://1.256/", .href = "http://1.0.1.0/"},
        {.input = "http://%31%32%37.0.0.1/", .href = "http://127.0.0.1/"},
        {.input = "http://4294967296/", .href = nullptr},
        {.input = "http://99999999999999999999999/", .href = nullptr},
        {.input = "http://256.0.0.1/", .href = nullptr},
        {.input = "http://1.2.3.4.5/", .href = nullptr},
        {.input = "http://1.2.3.09/", .href = nullptr},
        {.input = "http://1..2/", .href = nullptr},
        {.input = "https://test.42/", .href = nullptr},
        {.input = "https://test.0x1g/", .href = "https://test.0x1g/"},
        {.input = "https://42.test/", .href = "https://42.test/"},
    });
}

TEST(UrlParser, Ipv6Forms) {
    expect_cases({
        {.input = "http://[::1]:80/", .href = "http://[::1]/"},
        {.input = "http://[1:0:0:0:0:0:0:1]/", .href = "http://[1::1]/"},
        {.input = "http://[0:0:0:0:0:0:0:0]/", .href = "http://[::]/"},
        {.input = "http://[1:0:0:2:0:0:0:3]/", .href = "http://[1:0:0:2::3]/"},
        {.input = "http://[1:0:2:0:3:0:4:0]/", .href = "http://[1:0:2:0:3:0:4:0]/"},
        {.input = "http://[ABCD:0001::]/", .href = "http://[abcd:1::]/"},
        {.input = "http://[::ffff:192.168.0.1]/", .href = "http://[::ffff:c0a8:1]/"},
        {.input = "https://[::1]:8443/x", .href = "https://[::1]:8443/x"},
        {.input = "http://[::1/", .href = nullptr},
        {.input = "http://[::1]x/", .href = nullptr},
        {.input = "http://[:1]/", .href = nullptr},
        {.input = "http://[1::2::3]/", .href = nullptr},
        {.input = "http://[1:2:3:4:5:6:7:8:9]/", .href = nullptr},
        {.input = "http://[1:2:3]/", .href = nullptr},
        {.input = "http://[1:2:3:]/", .href = nullptr},
        {.input = "http://[12345::]/", .href = nullptr},
        {.input = "http://[::127.0.0.256]/", .href = nullptr},
        {.input = "http://[::127.00.0.1]/", .href = nullptr},
        {.input = "http://[::127.0.0]/", .href = nullptr},
        {.input = "http://[www.example.com]/", .href = nullptr},
        {.input = "http://[%3A%3A1]/", .href = nullptr},
    });
}

TEST(UrlParser, PortsAndCredentials) {
    expect_cases({
        {.input = "https://example.com:443/", .href = "https://example.com/"},
        {.input = "http://example.com:80/", .href = "http://example.com/"},
        {.input = "http://example.com:443/", .href = "http://example.com:443/"},
        {.input = "wss://example.com:443/x", .href = "wss://example.com/x"},
        {.input = "ws://example.com:80", .href = "ws://example.com/"},
        {.input = "https://example.com:08443/", .href = "https://example.com:8443/"},
        {.input = "https://example.com:/", .href = "https://example.com/"},
        {.input = "https://example.com:65535/", .href = "https://example.com:65535/"},
        {.input = "https://example.com:65536/", .href = nullptr},
        {.input = "https://example.com:7z/", .href = nullptr},
        {.input = "https://example.com:demo", .href = nullptr},
        {.input = "https://user:pass@example.com/", .href = "https://user:pass@example.com/"},
        {.input = "https://us er:pä:ss@example.com/", .href = "https://us%20er:p%C3%A4%3Ass@example.com/"},
        {.input = "https://a@b@example.com/", .href = "https://a%40b@example.com/"},
        {.input = "https://:pw@example.com", .href = "https://:pw@example.com/"},
        {.input = "https://@example.com/", .href = "https://example.com/"},
    });
}

TEST(UrlParser, SlashesAndWhitespace) {
    expect_cases({
        {.input = "https:example.org", .href = "https://example.org/"},
        {.input = "https://////example.com///", .href = "https://example.com///"},
        {.input = "http:///x", .href = "http://x/"},
        {.input = "http:\\\\example.com\\a\\b", .href = "http://example.com/a/b"},
        {.input = "https://example.com\\a/b\\..\\c", .href = "https://example.com/a/c"},
        {.input = "  \t https://example.com/ \n", .href = "https://example.com/"},
        {.input = "\x01\x1f https://example.com/a \x1f", .href = "https://example.com/a"},
        {.input = "ht\ntps://exa\tmple.com/a\rb", .href = "https://example.com/ab"},
        {.input = "HTTPS://example.com/", .href = "https://example.com/"},
    });
}

TEST(UrlParser, PathQueryAndFragment) {
    expect_cases({
        {.input = "https://example.com/a/./b/../c", .href = "https://example.com/a/c"},
        {.input = "https://example.com/a/%2e/b/%2E%2e/c", .href = "https://example.com/a/c"},
        {.input = "https://example.com/a/.%2E", .href = "https://example.com/"},
        {.input = "https://example.com/..", .href = "https://example.com/"},
        {.input = "https://example.com/a/..?q", .href = "https://example.com/?q"},
        {.input = "https://example.com/a/.", .href = "https://example.com/a/"},
        {.input = "https://example.org//", .href = "https://example.org//"},
        {.input = "https://example.com/foo bar/ü", .href = "https://example.com/foo%20bar/%C3%BC"},
        {.input = "https://example.com/a\"<>`{}^|", .href = "https://example.com/a%22%3C%3E%60%7B%7D%5E|"},
        {.input = "https://example/%?%#%", .href = "https://example/%?%#%"},
        {.input = "https://example.com/%zz%41", .href = "https://example.com/%zz%41"},
        {.input = "https://example.com/[]?[]#[]", .href = "https://example.com/[]?[]#[]"},
        {.input = "https://example.com/?a b'c\"<>", .href = "https://example.com/?a%20b%27c%22%3C%3E"},
        {.input = "https://example.com/?q=ü&r=`#f ü`\"<>#", .href = "https://example.com/?q=%C3%BC&r=`#f%20%C3%BC%60%22%3C%3E#"},
        {.input = "https://example.com?", .href = "https://example.com/?"},
        {.input = "https://example.com#", .href = "https://example.com/#"},
        {.input = "foo://h/?a'b", .href = "foo://h/?a'b"},
    });
}

TEST(UrlParser, OtherSchemes) {
    expect_cases({
        {.input = "about:blank", .href = "about:blank"},
        {.input = "ABOUT:blank", .href = "about:blank"},
        {.input = "data:text/html,<b>hi there</b>", .href = "data:text/html,<b>hi there</b>"},
        {.input = "data:text/plain,a ?b", .href = "data:text/plain,a%20?b"},
        {.input = "mailto:a@b.example", .href = "mailto:a@b.example"},
        {.input = "javascript:alert(1)", .href = "javascript:alert(1)"},
        {.input = "blob:https://example.com/0f8fad5b", .href = "blob:https://example.com/0f8fad5b"},
        {.input = "web+demo:/.//not-a-host/", .href = "web+demo:/.//not-a-host/"},
        {.input = "foo://", .href = "foo://"},
        {.input = "foo://exa[mple.org", .href = nullptr},
        {.input = "ftp://example.com:21/a", .href = "ftp://example.com/a"},
        {.input = "file:///etc/passwd", .href = "file:///etc/passwd"},
        {.input = "file://localhost/etc", .href = "file:///etc"},
        {.input = "file://loc%61lhost/", .href = "file:///"},
        {.input = "file:///C|/demo", .href = "file:///C:/demo"},
        {.input = "file://server/share", .href = "file://server/share"},
        {.input = "example", .href = nullptr},
        {.input = "1http://example.com", .href = nullptr},
        {.input = "", .href = nullptr},
    });
}

TEST(UrlParser, LocalSchemeKeepsHostAndResolvesPath) {
    const auto url = parse_url("tessaline-local://localhost/img/../pics/a%20b.png?v=2#top");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme(), "tessaline-local");
    EXPECT_FALSE(url->is_special());
    EXPECT_EQ(url->host_kind(), HostKind::opaque);
    EXPECT_EQ(url->host(), "localhost");
    EXPECT_EQ(url->path(), "/pics/a%20b.png");
    EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"pics", "a%20b.png"}));
    EXPECT_EQ(url->query(), "v=2");
    EXPECT_EQ(url->fragment(), "top");

    const auto root = parse_url("tessaline-local://localhost/");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->path(), "/");
    EXPECT_EQ(root->href(), "tessaline-local://localhost/");

    // Encoded dot segments are resolved too; an encoded slash is not a separator.
    const auto up = parse_url("tessaline-local://localhost/a/%2e%2E/%2E%2e/x%2F..%2Fy");
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up->path(), "/x%2F..%2Fy");
}

TEST(UrlParser, OpaquePathsHaveNoHost) {
    const auto url = parse_url("about:blank");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->scheme(), "about");
    EXPECT_TRUE(url->has_opaque_path());
    EXPECT_FALSE(url->has_host());
    EXPECT_EQ(url->path(), "blank");
    EXPECT_EQ(url->origin(), "null");
}

TEST(UrlParser, ComponentsOfASpecialUrl) {
    const auto url = parse_url("HTTPS://u:p@Example.COM:8443/a/b?c#d");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "u");
    EXPECT_EQ(url->password(), "p");
    EXPECT_EQ(url->host_kind(), HostKind::domain);
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "c");
    EXPECT_EQ(url->fragment(), "d");

    const auto plain = parse_url("wss://example.com/x");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->port(), std::nullopt);
    EXPECT_EQ(plain->port_or_default(), 443);
    EXPECT_EQ(plain->query(), std::nullopt);
}

TEST(UrlParser, Origins) {
    const struct {
        const char* input;
        const char* origin;
    } cases[] = {
        {.input = "https://Example.com:443/a?b", .origin = "https://example.com"},
        {.input = "https://example.com:8443/a", .origin = "https://example.com:8443"},
        {.input = "http://[::1]:8080/", .origin = "http://[::1]:8080"},
        {.input = "wss://example.com/api/socket", .origin = "wss://example.com"},
        {.input = "blob:https://example.com:8443/0f8fad5b", .origin = "https://example.com:8443"},
        {.input = "blob:data:text/plain,x", .origin = "null"},
        {.input = "file:///etc/passwd", .origin = "null"},
        {.input = "tessaline-local://localhost/", .origin = "null"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.ok()) << c.input;
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

TEST(UrlParser, RelativeReferences) {
    const auto base = parse_url("https://example.com/a/b?x#y");
    ASSERT_TRUE(base.ok());
    const struct {
        const char* input;
        const char* href;
    } cases[] = {
        {.input = "c", .href = "https://example.com/a/c"},
        {.input = "../c", .href = "https://example.com/c"},
        {.input = "/c", .href = "https://example.com/c"},
        {.input = "\\example\\..\\demo/.\\", .href = "https://example.com/demo/"},
        {.input = "//other.example/c", .href = "https://other.example/c"},
        {.input = "https:c", .href = "https://example.com/a/c"},
        {.input = "?q", .href = "https://example.com/a/b?q"},
        {.input = "#f", .href = "https://example.com/a/b?x#f"},
        {.input = "", .href = "https://example.com/a/b?x"},
        {.input = "hello:world", .href = "hello:world"},
        {.input = "http://other.example", .href = "http://other.example/"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input, *base);
        ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.input;
    }

    const auto blank = parse_url("about:blank");
    ASSERT_TRUE(blank.ok());
    const auto fragment = parse_url("#x", *blank);
    ASSERT_TRUE(fragment.ok());
    EXPECT_EQ(fragment->href(), "about:blank#x");
    EXPECT_FALSE(parse_url("x", *blank).ok());
}

TEST(UrlParser, SerialisationReadsBackTheSame) {
    for (const char* input : {"https://Bücher.example/a b/../c?d e#f g", "http://[1:0:0:0:0:0:0:1]:81/%2e/x",
                              "web+demo:/a/..//not-a-host/", "https://u:p@0x7f.1/", "file:///C|/x",
                              "data:text/plain,a ?b"}) {
        const auto first = parse_url(input);
        ASSERT_TRUE(first.ok()) << input;
        const auto second = parse_url(first->href());
        ASSERT_TRUE(second.ok()) << first->href();
        EXPECT_EQ(second->href(), first->href());
        EXPECT_EQ(*second, *first) << input;
    }
}

TEST(UrlParser, ErrorsHaveText) {
    const auto url = parse_url("https://exa mple.com/");
    ASSERT_FALSE(url.ok());
    EXPECT_FALSE(url.error().empty());
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
    EXPECT_EQ(percent_decode("%25%s%1G"), "%%s%1G");
    EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
    EXPECT_EQ(percent_decode("%C3%bc"), "ü");
    EXPECT_EQ(percent_decode("%FF%00"), std::string("\xFF\0", 2));
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode(""), "");
}

}  // namespace
}  // namespace tessaline::net
