/*
 * Answers sign-in, menu, sign-out and registration requests from accounts, sessions and
 * registrations held in memory. answer() takes the mutex, picks a handler by path and method, and
 * holds the lock until the handler returns; the private methods rely on that and must not call the
 * public ones, which would lock again. activate() opens a session whose cookie leads
 * account_of_cookie() back to the account in the other three handlers. connect() stores a ticket
 * that has_ticket() later confirms.
 */
#include "simulator/classroom.hpp"

#include <algorithm>
#include <random>

namespace tessaline::sim {

namespace {

const char* const invalid_code_text = "激活码无效";
const char* const session_expired_text = "登录已失效，请重新激活";
const char* const invalid_request_text = "请求无效";

Answer refused(unsigned status, const char* text) { return Answer::json(status, {{"error", text}}); }

nlohmann::json json_body(const RecordedRequest& request) { return nlohmann::json::parse(request.body, nullptr, false); }

// Gives 35 characters: 32 hex digits in four groups of eight, joined by dashes. Each thread seeds
// its own generator, so no lock is needed for it.
std::string random_token() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 16 || i == 24) token += '-';
        token += digits[generator() % 16];
    }
    return token;
}

// "a=1; b=2" as pairs; the client sends its one cookie as the whole header.
std::vector<std::string> cookie_pairs(const std::string& header) {
    std::vector<std::string> pairs;
    std::size_t start = 0;
    // `<=` lets an empty last piece pass through harmlessly, and `start` ends one past the size.
    // For "a=1; b=2" the pieces are "a=1" and " b=2", `start` goes 0, 4, 9, and the leading space
    // is stripped.
    while (start <= header.size()) {
        auto end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        auto pair = header.substr(start, end - start);
        while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
        if (!pair.empty()) pairs.push_back(pair);
        start = end + 1;
    }
    return pairs;
}

// "code" and "codeId" are required: at() throws when one is missing and get() when it is no
// string, and both become an error result. Without "menu" the account keeps its default empty
// list.
Result<Account> account_from_json(const nlohmann::json& json) {
    try {
        Account account{.code = json.at("code").get<std::string>(), .code_id = json.at("codeId").get<std::string>()};
        if (const auto it = json.find("menu"); it != json.end()) account.menu = *it;
        if (const auto it = json.find("setCookie"); it != json.end()) account.set_cookie = it->get<std::string>();
        return account;
    } catch (const nlohmann::json::exception& e) {
        return make_error(std::string("invalid account: ") + e.what());
    }
}

}  // namespace

// Everything is parsed into locals and stored only at the end, so a bad script leaves the old
// state untouched. A missing "cookieName" keeps the current name, while a missing "refuseMenu"
// turns refusal off. Registrations stay, and with them their tickets.
Result<void> Classroom::load_script(const nlohmann::json& script) {
    if (!script.is_object()) return make_error("a script is a JSON object");
    std::vector<Account> accounts;
    std::vector<Session> sessions;
    std::optional<std::string> cookie_name;
    bool refuse = false;
    try {
        for (const auto& entry : script.value("accounts", nlohmann::json::array())) {
            auto account = account_from_json(entry);
            if (!account) return std::move(account).take_error();
            for (const auto& cookie : entry.value("sessions", nlohmann::json::array())) {
                sessions.push_back({.cookie = cookie.get<std::string>(), .code_id = account->code_id});
            }
            accounts.push_back(std::move(*account));
        }
        if (script.contains("cookieName")) cookie_name = script["cookieName"].get<std::string>();
        refuse = script.value("refuseMenu", false);
    } catch (const nlohmann::json::exception& e) {
        return make_error(std::string("invalid script: ") + e.what());
    }
    const std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
    sessions_ = std::move(sessions);
    if (cookie_name) cookie_name_ = std::move(*cookie_name);
    refuse_menu_ = refuse;
    return success();
}

// Duplicates are not checked; the lookups by code or code id take the first match.
void Classroom::add_account(Account account) {
    const std::lock_guard lock(mutex_);
    accounts_.push_back(std::move(account));
}

bool Classroom::set_menu(const std::string& code_id, nlohmann::json menu) {
    const std::lock_guard lock(mutex_);
    for (auto& account : accounts_) {
        if (account.code_id == code_id) {
            account.menu = std::move(menu);
            return true;
        }
    }
    return false;
}

void Classroom::set_cookie_name(std::string name) {
    const std::lock_guard lock(mutex_);
    cookie_name_ = std::move(name);
}

std::optional<std::string> Classroom::open_session(const std::string& code_id) {
    const std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        if (account.code_id == code_id) return new_session(code_id);
    }
    return std::nullopt;
}

// Registrations are kept, so tickets already handed out still pass has_ticket().
void Classroom::end_sessions() {
    const std::lock_guard lock(mutex_);
    sessions_.clear();
}

void Classroom::refuse_menu(bool refuse) {
    const std::lock_guard lock(mutex_);
    refuse_menu_ = refuse;
}

