/*
 * Signs the device in with an activation code and out again. Activation trades the code for a
 * session cookie, puts it in the keyring, then in the shared state, and leaves the rest to
 * sync_menu, which reads the cookie from that state. The state's lock is taken in short blocks and
 * released before each wait.
 */
#include "service/session.hpp"

#include "app/app.hpp"
#include "app/layout.hpp"
#include "app/session_entry.hpp"
#include "app/viewer.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "service/api.hpp"
#include "service/menu_sync.hpp"

namespace tessaline {
namespace {

// Letters, digits and hyphens only, at least one, so nothing that could end or split a Cookie
// header gets in.
bool cookie_value_ok(std::string_view value) {
    if (value.empty()) return false;
    for (const char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Keeps the name with the value and drops the attributes: "ts_session=abc-1; Path=/" gives
// "ts_session=abc-1", ready to be sent back as it is. Without a semicolon the whole text is taken.
std::optional<std::string> accept_session_cookie(std::string_view set_cookie) {
    const std::string_view cookie = set_cookie.substr(0, set_cookie.find(';'));
    for (const std::string_view prefix : {std::string_view("__Host-ts_session="), std::string_view("ts_session=")}) {
        if (cookie.size() >= prefix.size() && cookie.substr(0, prefix.size()) == prefix) {
            if (!cookie_value_ok(cookie.substr(prefix.size()))) return std::nullopt;
            return std::string(cookie);
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<Result<FrontState>> activate(App& app, std::string code) {
    const std::string trimmed(utf8::trim(code));
    // The limit counts bytes, not characters, after trimming.
    if (trimmed.empty() || trimmed.size() > 100) co_return make_error(enter_code_text);

    nlohmann::json body = nlohmann::json::object();
    body["code"] = trimmed;
    service::ApiRequest request{service::Method::post, "/api/activate", "", std::move(body)};
    const auto result = co_await app.api.request(std::move(request));
    if (const auto* error = std::get_if<service::ApiError>(&result)) co_return make_error(error->message);
    const auto& response = std::get<service::ApiResponse>(result);
    if (!response.json.has_member("code")) co_return make_error(activate_response_invalid_text);
    if (!response.setCookie) co_return make_error(no_valid_session_text);
    auto cookie = accept_session_cookie(*response.setCookie);
    if (!cookie) co_return make_error(no_valid_session_text);

    // The keyring may wait on the user (an unlock prompt): off the runtime's workers.
    auto save = [&secrets = app.services.secrets, accepted = *cookie] { return save_session(secrets, accepted); };
    auto saved = co_await app.runtime.run_blocking(std::move(save));
    // A failure here leaves the shared state and the open viewer as they were.
    if (!saved) co_return std::move(saved).take_error();
    close_viewer(app);
    SaveTicket saving;
    {
        auto hold = lock_state(app.shared);
        if (!hold) co_return std::move(hold).take_error();
        SharedState& s = **hold;
        s.session = *cookie;
        s.store.menu.clear();
        s.store.defaultId.reset();
        s.store.codeId.clear();
        // With 0 the offline grace cannot apply, so if the first synchronisation fails to reach
        // the service, activation ends in an error although the cookie stays stored.
        s.store.lastValidated = 0;
        saving = app.store_saver.queue(s);
    }
    if (auto stored = co_await save_result(saving); !stored) co_return std::move(stored).take_error();
    co_return co_await sync_menu(app);
}

// The service is told first, while the cookie is still known; sign_out then clears it. The layout
// changes only once the sign-out has been saved.
boost::asio::awaitable<Result<FrontState>> logout(App& app) {
    std::string cookie;
    {
        auto hold = lock_state(app.shared);
        if (!hold) co_return std::move(hold).take_error();
        cookie = (*hold)->session;
    }
    if (!cookie.empty()) {
        // Best effort: the device signs out whatever the service answers.
        service::ApiRequest request{service::Method::post, "/api/logout", cookie, std::nullopt};
        (void)co_await app.api.request(std::move(request));
    }
    if (auto out = co_await sign_out(app); !out) co_return std::move(out).take_error();
    if (auto r = apply_main_layout(app, true); !r) co_return std::move(r).take_error();
    co_return front_state(app);
}

}  // namespace tessaline
