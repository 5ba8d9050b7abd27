/*
 * Parses URL text, absolute or against a base, into a normalized Url and writes it back as text.
 * The input is cleaned and turned into code points, then a state machine reads it position by
 * position, fills the Url in place and hands host text to the domain, IPv4, IPv6 or opaque host
 * code. Percent-encoding happens while parsing, so the stored parts are in their final form and
 * the functions that build text just join them. Failures come back as short error texts.
 */
#include "net/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <unicode/uidna.h>

#include "base/utf8.hpp"

namespace tessaline::net {

namespace {

// Lies beyond the last code point, U+10FFFF, so it cannot be mistaken for input, and it fails
// every character class test below.
constexpr char32_t eof = 0xFFFFFFFF;

// Error texts: the parser's own; callers that show one add their context.
constexpr const char* no_base_error = "relative URL without a base";
constexpr const char* missing_host_error = "empty host";
constexpr const char* port_error = "invalid port number";
constexpr const char* domain_error = "invalid domain name";
constexpr const char* domain_code_point_error = "invalid domain character";
constexpr const char* ipv4_error = "invalid IPv4 address";
constexpr const char* ipv6_error = "invalid IPv6 address";
constexpr const char* opaque_host_error = "invalid host character";

// These tests take code points: a plain char has to go through unsigned char first, or a byte from
// 0x80 becomes a huge value where char is signed.
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The character must have passed a digit or hex test already; anything else gives a meaningless
// number. 'B' is lowered to 'b', and 1 + 10 gives 11.
unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
}

// The sets build on each other: special_query and path contain query, and userinfo contains path.
// '%' is in none of them, so an escape already in the input, such as "%2F", passes through and is
// not encoded twice.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Whether an ASCII byte is percent-encoded in a set; bytes above 0x7E always are.
bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            // '#' is left out because a fragment runs to the end of the input, so a further '#'
            // cannot start anything.
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::query:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case EncodeSet::special_query:
            // The one difference between the two query sets: "?a='b'" gets %27 twice in an https
            // URL and keeps its apostrophes under a scheme that is not special.
            return in_set(b, EncodeSet::query) || b == '\'';
        case EncodeSet::path:
            return in_set(b, EncodeSet::query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
        case EncodeSet::userinfo:
            return in_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
                   (b >= '[' && b <= ']') || b == '|';
    }
    return true;
}

// Works on the UTF-8 bytes, not on the code point, so one character can give several escapes:
// U+00E9 has the bytes C3 A9 and becomes "%C3%A9" in every set.
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string bytes;
    utf8::append(bytes, c);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (in_set(b, set)) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        } else {
            out += ch;
        }
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) utf8::append(out, c);
    return out;
}

std::u32string to_code_points(std::string_view bytes) {
    // Decoding relies on valid UTF-8: the loop below dereferences each decoded value without a
    // check.
    const std::string owned = utf8::valid(bytes) ? std::string(bytes) : utf8::lossy(bytes);
    std::u32string out;
    std::size_t pos = 0;
    while (pos < owned.size()) out += *utf8::decode(owned, pos);
    return out;
}

// Leading and trailing C0 controls and spaces go, then every tab and newline.
std::u32string clean_input(std::string_view input) {
    const std::u32string text = to_code_points(input);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] <= 0x20) ++begin;
    while (end > begin && text[end - 1] <= 0x20) --end;
    std::u32string out;
    out.reserve(end - begin);
    // These go wherever they stand, even inside the scheme or host: a line break between "ht" and
    // "tps:" leaves "https:".
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] != 0x09 && text[i] != 0x0A && text[i] != 0x0D) out += text[i];
    }
    return out;
}

// Opaque hosts are tested with this set directly. '%' is not in it, so such a host may carry
// escapes.
bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A domain is percent-decoded before this test, so a '%' that is still there came from "%25" or
// had no two hex digits after it; both are refused.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The parts are views into the argument, which must outlive them. There is at least one part, so
// callers may use back() unchecked: empty text gives one empty part, and "a.b." gives "a", "b" and
// an empty one.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// --- IDNA ---------------------------------------------------------------------------------

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

