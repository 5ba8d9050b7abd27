/*
 * Carries the cookie between UTF-8 text in memory and the UTF-16LE bytes kept in the credential
 * store. A save encodes and checks the size first, then takes the mutex only for the write. The
 * conditional removal keeps the mutex from its read to its remove, so a save made here cannot fall
 * between the two. Reading makes a single store call without the mutex and turns each failure into
 * an empty string.
 */
#include "app/session_entry.hpp"

#include <cstdint>
#include <mutex>

#include "base/utf8.hpp"

namespace tessaline {
namespace {

// Low byte first, whatever the machine's byte order: U+20AC goes out as AC 20.
void append_unit(std::string& out, std::uint16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// Nothing when the text is not well-formed UTF-8.
std::optional<std::string> to_utf16le(std::string_view text) {
    std::string out;
    // Twice the input is the most the result can need: an ASCII byte becomes two bytes, and longer
    // sequences grow by less or not at all.
    out.reserve(text.size() * 2);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto cp = utf8::decode(text, pos);
        if (!cp) return std::nullopt;
        if (*cp < 0x10000) {
            append_unit(out, static_cast<std::uint16_t>(*cp));
        } else {
            // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits
            // 0x3D give D83D and whose low ten bits 0x200 give DE00.
            const char32_t v = *cp - 0x10000;
            append_unit(out, static_cast<std::uint16_t>(0xD800 | (v >> 10)));
            append_unit(out, static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
        }
    }
    return out;
}

// Nothing for an odd length or an unpaired surrogate.
std::optional<std::string> from_utf16le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit = [&](std::size_t i) {
        // The unsigned char casts matter: a sign-extended low byte of 0x80 or more would overwrite
        // the high byte with ones.
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint16_t u = unit(i);
        // A low surrogate here has no high one before it, since a valid pair is consumed whole
        // below.
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u < 0xD800 || u > 0xDBFF) {
            utf8::append(out, u);
            continue;
        }
        // The length is even, so one check covers both bytes of the second unit.
        if (i + 2 >= bytes.size()) return std::nullopt;
        const std::uint16_t low = unit(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        utf8::append(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (low - 0xDC00)));
        // Skips the low surrogate; the loop's own step skips the high one.
        i += 2;
    }
    return out;
}

// Guards the one credential-store entry: a save, a removal, or the test of what it holds and
// the removal that follows, each whole before the next.
std::mutex entry_mutex;

Error save_error(std::string_view detail) {
    std::string text(session_save_error_prefix);
    text += detail;
    return make_error(std::move(text));
}

}  // namespace

SessionEntry open_session_entry() {
    SessionEntry entry;
    entry.service = session_service_name;
    entry.account = session_account_name;
    entry.target = entry.account + "." + entry.service;
    return entry;
}

Result<void> save_session(SecretStore& store, std::string_view cookie) {
    const auto secret = to_utf16le(cookie);
    if (!secret) return save_error("登录会话不是有效的 UTF-8 文本");
    // Checked here rather than left to the store, so that every store keeps the same limit.
    if (secret->size() > session_secret_limit) {
        return save_error("凭据长 " + std::to_string(secret->size()) + " 字节，超过 " +
                          std::to_string(session_secret_limit) + " 字节的上限");
    }
    const std::lock_guard lock(entry_mutex);
    if (auto written = store.write(open_session_entry(), *secret); !written) return save_error(written.error());
    return success();
}

void delete_session(SecretStore& store) {
    const std::lock_guard lock(entry_mutex);
    (void)store.remove(open_session_entry());
}

void delete_session_of(SecretStore& store, std::string_view cookie) {
    const auto entry = open_session_entry();
    const std::lock_guard lock(entry_mutex);
    if (const auto held = store.read(entry); held && *held) {
        const auto text = from_utf16le(**held);
        // Only a secret that decodes to a different cookie spares the entry. A failed read, or a
        // secret that does not decode, still goes on to the removal.
        if (text && *text != cookie) return;
    }
    (void)store.remove(entry);
}

std::string read_session(SecretStore& store) {
    auto secret = store.read(open_session_entry());
    if (!secret || !*secret) return {};
    return from_utf16le(**secret).value_or(std::string{});
}

}  // namespace tessaline
