/*
 * Converts between UTF-8 text and file-system paths, with one set of functions for Windows, where
 * the path's wide units are recoded, and one for other systems, where the bytes are kept and only
 * checked or repaired on the way out.
 */
#include "base/native_path.hpp"

#include "base/utf8.hpp"

namespace tessaline {

#ifdef _WIN32

namespace {
// units() below reads wchar_t storage as char16_t, which needs both to have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The view borrows the path's own storage, so the path must outlive it unchanged.
std::u16string_view units(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    return {reinterpret_cast<const char16_t*>(native.data()), native.size()};
}
}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    const std::u16string wide = utf8::to_utf16(text);
    return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) { return utf8::from_utf16(units(path)); }

std::string path_to_utf8_lossy(const std::filesystem::path& path) { return utf8::from_utf16_lossy(units(path)); }

#else

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    if (!utf8::valid(path.native())) return std::nullopt;
    return path.native();
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

#endif

}  // namespace tessaline
