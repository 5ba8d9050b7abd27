/*
 * Builds the store file's path in a folder named by the identifier under GLib's user data
 * directory; creates neither.
 */
#include "platform/paths.hpp"

#include <glib.h>

#include "app/shared.hpp"
#include "identity.hpp"

namespace tessaline::platform {

std::filesystem::path app_data_dir() {
    return std::filesystem::path(g_get_user_data_dir()) / identity::identifier;
}

std::filesystem::path store_path() { return app_data_dir() / store_file_name; }

}  // namespace tessaline::platform
