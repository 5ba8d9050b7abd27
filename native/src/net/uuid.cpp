/*
 * Converts UUIDs between text and 16 bytes, and makes random ones. parse_uuid picks the form by
 * length alone and strips any wrapping before read_digits decodes the rest. new_uuid_v4_text
 * chains new_uuid_v4 and format_uuid, passing a generator error on to its caller.
 */
#include "net/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tessaline::net {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 hex digits, skipping hyphens exactly where the 8-4-4-4-12 form has them.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
    // Indexes text without bounds checks: callers must pass 32 characters, or 36 when hyphenated.
    Uuid out{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // These are byte indexes: at i == 4 eight digits are read, so pos is 8, the first hyphen.
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_digit(text[pos]);
        const int lo = hex_digit(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        pos += 2;
    }
    return out;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    constexpr std::string_view urn_prefix = "urn:uuid:";
    switch (text.size()) {
        case 32:
            return read_digits(text, false);
        case 36:
            return read_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return read_digits(text.substr(1, 36), true);
        case 45:
            // 45 is the 9-character prefix plus the 36 of the hyphenated form.
            if (!text.starts_with(urn_prefix)) return std::nullopt;
            return read_digits(text.substr(urn_prefix.size()), true);
        default:
            return std::nullopt;
    }
}

std::string format_uuid(const Uuid& id) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[id[i] >> 4];
        out += hex[id[i] & 0x0F];
    }
    return out;
}

Result<Uuid> new_uuid_v4() {
    Uuid id{};
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
        const unsigned long code = ERR_get_error();
        std::string text = "random number generator failed";
        if (code != 0) {
            char reason[256] = {};
            ERR_error_string_n(code, reason, sizeof reason);
            text += ": ";
            text += reason;
        }
        // ERR_get_error took only the oldest entry; any left on this thread's queue could be
        // mistaken for the cause of a later OpenSSL failure.
        ERR_clear_error();
        return make_error(std::move(text));
    }
    // The high nibble becomes the version: 0xB7 turns into 0x47, so the third group starts with 4.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, a or
    // b.
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

Result<std::string> new_uuid_v4_text() {
    auto id = new_uuid_v4();
    if (!id) return std::move(id).take_error();
    return format_uuid(*id);
}

}  // namespace tessaline::net
