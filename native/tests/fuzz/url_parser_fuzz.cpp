// The URL parser and the address rules built on it: any text parsed without a crash, and a
// serialised URL parses again to the same serialisation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "net/url.hpp"
#include "net/web_address.hpp"

namespace {

void serialisation_is_stable(const tessaline::Result<tessaline::net::Url>& url) {
    if (!url) return;
    const std::string href = url->href();
    const auto again = tessaline::net::parse_url(href);
    tessaline::fuzz::check(again.ok(), "a serialised URL parses", href);
    tessaline::fuzz::check(again->href() == href, "a serialised URL keeps its serialisation", href + "\n" + again->href());
    (void)url->origin();
    (void)url->port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const net::Url base = net::parse_url("https://example.com/a/b?c#d").value();

    serialisation_is_stable(net::parse_url(text));
    serialisation_is_stable(net::parse_url(text, base));

    // Normalising percent-encodes, which can lengthen an address past the 2048 bytes that
    // check_web_url accepts; only a normalised address within that limit must be accepted again.
    if (const auto web = net::check_web_url(text); web && web->size() <= 2048) {
        const auto again = net::check_web_url(*web);
        fuzz::check(again.ok() && *again == *web, "a normalised web address is accepted as it is", *web);
    }
    (void)net::check_socket_url(text, "https://service.test");
    (void)net::percent_decode(text);
    return 0;
}