// UTS #46 without hyphen, DNS length or STD3 rules, non-transitional, with the Bidi and joiner
// rules: the processing the web view's engine runs, from the same ICU.
const UIDNA* uts46() {
    // Opened on first use and kept for the life of the process.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        // A failed open is remembered as null: names that need ICU are then refused each time,
        // while plain ASCII names still work.
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// ICU checks hyphens and lengths whatever the options; these rules are off for URLs.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> uts46_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    // ICU takes lengths as signed 32-bit numbers; stopping at half their maximum leaves room for
    // the spare bytes added to the buffer below.
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 2)) return make_error(domain_error);
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out;
    const auto convert = [&] {
        // ICU does nothing when it is handed a failed status, so the second call must start with a
        // fresh one.
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        return uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                      static_cast<std::int32_t>(out.size()), &info, &status);
    };
    // Mapping can lengthen a name; the first answer then gives the size needed.
    out.resize(domain.size() + 64);
    std::int32_t written = convert();
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // This size has no room for a closing zero. ICU answers that with a warning, which
        // U_FAILURE does not count as a failure.
        out.resize(static_cast<std::size_t>(written));
        written = convert();
    }
    // Trouble with the name itself is reported in info.errors while the status stays good, so both
    // must be looked at.
    if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) return make_error(domain_error);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Domain to ASCII, lax as URLs want it.
Result<std::string> domain_to_ascii(const std::string& domain) {
    // A plain ASCII name only needs lowering. A byte from 0x80 or an "xn--" label sends the name
    // through ICU, since the Punycode in such a label has to be checked even when the whole name
    // is ASCII.
    bool ascii = true;
    for (const char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    bool has_a_label = false;
    for (const auto label : split_on_dots(domain)) has_a_label = has_a_label || starts_with_xn(label);
    std::string result;
    if (ascii && !has_a_label) {
        // What UTS #46 does to such a name anyway.
        result.reserve(domain.size());
        for (const char ch : domain) result += static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
    } else {
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return mapped;
        result = std::move(*mapped);
    }
    // Mapping can remove characters, so a name that had some may be empty by now: a lone soft
    // hyphen maps to nothing.
    if (result.empty()) return make_error(domain_error);
    for (const char ch : result) {
        const auto b = static_cast<unsigned char>(ch);
        // This has to come after the mapping, which can produce such characters: the fullwidth
        // solidus U+FF0F becomes '/', which must not end up inside a host.
        if (b >= 0x80 || is_forbidden_domain_code_point(b)) return make_error(domain_code_point_error);
    }
    return result;
}

// --- IPv4 ---------------------------------------------------------------------------------

// Decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values beyond any valid address
// are held at a ceiling: the caller refuses them all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part is not a number, which is what makes parse_ipv4 refuse "1..2".
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" is empty at this point; it counts as zero.
    if (input.empty()) return 0;
    // Far above the largest limit the caller tests, 2^32, yet low enough that one more step, 2^40
    // * 16 + 15, cannot overflow 64 bits. The loop goes on after reaching it, so a bad digit
    // further along is still noticed.
    constexpr std::uint64_t ceiling = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        // In octal the digits stop at '7', so "08" is not a number.
        const bool digit = radix == 16 ? is_ascii_hex(c) : (c >= '0' && c < static_cast<unsigned char>('0' + radix));
        if (!digit) return std::nullopt;
        value = std::min(value * radix + hex_value(c), ceiling);
    }
    return value;
}

// The last label alone, one trailing dot aside, decides whether a host is an IPv4 address:
// "a.b.0x1f" has to parse as one or be refused, while "1.2.3.com" stays a domain.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (const char ch : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(ch));
    // Both tests are needed: "09" is all digits but not valid octal, and it must count as a number
    // here so that the host is refused and not taken for a domain.
    return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return make_error(ipv4_error);
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return make_error(ipv4_error);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return make_error(ipv4_error);
    }
    // The last part fills all the bytes that the parts before it leave. For "127.1" the limit is 1
    // << 24, and the sum below is 1 + (127 << 24) = 0x7F000001, that is 127.0.0.1.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return make_error(ipv4_error);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// --- IPv6 ---------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. `piece` is the index of the next 16-bit piece to write, and