std::vector<Registration> Classroom::registrations() const {
    const std::lock_guard lock(mutex_);
    return registrations_;
}

bool Classroom::has_ticket(const std::string& ticket) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) { return r.ticket == ticket; });
}

void Classroom::set_channel_address(std::string host, std::uint16_t port) {
    const std::lock_guard lock(mutex_);
    channel_host_ = std::move(host);
    channel_port_ = port;
}

// Paths must match exactly, and a known path with another method also gets the 404.
Answer Classroom::answer(const RecordedRequest& request) {
    const std::lock_guard lock(mutex_);
    const bool post = request.method == "POST";
    if (request.path == "/api/activate" && post) return activate(request);
    if (request.path == "/api/desktop/menu" && request.method == "GET") return menu(request);
    if (request.path == "/api/logout" && post) return logout(request);
    if (request.path == "/api/connect" && post) return connect(request);
    return Answer::text(404, "not found");
}

// The result points into `accounts_`, so it holds only under the lock and until that vector
// changes. A cookie matches as a whole "name=value"; pairs that match no session are passed over,
// so other cookies in the header do no harm.
const Account* Classroom::account_of_cookie(const RecordedRequest& request) const {
    const auto header = request.header("Cookie");
    if (!header) return nullptr;
    for (const auto& pair : cookie_pairs(*header)) {
        for (const auto& session : sessions_) {
            if (session.cookie != pair) continue;
            for (const auto& account : accounts_) {
                if (account.code_id == session.code_id) return &account;
            }
        }
    }
    return nullptr;
}

// Stores the same "name=value" that it returns, because lookups compare the whole pair. Sessions
// made before a change of cookie name therefore stay valid.
std::string Classroom::new_session(const std::string& code_id) {
    auto cookie = cookie_name_ + "=" + random_token();
    sessions_.push_back({.cookie = cookie, .code_id = code_id});
    return cookie;
}

Answer Classroom::activate(const RecordedRequest& request) {
    const auto body = json_body(request);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) return refused(400, invalid_request_text);
    const auto code = body["code"].get<std::string>();
    for (const auto& account : accounts_) {
        if (account.code != code) continue;
        auto answer = Answer::json(200, {{"code", account.code_id}});
        // A scripted value goes out unchanged, without these attributes, and no session is stored
        // for it. The "__Host-" prefix of the default name obliges browsers to demand Secure and
        // Path=/.
        const auto set_cookie = account.set_cookie ? *account.set_cookie
                                                   : new_session(account.code_id) + "; Path=/; Secure; HttpOnly; SameSite=Lax";
        answer.headers.push_back({"Set-Cookie", set_cookie});
        return answer;
    }
    return refused(400, invalid_code_text);
}

Answer Classroom::menu(const RecordedRequest& request) const {
    const auto* account = refuse_menu_ ? nullptr : account_of_cookie(request);
    if (account == nullptr) return refused(401, session_expired_text);
    // A copy, so the "codeId" filled in below never reaches the stored account. One that the menu
    // already has wins.
    auto menu = account->menu;
    if (menu.is_object() && !menu.contains("codeId")) menu["codeId"] = account->code_id;
    return Answer::json(200, menu);
}

Answer Classroom::logout(const RecordedRequest& request) {
    const auto* account = account_of_cookie(request);
    if (account == nullptr) return refused(401, session_expired_text);
    const auto cookies = cookie_pairs(request.header("Cookie").value_or(""));
    // Ends every session named in the header, not just the one that identified the account.
    std::erase_if(sessions_, [&](const Session& s) { return std::find(cookies.begin(), cookies.end(), s.cookie) != cookies.end(); });
    return Answer::json(200, {{"ok", true}});
}

Answer Classroom::connect(const RecordedRequest& request) {
    const auto* account = account_of_cookie(request);
    if (account == nullptr) return refused(401, session_expired_text);
    const auto body = json_body(request);
    const auto is_text = [&](const char* key) { return body.contains(key) && body[key].is_string(); };
    // The object test comes first, so the key lookups that follow run on an object; is_text()
    // checks for the key before indexing, which a const JSON value requires.
    if (!body.is_object() || !is_text("deviceId") || !is_text("name") || !is_text("role") || body["role"] != "receiver") {
        return refused(400, invalid_request_text);
    }
    Registration registration{
        .code_id = account->code_id,
        .device_id = body["deviceId"].get<std::string>(),
        .name = body["name"].get<std::string>(),
        .ticket = random_token(),
    };
    // Built before the registration is moved into the list, which would take the ticket along.
    // Registering the same device again adds another entry, and both tickets stay valid.
    const auto url = "wss://" + channel_host_ + ":" + std::to_string(channel_port_) + "/api/socket?ticket=" + registration.ticket;
    registrations_.push_back(std::move(registration));
    return Answer::json(200, {{"url", url}});
}

}  // namespace tessaline::sim
