/*
 * Turning start at sign-in on builds a desktop entry for the executable and puts it in place
 * through a temporary file and a rename; turning it off unlinks the entry. On the way into the
 * entry the path is checked for bytes it cannot hold, quoted as one Exec argument, then escaped as
 * a string value.
 */
#include "platform/linux/autostart_xdg.hpp"

#include "base/file_io.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "identity.hpp"

namespace tessaline::platform {
namespace {

std::string path_error(const std::filesystem::path& path, int err) {
    return path.string() + ": " + std::error_code(err, std::generic_category()).message();
}

std::string path_error(const std::filesystem::path& path, const std::error_code& ec) {
    return path.string() + ": " + ec.message();
}

// One argument of an Exec key: quoted when it holds a character the launcher would read
// specially, with "%" doubled so that it is not taken for a field code.
std::string quote_exec_argument(std::string_view arg) {
    constexpr std::string_view reserved = " \t\n\r\"'\\><~|&;$*?#()`";
    // An empty argument needs the quotes too, or it would vanish from the command line.
    const bool quoted = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quoted) out += '"';
    for (const char c : arg) {
        // Independent of quoting, since "%" is not a reserved character here: /opt/50%/app becomes
        // /opt/50%%/app without quotes.
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Inside the quotes only these four need a backslash: /opt/a$b becomes "/opt/a\$b", while
        // a space stays as it is.
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quoted) out += '"';
    return out;
}

// The escapes of a desktop entry's string values; readers undo them before the Exec quoting.
std::string escape_string_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

bool carriable(std::string_view text) {
    if (!utf8::valid(text)) return false;
    for (const char c : text) {
        // As a signed char, the bytes of a multi-byte character would be negative and would pass
        // for control characters below 0x20.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\t' && c != '\n' && c != '\r') || b == 0x7F) return false;
    }
    return true;
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = write_whole_file(path, bytes); !written) return make_error(path.string() + ": " + written.error());
    return success();
}

}  // namespace

std::filesystem::path autostart_entry_path() {
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
           (std::string(identity::package_name) + ".desktop");
}

Result<std::filesystem::path> running_executable() {
    const std::filesystem::path link = "/proc/self/exe";
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) return make_error(path_error(link, ec));
    return target;
}

Result<std::string> autostart_entry_text(const std::filesystem::path& executable) {
    const std::string& path = executable.native();
    if (!carriable(path)) return make_error("程序路径无法写入自启动项：" + utf8::lossy(path));
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Tessaline Desktop Lite\n";
    // Quoting comes first and escaping second, the reverse of how a reader undoes them. One
    // backslash in the path is thus doubled twice and stands as four in the file.
    text += "Exec=" + escape_string_value(quote_exec_argument(path)) + "\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

XdgAutoStart::XdgAutoStart(std::filesystem::path entry_file, Result<std::filesystem::path> executable)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

XdgAutoStart XdgAutoStart::for_running_program() { return XdgAutoStart(autostart_entry_path(), running_executable()); }

Result<void> XdgAutoStart::enable() {
    if (!executable_) return make_error(executable_.error());
    auto text = autostart_entry_text(*executable_);
    if (!text) return std::move(text).take_error();

    const std::filesystem::path folder = entry_file_.parent_path();
    std::error_code ec;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error(path_error(folder, ec));

    // Session managers scan the folder at any time: they must never find half an entry.
    std::filesystem::path temp = entry_file_;
    // In the same folder, so the rename stays within one file system and replaces an older entry
    // in one step. The added suffix also means the name no longer ends in .desktop.
    temp += ".tmp";
    if (auto written = write_new_file(temp, *text); !written) {
        ::unlink(temp.c_str());
        // The previous entry, if there was one, has not been touched at this point.
        return written;
    }
    if (::rename(temp.c_str(), entry_file_.c_str()) != 0) {
        // Saved first, because the unlink below may overwrite errno.
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error(path_error(entry_file_, err));
    }
    return success();
}

Result<void> XdgAutoStart::disable() {
    if (::unlink(entry_file_.c_str()) == 0) return success();
    // A missing entry, or a missing folder above it, is the state asked for.
    if (errno == ENOENT || errno == ENOTDIR) return success();
    return make_error(path_error(entry_file_, errno));
}

}  // namespace tessaline::platform
