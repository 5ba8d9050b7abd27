/*
 * Builds the page script and turns the messages pages send back into command calls. The
 * constructor puts a random key and a random dispatch name into the script; deliver() takes only
 * messages with that key, checks the grant, answers the event calls through the window and hands
 * commands outside the shell's prefix to the handler. ScriptReply brings the answer to WebKit on
 * the main thread, whichever thread gave it. Events and standing answers travel the other way, as
 * scripts that call functions named after the dispatch name.
 */
#include "shell/gtk/bridge.hpp"

#include <nlohmann/json.hpp>

#include "platform/linux/main_thread.hpp"
#include "shell/gtk/gio_support.hpp"
#include "shell/gtk/schemes.hpp"

namespace tessaline::shell::gtk {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty: it would match at every position and the loop
    // would not end.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

// Takes whatever stands before the first colon, without checking that it is a valid scheme:
// "Data:x" gives "data". The ASCII conversion does not depend on the locale.
std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(uri.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme;
}

// ------------------------------------------------------------------------- the reply

ScriptReply::ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js)
    : target_(std::make_shared<Target>(Target{retain(reply), retain(js)})) {}

ScriptReply::~ScriptReply() {
    // exchange() returns the old value, so just one of resolve(), reject() and the destructor
    // finds false and answers, even when threads race; the others do nothing.
    if (!answered_.exchange(true)) finish(false, "the command ended without an answer");
    // Most calls are answered and let go on the main thread: no extra turn of the loop for them.
    if (!platform::on_main_thread()) platform::post_to_main([target = std::move(target_)]() mutable { target.reset(); });
}

void ScriptReply::resolve(std::string json_text) {
    if (!answered_.exchange(true)) finish(true, std::move(json_text));
}

void ScriptReply::reject(std::string text) {
    if (!answered_.exchange(true)) finish(false, std::move(text));
}

void ScriptReply::finish(bool ok, std::string text) {
    // The closure holds its own share of the target, so a posted answer still has its reply after
    // this object is gone. That is also why the destructor may move target_ away.
    auto answer = [target = target_, ok, text = std::move(text)] {
        if (ok) {
            // The page receives the JSON text as a string, not as a parsed object.
            auto value = adopt(jsc_value_new_string(target->js.get(), text.c_str()));
            webkit_script_message_reply_return_value(target->reply.get(), value.get());
        } else {
            webkit_script_message_reply_return_error_message(target->reply.get(), text.c_str());
        }
    };
    if (platform::on_main_thread()) answer();
    else platform::post_to_main(std::move(answer));
}

// ------------------------------------------------------------------------- the bridge

Bridge::Bridge(const config::AppContext& context, CommandHandler commands)
    : context_(context), commands_(std::move(commands)) {
    key_ = random_hex(16);
    dispatch_name_ = "__tessaline_event_" + random_hex(8);
    for (const auto part : context_.bridge_scripts) {
        std::string text(part);
        replace_all(text, "@TESSALINE_DISPATCH_NAME@", dispatch_name_);
        // The copy is made after the dispatch name is filled in and before the key is. Made any
        // later, the keyless script would carry the key.
        std::string keyless = text;
        replace_all(text, "@TESSALINE_BRIDGE_KEY@", key_);
        replace_all(keyless, "@TESSALINE_BRIDGE_KEY@", "");
        script_ += text;
        // The line break keeps a part that ends in a line comment from swallowing the start of the
        // next one.
        script_ += '\n';
        keyless_script_ += keyless;
        keyless_script_ += '\n';
    }
}

// Name and event are quoted as JSON, so a quote or backslash in them stays inside its string. The
// payload goes in as it is and must already be valid JSON: event "tick" with {"a":1} ends the
// script in ("tick",{"a":1});
std::string Bridge::event_script(const std::string& event, const std::string& payload_json) const {
    std::string script = "window[";
    script += nlohmann::json(dispatch_name_).dump();
    script += "](";
    script += nlohmann::json(event).dump();
    script += ",";
    script += payload_json;
    script += ");";
    return script;
}

