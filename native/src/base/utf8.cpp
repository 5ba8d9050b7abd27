/*
 * Converts between UTF-8, scalar values and UTF-16. decode() is the strict reader that the other
 * UTF-8 functions step through; it leaves the position where it was on failure, so the caller
 * decides how to get past a bad byte. append() is the matching writer, used for U+FFFD and for
 * what the UTF-16 reader produces.
 */
#include "base/utf8.hpp"

namespace tessaline::utf8 {

// The caller must keep pos below text.size(), for the first byte is read without a check.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = at(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // These bounds hold for the second byte only; later ones take the full 0x80 to 0xBF. Narrowing
    // them for E0, ED, F0 and F4 is what keeps out overlong forms, surrogates and values past
    // U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    // Checked before the loop, which reads len bytes without looking at the size again.
    if (pos + len > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = at(pos + i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return std::nullopt;
        // E2 82 AC: 0x2 from the lead byte, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += len;
    return cp;
}

bool valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!decode(text, pos)) return false;
    }
    return true;
}

// The value is not checked: a surrogate would be written as three bytes that decode() refuses.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!decode(text, pos)) ++pos;
        ++n;
    }
    return n;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        // Well-formed bytes are copied as they stand, not encoded again.
        if (auto cp = decode(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
            continue;
        }
        // Skip the maximal subpart that could have started a valid sequence.
        pos = start + 1;
        const unsigned char b0 = static_cast<unsigned char>(bytes[start]);
        std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
        for (std::size_t i = 1; i < want && pos < bytes.size(); ++i) {
            // Extend while the prefix could still be completed.
            const unsigned char b = static_cast<unsigned char>(bytes[pos]);
            // The byte that breaks the sequence is left for the next round: E2 82 41 gives one
            // U+FFFD and then A.
            if ((b & 0xC0) != 0x80) break;
            if (i == 1) {
                // The same second-byte limits as in decode(). ED A0 80 therefore gives three
                // U+FFFD, one for each byte.
                if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                    (b0 == 0xF4 && b > 0x8F)) {
                    break;
                }
            }
            ++pos;
        }
        append(out, 0xFFFD);
    }
    return out;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        auto cp = decode(text, pos);
        if (!cp || !is_white_space(*cp)) break;
        begin = pos;
    }
    // UTF-8 is decoded forwards, so the end is found by remembering where the last character that
    // is not white space stopped. Text of white space alone leaves end at begin, an empty view.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        auto cp = decode(text, pos);
        // An ill-formed byte counts as content and is kept.
        if (!cp) {
            ++pos;
            end = pos;
        } else if (!is_white_space(*cp)) {
            end = pos;
        }
    }
    return text.substr(begin, end - begin);
}

std::string_view prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
        // A bad byte uses up one of the n, in step with count().
        if (!decode(text, pos)) ++pos;
    }
    return text.substr(0, pos);
}

namespace {

// Decodes text into out; false at the first unpaired surrogate unless it is replaced.
bool decode_utf16(std::u16string_view text, std::string& out, bool replace) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u < 0xD800 || u > 0xDFFF) {
            append(out, u);
            continue;
        }
        if (u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00: 0x3D shifted by 10 is 0xF400, with 0x200 it is 0xF600, and 0x10000 more
            // gives U+1F600.
            append(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (text[i + 1] - 0xDC00)));
            ++i;
            continue;
        }
        // Only this unit is given up; the one after it is read on its own.
        if (!replace) return false;
        append(out, 0xFFFD);
    }
    return true;
}

}  // namespace

std::u16string to_utf16(std::string_view text) {
    // Repaired first, so that decode() below succeeds each time. A failure would leave pos in
    // place and the loop would not end.
    const std::string checked = lossy(text);
    std::u16string out;
    out.reserve(checked.size());
    std::size_t pos = 0;
    while (pos < checked.size()) {
        const char32_t cp = decode(checked, pos).value_or(0xFFFD);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten DE00.
            out += static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 | ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::optional<std::string> from_utf16(std::u16string_view text) {
    std::string out;
    if (!decode_utf16(text, out, false)) return std::nullopt;
    return out;
}

std::string from_utf16_lossy(std::u16string_view text) {
    std::string out;
    decode_utf16(text, out, true);
    return out;
}

}  // namespace tessaline::utf8
