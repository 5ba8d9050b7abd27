#include "service/menu_sync.hpp"

#include <array>
#include <variant>

#include "app/app.hpp"
#include "app/session_entry.hpp"
#include "app/viewer.hpp"
#include "base/native_path.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "net/uuid.hpp"
#include "net/web_address.hpp"
#include "service/api.hpp"
#include "service/menu_answer.hpp"

namespace tessaline {
namespace {

constexpr std::array<std::string_view, 6> palette{"#245cff", "#0f9d78", "#e56b48", "#cb5190", "#6359c8", "#37445c"};
constexpr std::string_view png_prefix = "data:image/png;base64,";

bool valid_icon(const std::string& icon) {
    if (icon.size() < png_prefix.size() || icon.size() > 70'000) return false;
    if (std::string_view(icon).substr(0, png_prefix.size()) != png_prefix) return false;
    for (std::size_t i = png_prefix.size(); i < icon.size(); ++i) {
        const char c = icon[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return false;
    }
    return true;
}

// The viewer's source and an item's address compare in normalised form: the menu keeps the
// address as sent, the viewer the normalised one, and a mere difference of form is no change.
std::string comparable_address(const std::string& address) {
    auto normalised = net::check_web_url(address);
    return normalised ? *normalised : address;
}

}  // namespace

bool validate_remote_item(const RemoteItem& item) {
    if (!net::parse_uuid(item.id)) return false;
    if (utf8::trim(item.title).empty() || utf8::count(item.title) > 60) return false;
    bool known_colour = false;
    for (const auto colour : palette) known_colour = known_colour || item.color == colour;
    if (!known_colour) return false;
    if (!net::check_web_url(item.url)) return false;
    if (item.icon && !valid_icon(*item.icon)) return false;
    return true;
}

const RemoteItem* find_item_by_id(const std::vector<RemoteItem>& items, std::string_view id) {
    for (const auto& item : items) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

std::optional<std::string> find_viewer_item_url(const RemoteItem* menu_item, const SharedState& state,
                                                const std::string& viewer_item_id) {
    if (menu_item != nullptr) return menu_item->url;
    const auto list = state.store.localByCode.find(state.store.codeId);
    if (list == state.store.localByCode.end()) return std::nullopt;
    for (const auto& local : list->second) {
        if (local.id == viewer_item_id) return path_to_utf8_lossy(local.path);
    }
    return std::nullopt;
}

void apply_sign_out_reset(SharedState& state) {
    state.session.clear();
    state.authenticated = false;
    state.offline = false;
    state.store.menu.clear();
    state.store.defaultId.reset();
    state.store.codeId.clear();
    state.store.lastValidated = 0;
}

boost::asio::awaitable<Result<void>> sign_out(App& app) {
    close_viewer(app);
    // The keyring may wait on the user (an unlock prompt): off the runtime's workers.
    auto remove = [&secrets = app.services.secrets] {
        delete_session(secrets);
        return success();
    };
    (void)co_await app.runtime.run_blocking(std::move(remove));
    SaveTicket saving;
    {
        auto hold = lock_state(app.shared);
        if (!hold) co_return std::move(hold).take_error();
        apply_sign_out_reset(**hold);
        saving = app.store_saver.queue(**hold);
    }
    co_return co_await save_result(saving);
}

namespace {

using AnswerLock = std::variant<SharedHold, Result<FrontState>>;

// The state locked to apply an answer to `cookie`, or what the synchronisation gives without
// applying it: the poisoned lock's error, or the state as it stands when the cookie has since
// been replaced or removed (a sign-out or a new sign-in while the request was under way), since
// such an answer says nothing about the current one.
AnswerLock lock_for_answer(App& app, const std::string& cookie) {
    auto hold = lock_state(app.shared);
    if (!hold) return Result<FrontState>(std::move(hold).take_error());
    if ((*hold)->session != cookie) {
        hold->unlock();
        return front_state(app);
    }
    return std::move(*hold);
}

// 3. The service refused the cookie: the device is signed out.
boost::asio::awaitable<Result<FrontState>> apply_refusal(App& app, const std::string& cookie, std::string message) {
    {
        auto locked = lock_for_answer(app, cookie);
        if (auto* end = std::get_if<Result<FrontState>>(&locked)) co_return std::move(*end);
    }
    // 3.1 A new sign-in may store its cookie at any moment from here on: the entry goes only
    // while it holds the refused cookie, and the state is tested again where it changes.
    close_viewer(app);
    // 3.2 The keyring may wait on the user (an unlock prompt): off the runtime's workers.
    auto remove = [&secrets = app.services.secrets, cookie] {
        delete_session_of(secrets, cookie);
        return success();
    };
    (void)co_await app.runtime.run_blocking(std::move(remove));
    // 3.3 The sign-out reset, saved.
    SaveTicket saving;
    {
        auto locked = lock_for_answer(app, cookie);
        if (auto* end = std::get_if<Result<FrontState>>(&locked)) co_return std::move(*end);
        SharedState& s = *std::get<SharedHold>(locked);
        apply_sign_out_reset(s);
        saving = app.store_saver.queue(s);
    }
    if (auto saved = co_await save_result(saving); !saved) co_return std::move(saved).take_error();
    // 3.4 The pages show the signed-out state.
    emit_state(app);
    // 3.5 The service's own text.
    co_return make_error(std::move(message));
}

// 4. Any other failure: signed in offline within the grace, else signed out with the cookie,
// the menu and the last good answer's time kept. Nothing is saved.
Result<FrontState> apply_failure(App& app, const std::string& cookie) {
    bool grace = false;
    {
        auto locked = lock_for_answer(app, cookie);
        if (auto* end = std::get_if<Result<FrontState>>(&locked)) return std::move(*end);
        SharedState& s = *std::get<SharedHold>(locked);
        // A last answer dated in the future (a clock moved back, a hand-edited store) grants
        // nothing: the grace runs only from a moment that has passed.
        const std::int64_t now = now_ms();
        grace = !s.session.empty() && s.store.lastValidated <= now && s.store.lastValidated > now - offline_grace_ms;
        s.authenticated = grace;
        s.offline = grace;
    }
    if (grace) {
        emit_state(app);
        return front_state(app);
    }
    close_viewer(app);
    return make_error(service_unreachable_text);
}

// 7–11. A good answer becomes the program's state.
boost::asio::awaitable<Result<FrontState>> apply_menu(App& app, const std::string& cookie, MenuResponse menu) {
    // 7. The default item: the answer's when it was kept, else the first kept item.
    std::vector<RemoteItem> kept = std::move(menu.items);
    std::optional<std::string> default_id;
    if (menu.defaultId && find_item_by_id(kept, *menu.defaultId) != nullptr) default_id = menu.defaultId;
    else if (!kept.empty()) default_id = kept.front().id;

    bool changed = false;
    SaveTicket saving;
    {
        // 8. The new menu, signed in; a new code closes the viewer.
        auto locked = lock_for_answer(app, cookie);
        if (auto* end = std::get_if<Result<FrontState>>(&locked)) co_return std::move(*end);
        SharedState& s = *std::get<SharedHold>(locked);
        changed = !s.store.codeId.empty() && s.store.codeId != menu.codeId;
        s.store.menu = std::move(kept);
        s.store.defaultId = std::move(default_id);
        s.store.codeId = menu.codeId;
        s.store.revision = menu.revision;
        s.store.lastValidated = now_ms();
        s.authenticated = true;
        s.offline = false;
        // 9. So does an item in the viewer that is gone or has another address now.
        if (s.viewerItemId && s.viewerSource) {
            const RemoteItem* item = find_item_by_id(s.store.menu, *s.viewerItemId);
            const auto address = find_viewer_item_url(item, s, *s.viewerItemId);
            const std::string now = address ? (item != nullptr ? comparable_address(*address) : *address) : std::string();
            if (!address || now != *s.viewerSource) changed = true;
        }
        saving = app.store_saver.queue(s);
    }
    // 10. Saved; a failure leaves the new state in memory, and no event.
    if (auto saved = co_await save_result(saving); !saved) co_return std::move(saved).take_error();
    // 11. The pages learn the new state.
    if (changed) close_viewer(app);
    emit_state(app);
    co_return front_state(app);
}

}  // namespace

boost::asio::awaitable<Result<FrontState>> sync_menu(App& app) {
    // 1. The stored cookie; without one there is nothing to ask.
    std::string cookie;
    {
        auto hold = lock_state(app.shared);
        if (!hold) co_return std::move(hold).take_error();
        if ((*hold)->session.empty()) co_return make_error(sign_in_first_text);
        cookie = (*hold)->session;
    }

    // 2. The account's menu.
    service::ApiRequest request{service::Method::get, "/api/desktop/menu", cookie, std::nullopt};
    const auto result = co_await app.api.request(std::move(request));

    // 3, 4. A refusal of the cookie, or any other failure.
    if (const auto* error = std::get_if<service::ApiError>(&result)) {
        if (error->status == 401 || error->status == 403) co_return co_await apply_refusal(app, cookie, error->message);
        co_return apply_failure(app, cookie);
    }

    // 5, 6. The answer, read as it streams by, keeps only the first 24 valid items, whatever
    // its length.
    const auto& response = std::get<service::ApiResponse>(result);
    auto menu = read_menu_response(response.json.text(), validate_remote_item, max_menu_items);
    if (!menu || menu->codeId.empty()) co_return make_error(menu_invalid_text);

    auto apply = apply_menu(app, cookie, std::move(*menu));
    co_return co_await std::move(apply);
}

}  // namespace tessaline
