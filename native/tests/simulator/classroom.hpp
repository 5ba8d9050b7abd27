#pragma once

// The classroom service as the client sees it: sign-in codes that open sessions, a menu per
// account, sign-out, and the registration of a classroom for the broadcast channel. Safe to
// use from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "simulator/exchange.hpp"

namespace tessaline::sim {

struct Account {
    // Accepted by "/api/activate".
    std::string code{};
    // The menu's "codeId".
    std::string code_id{};
    // The menu answer: "items", "defaultId", "revision"; "codeId" is filled in when missing.
    nlohmann::json menu = {{"items", nlohmann::json::array()}};
    // Answered as the Set-Cookie value of a sign-in instead of a fresh session (to try the
    // client on cookies of other forms); none opens a session.
    std::optional<std::string> set_cookie{};
};

// One classroom registered through "/api/connect".
struct Registration {
    std::string code_id{};
    std::string device_id{};
    std::string name{};
    // Names the registration in the channel address's query.
    std::string ticket{};
};

class Classroom {
public:
    // The script's JSON form (README.md): {"cookieName", "accounts": [{"code", "codeId",
    // "menu", "sessions", "setCookie"}], "refuseMenu"}. Replaces accounts and sessions.
    [[nodiscard]] Result<void> load_script(const nlohmann::json& script);

    void add_account(Account account);
    // False when no account has that code id.
    bool set_menu(const std::string& code_id, nlohmann::json menu);
    // The cookie name of new sessions; "__Host-ts_session" unless changed.
    void set_cookie_name(std::string name);
    // A session for an account as if it had signed in: the whole Cookie value "name=value".
    [[nodiscard]] std::optional<std::string> open_session(const std::string& code_id);
    // Every session ends: the menu refuses every cookie seen so far.
    void end_sessions();
    // While set, the menu answers 401 to every cookie.
    void refuse_menu(bool refuse);

    [[nodiscard]] std::vector<Registration> registrations() const;
    // Whether "/api/connect" handed out this ticket.
    [[nodiscard]] bool has_ticket(const std::string& ticket) const;

    // Where channel addresses point: "wss://<host>:<port>/api/socket?ticket=…".
    void set_channel_address(std::string host, std::uint16_t port);

    // The service's answer to one request on its paths; 404 elsewhere.
    [[nodiscard]] Answer answer(const RecordedRequest& request);

private:
    struct Session {
        std::string cookie;  // "name=value"
        std::string code_id;
    };

    // Called with the lock held.
    [[nodiscard]] const Account* account_of_cookie(const RecordedRequest& request) const;
    [[nodiscard]] std::string new_session(const std::string& code_id);
    [[nodiscard]] Answer activate(const RecordedRequest& request);
    [[nodiscard]] Answer menu(const RecordedRequest& request) const;
    [[nodiscard]] Answer logout(const RecordedRequest& request);
    [[nodiscard]] Answer connect(const RecordedRequest& request);

    // Guards everything below.
    mutable std::mutex mutex_;
    std::vector<Account> accounts_;
    std::vector<Session> sessions_;
    std::vector<Registration> registrations_;
    std::string cookie_name_ = "__Host-ts_session";
    bool refuse_menu_ = false;
    std::string channel_host_ = "localhost";
    std::uint16_t channel_port_ = 443;
};

}  // namespace tessaline::sim
