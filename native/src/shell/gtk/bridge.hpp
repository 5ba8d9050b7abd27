#pragma once

// The page bridge of the GTK shell. A page calls through a script message with a reply that
// carries the start-up key, the command, its arguments and the address of the calling document;
// the shell checks the key and the access grant before anything reaches the command handler.
// Events go back as a call of the dispatch function that the bridge script defines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace tessaline::shell::gtk {

// The window a call comes from, as the bridge's own commands (the event plug-in's) use it.
class BridgeCaller {
public:
    [[nodiscard]] virtual const std::string& label() const = 0;
    virtual std::uint64_t subscribe(const std::string& event) = 0;
    virtual void unsubscribe(const std::string& event, std::uint64_t id) = 0;
    // A call of `command` came from a bridge that held the standing answer of that version (0: none).
    virtual void page_holds(const std::string& command, std::uint64_t version) = 0;

protected:
    ~BridgeCaller() = default;
};

// Answers one call once, from any thread: the reply is given on the main thread. A call that
// is let go unanswered is rejected.
class ScriptReply final : public Responder {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js);
    ~ScriptReply() override;
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;

    void resolve(std::string json_text) override;
    void reject(std::string text) override;

    // What the reply is given to, let go of on the main thread.
    struct Target {
        GPtr<WebKitScriptMessageReply> reply;
        GPtr<JSCContext> js;
    };

private:
    void finish(bool ok, std::string text);

    std::shared_ptr<Target> target_;
    std::atomic<bool> answered_{false};
};

class Bridge {
public:
    // Makes the key and the dispatch function's name, and the bridge script with and without the key.
    Bridge(const config::AppContext& context, CommandHandler commands);

    [[nodiscard]] const std::string& key() const { return key_; }
    // With the key for windows that may call something, without it for the others.
    [[nodiscard]] const std::string& script(bool with_key) const { return with_key ? script_ : keyless_script_; }
    // The script that hands an event to the page's listeners.
    [[nodiscard]] std::string event_script(const std::string& event, const std::string& payload_json) const;
    // The script that gives the page's bridge a standing answer of `command`, or withdraws it.
    [[nodiscard]] std::string standing_script(const std::string& command, const std::optional<std::string>& answer_json,
                                              std::uint64_t version, std::chrono::milliseconds refresh) const;

    // A message from a page of `window`: checked, then answered here (the event plug-in's calls)
    // or handed to the command handler (main thread).
    void deliver(BridgeCaller& window, const std::string& message, std::shared_ptr<Responder> responder) const;

private:
    const config::AppContext& context_;
    CommandHandler commands_;
    std::string key_;
    std::string dispatch_name_;
    std::string script_;
    std::string keyless_script_;
};

// The scheme of an address, lower case; empty when it has none.
[[nodiscard]] std::string scheme_of(std::string_view uri);

}  // namespace tessaline::shell::gtk
