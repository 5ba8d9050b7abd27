/*
 * Joins GLib's user data directory with the program's identifier; creates no folder.
 */
#include "platform/linux/paths.hpp"

#include <glib.h>

#include "identity.hpp"

namespace tessaline::platform {

std::filesystem::path app_data_dir() {
    return std::filesystem::path(g_get_user_data_dir()) / identity::identifier;
}

}  // namespace tessaline::platform