// `compress` the index just after a "::". Pieces are stored from the left as they come; those
// after the "::" move to the end once their number is known.
Result<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Looking past the end gives eof, so the lookahead below needs no bounds checks.
    const auto c = [&](std::size_t i) { return i < input.size() ? input[i] : eof; };

    if (c(p) == ':') {
        // A colon at the start is valid only as half of "::".
        if (c(p + 1) != ':') return make_error(ipv6_error);
        p += 2;
        // The "::" takes a piece of its own, left at zero, so it stands for at least one: after
        // seven pieces it is accepted, after eight it is not.
        compress = ++piece;
    }
    while (c(p) != eof) {
        if (piece == 8) return make_error(ipv6_error);
        if (c(p) == ':') {
            // With a second "::" it would be open how many zeros each one stands for.
            if (compress) return make_error(ipv6_error);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Four hex digits at most, so the value fits the 16 bits of a piece.
        while (length < 4 && is_ascii_hex(c(p))) {
            value = value * 0x10 + hex_value(c(p));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            // An IPv4 address in the last 32 bits.
            if (length == 0) return make_error(ipv6_error);
            // These digits were read as hexadecimal; go back and read them again as decimal.
            p -= length;
            // The address needs two pieces, so index 6 is the last place where it can start.
            if (piece > 6) return make_error(ipv6_error);
            int numbers_seen = 0;
            while (c(p) != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    // Each number after the first needs a dot before it, and nothing may follow
                    // the fourth.
                    if (c(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return make_error(ipv6_error);
                    }
                }
                if (!is_ascii_digit(c(p))) return make_error(ipv6_error);
                while (is_ascii_digit(c(p))) {
                    const unsigned number = hex_value(c(p));
                    // Having no digit yet and having read a zero are kept apart to refuse leading
                    // zeros: "0" passes, "01" fails on its second digit. The range test after
                    // every digit also keeps the number from overflowing.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return make_error(ipv6_error);
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return make_error(ipv6_error);
                    ++p;
                }
                // Two numbers share a piece: for "192.168" it holds 192 first, then 192 * 0x100 +
                // 168 = 0xC0A8. Hence the step to the next piece after the second and the fourth
                // number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return make_error(ipv6_error);
            break;
        }
        if (c(p) == ':') {
            ++p;
            // A single colon must have something after it: "1:" fails here, while in "1::" the
            // second colon is left for the next turn of the loop.
            if (c(p) == eof) return make_error(ipv6_error);
        } else if (c(p) != eof) {
            // A fifth hex digit in a row ends up here as well.
            return make_error(ipv6_error);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // The pieces after "::" are swapped to the end, last one first. In "1::2", piece is 3 and
        // compress is 2, so a single swap moves the 2 from index 2 to index 7 and brings a zero
        // back.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces have to be written out.
        return make_error(ipv6_error);
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    // Starting at 1 rules out single zeros, and the strict comparison below keeps the earlier of
    // two equally long runs.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Passes over the rest of the compressed run; the first piece that is not zero ends it.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before has already written its colon, so one more completes the pair: 1,
            // six zeros and 2 give "1:", ":" and "2". At the very start both colons are still
            // missing.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = address[i];
        // The body runs at least once, so a zero outside the compressed run is written as "0".
        do {
            piece.insert(piece.begin(), hex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- hosts --------------------------------------------------------------------------------

struct Host {
    HostKind kind = HostKind::none;
    // In the form a URL shows: an IPv6 address has its brackets, a domain is lower-case ASCII.
    std::string text;
};

Result<Host> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (const char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return make_error(opaque_host_error);
        append_encoded(out, c, EncodeSet::c0_control);
    }
    return Host{out.empty() ? HostKind::empty : HostKind::opaque, out};
}

// Brackets mean IPv6 under any scheme. For a domain the order of steps matters: decoding, then
// mapping, then the number test, so that an address written with escapes is still recognised:
// "%31.1" becomes "1.1" and then 1.0.0.1.
Result<Host> parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return make_error(ipv6_error);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::move(address).take_error();
        return Host{HostKind::ipv6, serialize_ipv6(*address)};
    }
    if (is_opaque) return parse_opaque_host(input);
    // Decoding can produce bytes that are not UTF-8, so the result is made valid again before the
    // mapping sees it.
    const std::string domain = utf8::lossy(percent_decode(to_utf8(input)));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::move(ascii).take_error();
    // From here on the host is an IPv4 address or an error; it does not fall back to a domain.
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::move(ipv4).take_error();
        return Host{HostKind::ipv4, serialize_ipv4(*ipv4)};
    }
    return Host{HostKind::domain, std::move(*ascii)};
}

// --- paths --------------------------------------------------------------------------------

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Segments keep their escapes, so an escaped dot has to be recognised as it stands, in either
// case: "/a/%2E%2e/b" shortens to "/b" just as "/a/../b" does.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// "C|" counts as well as "C:"; the path state turns the bar into a colon when it stores the
// segment.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

}  // namespace

// --- the parser ---------------------------------------------------------------------------

namespace detail {

// Good for one parse: `run` moves the finished Url out. It fills the fields of `url_` directly, so
// a parse that fails halfway leaves nothing behind for the caller.
class UrlParser {
public:
    UrlParser(std::u32string input, const Url* base) : in_(std::move(input)), base_(base) {}

    Result<Url> run();

private:
    // The state tells what the next character is expected to belong to.
    // special_relative_or_authority, relative and relative_slash are entered only when there is a
    // base, which is why they use `base_` without a test.
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // Any index outside the input gives eof, so states can look ahead freely.
    [[nodiscard]] char32_t at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? in_[static_cast<std::size_t>(i)] : eof;
    }

    // Looks at input that is still to be read, where the drive letter has to be a whole segment:
    // "C:/x" and "C|" count, "C:x" does not.
    [[nodiscard]] bool starts_with_windows_drive_letter(std::ptrdiff_t from) const {
        const auto length = static_cast<std::ptrdiff_t>(in_.size()) - from;
        if (length < 2 || !is_ascii_alpha(at(from)) || (at(from + 1) != ':' && at(from + 1) != '|')) return false;
        if (length == 2) return true;
        const char32_t third = at(from + 2);
        return third == '/' || third == '\\' || third == '?' || third == '#';
    }

    void shorten_path() {
        auto& path = url_.segments_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    void set_host(Host host) {
        url_.host_kind_ = host.kind;
        url_.host_ = std::move(host.text);
    }

    // Needs a base. Path and query are left to the callers, which differ in how much of them they
    // keep.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    std::u32string in_;
    // Null when there is no base; otherwise it belongs to the caller and must live until `run`
    // returns.
    const Url* base_;
    Url url_;
};

// Each turn handles one position, with eof as a last character after the input, and the bottom of
// the loop steps forward. A state that merely picks its successor does --p first, so the successor
// sees the same character. That also brings eof back until some state takes it without stepping
// back.
Result<Url> UrlParser::run() {
    State state = State::scheme_start;
    std::u32string buffer;  // scheme, authority, host and port text
    std::string segment;    // the path segment being read, percent-encoded
    bool at_sign_seen = false;
    // Between brackets a colon belongs to the IPv6 address and does not start the port.
    bool inside_brackets = false;
    // Stays set across several '@': after the first colon everything up to the last '@' is
    // password, further colons included.
    bool password_token_seen = false;
    std::ptrdiff_t p = 0;
    const auto size = static_cast<std::ptrdiff_t>(in_.size());

    while (true) {
        const char32_t c = at(p);
        // Taken before the state acts, so the states that set the scheme ask `url_` again and do
        // not use this value.
        const bool special = url_.is_special();
        switch (state) {
            case State::scheme_start:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(c);
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    url_.scheme_ = to_utf8(buffer);
                    buffer.clear();
                    // "file" is a special scheme too, so it has to be picked out before the tests
                    // for those: its hosts and drive letters have states of their own.
                    if (url_.scheme_ == "file") {
                        state = State::file;
                    } else if (url_.is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        // With a base of the same scheme, "https:x" is a relative reference;
                        // without one, x is the host.
                        state = State::special_relative_or_authority;
                    } else if (url_.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (at(p + 1) == '/') {
                        state = State::path_or_authority;
                        // The slash has only been looked at; step over it so that the next state
                        // tests for a second one.
                        ++p;
                    } else {
                        // Without a slash after the colon the rest is plain text: "mailto:a@b" has
                        // neither a host nor segments.
                        url_.opaque_path_ = true;
                        state = State::opaque_path;
                    }
                } else {
                    // Not a scheme after all: read the whole input again as a reference.
                    buffer.clear();
                    state = State::no_scheme;
                    // The step at the bottom of the loop makes this 0.
                    p = -1;
                }
                break;

            case State::no_scheme:
                // An opaque path has no segments to resolve against, so such a base can only be
                // given a new fragment.
                if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return make_error(no_base_error);
                if (base_->opaque_path_) {
                    url_.scheme_ = base_->scheme_;
                    url_.opaque_path_ = true;
                    url_.opaque_ = base_->opaque_;
                    url_.query_ = base_->query_;
                    // Empty is not the same as unset: href writes the '#' for an empty fragment.
                    // The same goes for '?' and an empty query.
                    url_.fragment_ = std::string();
                    state = State::fragment;
                } else if (base_->scheme_ != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    // The slash already passed starts the path: "foo:/a" has the one segment "a"
                    // and no host.
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url_.scheme_ = base_->scheme_;
                if (c == '/' || (url_.is_special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url_.segments_ = base_->segments_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state = State::fragment;
                    } else if (c != eof) {
                        url_.query_.reset();
                        // The reference takes the place of the base's last segment: "b" against
                        // "/x/y" gives "/x/b".
                        shorten_path();
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // A reference that starts with one slash keeps the base's authority but
                    // nothing of its path or query.
                    copy_authority_from_base();
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    // Missing slashes are forgiven: without a base, "https:h" and "https:/h" both
                    // lead to the host h.
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                // Slashes and backslashes are skipped in any number and mixture until the
                // authority starts.
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // Only the last '@' ends the user name and password, so an earlier one was
                    // part of them and goes back in as an escape: "a@b:c@h" gives the user name
                    // "a%40b" and the password "c".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (const char32_t cp : buffer) {
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password_ : url_.username_, cp,
                                       EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return make_error(missing_host_error);
                    // No '@' followed, so the buffer held host and port: return to its first
                    // character and read it again. The buffer has one code point per position
                    // read, and the extra 1 makes up for the step at the bottom of the loop.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += c;
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    // A port needs a host before it, whatever the scheme.
                    if (buffer.empty()) return make_error(missing_host_error);
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::move(host).take_error();
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return make_error(missing_host_error);
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::move(host).take_error();
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // A colon without digits is allowed and sets no port.
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (const char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested after every digit, so the number is at most 655359 when it is
                            // refused and cannot overflow, however many digits follow.
                            if (port > 0xFFFF) return make_error(port_error);
                        }
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return make_error(port_error);
                }
                break;

            case State::file:
                url_.scheme_ = "file";
                set_host(Host{HostKind::empty, {}});
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    set_host(Host{base_->host_kind_, base_->host_});
                    url_.segments_ = base_->segments_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state = State::fragment;
                    } else if (c != eof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(p)) {
                            shorten_path();
                        } else {
                            url_.segments_.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        set_host(Host{base_->host_kind_, base_->host_});
                        if (!starts_with_windows_drive_letter(p) && !base_->segments_.empty() &&
                            is_normalized_windows_drive_letter(base_->segments_[0])) {
                            url_.segments_.push_back(base_->segments_[0]);
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    const std::string text = to_utf8(buffer);
                    if (is_windows_drive_letter(text)) {
                        // "file://C:/x": the drive letter is the first path segment.
                        segment = text;
                        buffer.clear();
                        // The path state carries on from `segment` as if it had read both
                        // characters itself, and stores them when it meets the separator that --p
                        // brings back.
                        state = State::path;
                    } else if (buffer.empty()) {
                        set_host(Host{HostKind::empty, {}});
                        state = State::path_start;
                    } else {
                        // File URLs do not pass through the authority and port states, so "h:80"
                        // arrives here whole and is refused for its colon.
                        auto host = parse_host(buffer, false);
                        if (!host) return std::move(host).take_error();
                        if (host->kind == HostKind::domain && host->text == "localhost") host = Host{HostKind::empty, {}};
                        set_host(std::move(*host));
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url_.query_ = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(segment)) {
                        shorten_path();
                        // A dot segment at the end of the path leaves a closing slash: "/a/b/.."
                        // drops b, adds an empty segment and gives "/a/".
                        if (!slash) url_.segments_.emplace_back();
                    } else if (is_single_dot(segment)) {
                        if (!slash) url_.segments_.emplace_back();
                    } else {
                        if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(segment)) {
                            // "C|" is stored as "C:", the only form that shorten_path protects.
                            segment[1] = ':';
                        }
                        // Empty segments are kept, so "/a//b" has three.
                        url_.segments_.push_back(segment);
                    }
                    segment.clear();
                    if (c == '?') {
                        url_.query_ = std::string();
                        state = State::query;
                    }
                    if (c == '#') {
                        url_.fragment_ = std::string();
                        state = State::fragment;
                    }
                } else {
                    append_encoded(segment, c, EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                } else if (c == ' ') {
                    // Kept unless it would end the path, where a reader could not tell it was there.
                    const char32_t next = at(p + 1);
                    url_.opaque_ += next == '?' || next == '#' ? "%20" : " ";
                } else if (c != eof) {
                    // Apart from controls and bytes above 0x7E the text stays as it was written,
                    // spaces and quotes included.
                    append_encoded(url_.opaque_, c, EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    append_encoded(*url_.query_, c, special ? EncodeSet::special_query : EncodeSet::query);
                }
                break;

            case State::fragment:
                // Nothing but the end of the input ends a fragment; a '?' or '#' in it is text.
                if (c != eof) append_encoded(*url_.fragment_, c, EncodeSet::fragment);
                break;
        }
        // A state that wants eof looked at again has moved p below size by now, so at this point
        // eof has been dealt with.
        if (p >= size) break;
        ++p;
    }
    return std::move(url_);
}

}  // namespace detail

// --- Url ----------------------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    // The comparison is exact, so the scheme must be in lower case, as the parser stores it.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is special but has no port, so it gives nothing, like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Empty only when the URL names no port and its scheme has no default one.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
    // An opaque path is returned as it is, without a slash in front. Below, each segment brings
    // its own slash, so a last empty segment shows as a closing slash and no segments at all give
    // empty text.
    if (opaque_path_) return opaque_;
    std::string out;
    for (const auto& s : segments_) {
        out += '/';
        out += s;
    }
    return out;
}

// Joins the stored parts without encoding them again, so each must already be in its escaped form.
std::string Url::href() const {
    std::string out = scheme_ + ':';
    if (has_host()) {
        out += "//";
        if (includes_credentials()) {
            out += username_;
            if (!password_.empty()) out += ':' + password_;
            out += '@';
        }
        out += host_;
        if (port_) out += ':' + std::to_string(*port_);
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        // Keeps "//x" in a path from reading back as a host.
        out += "/.";
    }
    out += path();
    if (query_) out += '?' + *query_;
    if (fragment_) out += '#' + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse_url(path());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        std::string out = scheme_ + "://" + host_;
        // The parser does not store a default port, so one that is present differs from it and
        // belongs to the origin.
        if (port_) out += ':' + std::to_string(*port_);
        return out;
    }
    return "null";
}

Result<Url> parse_url(std::string_view input) { return detail::UrlParser(clean_input(input), nullptr).run(); }

// The parser copies what it takes from the base, so the base need not outlive this call.
Result<Url> parse_url(std::string_view input, const Url& base) {
    return detail::UrlParser(clean_input(input), &base).run();
}

// Decodes once and byte by byte: "%2541" gives "%41", not "A", and the result need not be valid
// UTF-8.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        // An escape that is cut short or has a wrong digit stays as text: in "a%2" the '%' is at
        // 1, and 1 + 2 < 3 is false, so it is copied.
        if (c == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(input[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tessaline::net