std::string Bridge::standing_script(const std::string& command, const std::optional<std::string>& answer_json,
                                    std::uint64_t version, std::chrono::milliseconds refresh) const {
    // The answer travels as a string: the bridge parses it anew for every call it answers, so
    // no caller shares an object with another.
    std::string script = "window[";
    script += nlohmann::json(dispatch_name_ + "_standing").dump();
    script += "](";
    script += nlohmann::json(command).dump();
    script += ",";
    // A bare null withdraws the answer, while an answer whose JSON is null arrives as the string
    // "null", so the two stay distinct.
    script += answer_json ? nlohmann::json(*answer_json).dump() : std::string("null");
    script += ",";
    script += std::to_string(version);
    script += ",";
    script += std::to_string(refresh.count());
    script += ");";
    return script;
}

void Bridge::deliver(BridgeCaller& window, const std::string& message, std::shared_ptr<Responder> responder) const {
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    // The order matters: `parsed` is const, and reading a missing key from a const object is
    // undefined, so contains() comes before each lookup.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("key") || !parsed["key"].is_string() ||
        parsed["key"].get<std::string>() != key_ || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        responder->reject("invalid page bridge message");
        return;
    }
    // The address of the document whose bridge sent the call, taken by the bridge before any
    // script of that document ran; the key vouches for it.
    const bool local = parsed.contains("page") && parsed["page"].is_string() &&
                       scheme_of(parsed["page"].get<std::string>()) == app_scheme;
    Invocation call;
    call.command = parsed["cmd"].get<std::string>();
    // Which standing answer of the command the page's bridge held when it made the call.
    if (const auto held = parsed.find("held"); held != parsed.end() && held->is_number_unsigned()) {
        window.page_holds(call.command, held->get<std::uint64_t>());
    }
    // A call without arguments gets an empty object and so passes the object checks below;
    // arguments of another type are kept and refused there.
    call.args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
    call.window_label = window.label();
    // The responder is moved here, so every later answer must go through call.responder.
    call.responder = std::move(responder);

    // Stands before the event calls too, so listen and unlisten need a grant like other commands.
    if (!context_.authority.allows(call.command, call.window_label, local)) {
        call.responder->reject(call.command + " not allowed on window " + call.window_label);
        return;
    }
    // rfind() from position 0 tests only the start of the name. A command with this prefix is
    // settled inside this block and does not reach the handler.
    if (call.command.rfind(config::shell_command_prefix, 0) == 0) {
        if (call.command == "plugin:event|listen") {
            if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
                call.responder->reject("invalid args `event` for command `listen`: expected a string");
                return;
            }
            const auto id = window.subscribe(call.args["event"].get<std::string>());
            // The id as decimal digits is valid JSON. Unlisten expects it as a non-negative whole
            // number in eventId, so -1 or 1.5 is refused.
            call.responder->resolve(std::to_string(id));
            return;
        }
        if (call.command == "plugin:event|unlisten") {
            if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string() ||
                !call.args.contains("eventId") || !call.args["eventId"].is_number_unsigned()) {
                call.responder->reject("invalid args for command `unlisten`");
                return;
            }
            window.unsubscribe(call.args["event"].get<std::string>(), call.args["eventId"].get<std::uint64_t>());
            call.responder->resolve("null");
            return;
        }
        call.responder->reject("Command " + call.command + " not found");
        return;
    }
    if (!call.args.is_object()) {
        call.responder->reject("invalid args for command `" + call.command + "`: expected an object");
        return;
    }
    // False from the handler means that it does not know the command, and the call is rejected
    // here. After true, the answer is up to the handler; a ScriptReply let go without one rejects
    // the call itself.
    if (!commands_ || !commands_(call)) {
        call.responder->reject("Command " + call.command + " not found");
    }
}

}  // namespace tessaline::shell::gtk
