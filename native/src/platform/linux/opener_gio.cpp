#include "platform/linux/opener_gio.hpp"

#include <gio/gio.h>

namespace tessaline::platform {

Result<void> GioUrlOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "cannot open the address";
        if (error != nullptr) g_error_free(error);
        return make_error(std::move(text));
    }
    return success();
}

}  // namespace tessaline::platform
