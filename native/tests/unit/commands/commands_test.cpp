/*
 * Runs commands as a page would send them: an invocation is looked up by name, its arguments are
 * read, and the answer arrives at a recording responder. Most tests use the app's own table; some
 * pass a small one to try a coroutine or a handler that throws. Synchronous answers can be peeked
 * at once, while those from a task must be waited for. The fixture's fakes for the shell, browser
 * opener, file dialog and autostart record what each command did outside the answer.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "app/front_state.hpp"
#include "support/fakes.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using test::AppFixture;
using test::RecordingResponder;

// The responder is shared with the invocation, so a task can still answer after the invocation in
// call has gone out of scope.
struct Call {
    std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
    bool handled = false;
};

// Dispatches one command and returns its responder. With no table given, the app's own commands
// are used, and the caller is the main window unless another is named.
Call call(App& app, const std::string& name, nlohmann::json args = nlohmann::json::object(),
          const std::vector<CommandEntry>* table = nullptr, const std::string& window = std::string(main_label)) {
    Call c;
    shell::Invocation invocation{name, std::move(args), window, c.responder};
    c.handled = table ? dispatch_command(app, invocation, *table) : dispatch_command(app, invocation);
    // A command that saved answers once the store is written.
    app.store_saver.flush();
    // After the flush peek is enough for a command that saves, but a coroutine command may still
    // be running and needs wait on its responder.
    return c;
}

// Names must match exactly: case, a dash for an underscore, a missing last letter and a trailing
// space all count. An unknown name is reported by the return value alone, and the responder stays
// unanswered, so the caller is free to deal with it.
TEST(Dispatcher, UnknownAndWronglyCasedNamesAreNotHandled) {
    AppFixture f;
    for (const char* name : {"Front_state", "FRONT_STATE", "front-state", "front_stat", "x", "", "front_state ",
                             "a_name_that_is_far_too_long_to_be_one"}) {
        const auto c = call(f.app, name);
        EXPECT_FALSE(c.handled) << name;
        EXPECT_EQ(c.responder->peek().count, 0) << name;
    }
    EXPECT_TRUE(call(f.app, "front_state").handled);
}

// The first argument that fails in the table's order is the one reported, whatever was sent.
// {"status": 1} for broadcast_ack has a wrong type and lacks id, and the error names id because it
// is read first. Keys are case-sensitive, so "Visible" counts as missing.
TEST(Dispatcher, ArgumentsAreReadInTableOrder) {
    AppFixture f;
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* error;
    };
    const Case cases[] = {
        {"move_window", nlohmann::json::object(),
         "invalid args `x` for command `move_window`: command move_window missing required key x"},
        {"move_window", {{"x", 1}, {"persistPosition", true}},
         "invalid args `y` for command `move_window`: command move_window missing required key y"},
        {"move_window", {{"x", "1"}, {"y", 2}, {"persistPosition", true}},
         "invalid args `x` for command `move_window`: invalid type: string, expected f64"},
        {"move_window", {{"x", 1}, {"y", 2}, {"persistPosition", 1}},
         "invalid args `persistPosition` for command `move_window`: invalid type: integer, expected a boolean"},
        {"set_expanded", {{"value", nullptr}},
         "invalid args `value` for command `set_expanded`: invalid type: null, expected a boolean"},
        {"save_device_name", {{"name", 5}},
         "invalid args `name` for command `save_device_name`: invalid type: integer, expected a string"},
        {"broadcast_visibility", {{"Visible", true}},
         "invalid args `visible` for command `broadcast_visibility`: command broadcast_visibility missing required key visible"},
        {"open_item", {{"toggle", true}},
         "invalid args `id` for command `open_item`: command open_item missing required key id"},
        {"open_item", {{"id", "a"}, {"toggle", "yes"}},
         "invalid args `toggle` for command `open_item`: invalid type: string, expected a boolean"},
        {"remove_local", {{"id", false}},
         "invalid args `id` for command `remove_local`: invalid type: boolean, expected a string"},
        {"set_auto_start", nlohmann::json::object(),
         "invalid args `value` for command `set_auto_start`: command set_auto_start missing required key value"},
        {"broadcast_ack", {{"id", "x"}},
         "invalid args `status` for command `broadcast_ack`: command broadcast_ack missing required key status"},
        {"broadcast_ack", {{"status", 1}},
         "invalid args `id` for command `broadcast_ack`: command broadcast_ack missing required key id"},
        // From the command's task.
        {"activate", {{"Code", "TS-1"}},
         "invalid args `code` for command `activate`: command activate missing required key code"},
    };
    for (const auto& c : cases) {
        auto r = call(f.app, c.command, c.args);
        ASSERT_TRUE(r.handled);
        // wait is used for all cases because activate refuses from inside its task, while the
        // others have answered already.
        const auto answer = r.responder->wait();
        EXPECT_EQ(answer.count, 1);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error) << c.command << " " << c.args.dump();
    }
    // Members the table does not name are ignored; integers are floats too.
    auto moved = call(f.app, "move_window", {{"x", 10}, {"y", 20.4}, {"persistPosition", false}, {"extra", "x"}});
    EXPECT_EQ(moved.responder->peek().text, "null");
}

TEST(Dispatcher, AsynchronousCommandAnswersFromItsTask) {
    AppFixture f;
    // Written by the coroutine before it answers and compared only after wait has returned, so the
    // test does not read it too early.
    std::thread::id task_thread;
    // An entry holds a synchronous handler and then a coroutine handler; the one left empty tells
    // the dispatcher which way to run the command.
    const std::vector<CommandEntry> table{
        {"slow_echo", {}, [&task_thread](App&, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
             task_thread = std::this_thread::get_id();
             auto code = args.string("code");
             // The error from reading the argument becomes the command's answer, so a coroutine
             // refuses with the same wording as a synchronous command.
             if (!code) co_return std::move(code).take_error();
             co_return nlohmann::json(*code).dump();
         }}};
    auto ok = call(f.app, "slow_echo", {{"code", "TS-1"}}, &table);
    ASSERT_TRUE(ok.handled);
    const auto answer = ok.responder->wait();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, "\"TS-1\"");
    EXPECT_NE(task_thread, std::this_thread::get_id());

    auto missing = call(f.app, "slow_echo", nlohmann::json::object(), &table);
    const auto refused = missing.responder->wait();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "invalid args `code` for command `slow_echo`: command slow_echo missing required key code");
}

// The file dialog belongs to the window whose page pressed "＋".
TEST(Commands, AddLocalOpensTheDialogForTheCallingWindow) {
    // Running it for two windows shows that the parent comes from the invocation and is not fixed
    // to the main window.
    for (const std::string window : {"main", "timer"}) {
        AppFixture f;
        f.app.shared.lock()->authenticated = true;
        const auto answer = call(f.app, "add_local", nlohmann::json::object(), nullptr, window).responder->wait();
        EXPECT_TRUE(answer.ok) << answer.text;
        std::lock_guard lock(f.dialog.mutex);
        EXPECT_EQ(f.dialog.opened, 1);
        EXPECT_EQ(f.dialog.parent, window);
    }
}

// An exception must not leave the dispatcher or leave the page without an answer. One derived from
// std::exception adds its message after the prefix; anything else, like the thrown int, gives the
// prefix alone.
TEST(Dispatcher, CommandThatThrowsAnswersWithAnError) {
    AppFixture f;
    const std::vector<CommandEntry> table{
        {"sync_throws", [](App&, const CommandArgs&) -> CommandResult { throw std::runtime_error("boom"); }, {}},
        {"sync_throws_int", [](App&, const CommandArgs&) -> CommandResult { throw 7; }, {}},
        {"async_throws", {}, [](App&, CommandArgs) -> boost::asio::awaitable<CommandResult> {
             throw std::runtime_error("later");
             // Never reached, but it makes the lambda a coroutine; without it the throw would
             // happen in the call itself and not in the task.
             co_return std::string("null");
         }},
    };
    struct Case {
        const char* command;
        const char* error;
    };
    const Case cases[] = {
        {"sync_throws", "内部错误：boom"},
        {"sync_throws_int", "内部错误"},
        {"async_throws", "内部错误：later"},
    };
    for (const auto& c : cases) {
        // Declared outside the macro, because a variable declared in its statement would be gone
        // before the answer is read.
        Call answered;
        EXPECT_NO_THROW(answered = call(f.app, c.command, nlohmann::json::object(), &table)) << c.command;
        const auto answer = answered.responder->wait(std::chrono::seconds(5));
        // Exactly one answer is expected: a second one would mean that the error path answered a
        // call already answered.
        EXPECT_EQ(answer.count, 1) << c.command;
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.text, c.error) << c.command;
    }
}

// Compares the whole text, so the order of members and the presence of empty ones are fixed too.
// An absent icon is written as null rather than left out.
TEST(Commands, FrontStateHasItsExactForm) {
    AppFixture f;
    {
        auto hold = f.app.shared.lock();
        hold->authenticated = true;
        hold->store.menu = {RemoteItem{"a", "A", "https://a/", "teal", std::nullopt}};
        hold->store.codeId = "C";
        // Local items are kept per activation code. The answer lists those under the current
        // codeId "C", so the item under "D" must not appear.
        hold->store.localByCode["C"] = {LocalItem{"l", "L", "/x/l.html"}};
        hold->store.localByCode["D"] = {LocalItem{"m", "M", "/x/m.html"}};
        hold->store.lastValidated = 1700000000000;
        hold->store.defaultId = "a";
        hold->viewerItemId = "a";
    }
    auto r = call(f.app, "front_state");
    EXPECT_EQ(r.responder->peek().text,
              R"({"authenticated":true,"offline":false,"items":[{"id":"a","title":"A","url":"https://a/","color":"teal","icon":null}],)"
              R"("local":[{"id":"l","title":"L","filename":"/x/l.html"}],"lastValidated":1700000000000,"autoStart":false,)"
              R"("defaultId":"a","expanded":false,"radialOpen":false,"viewerItemId":"a","viewerVisible":false})");
}

// The address is the configured service base followed by "/#desktopPanel". If the opener fails,
// its own text is passed on as the answer.
TEST(Commands, OpenConfigOpensTheServicesPanelPage) {
    AppFixture f("https://tessaline.example");
    EXPECT_EQ(call(f.app, "open_config").responder->peek().text, "null");
    EXPECT_EQ(f.opener.opened, (std::vector<std::string>{"https://tessaline.example/#desktopPanel"}));
    f.opener.fail = "no browser";
    EXPECT_EQ(call(f.app, "open_config").responder->peek().text, "no browser");
}

// The steps run in a fixed order: the system's autostart entry, the flag in memory, then the file.
// A failure leaves the later steps undone but does not take back the earlier ones, as the two
// failing calls below show.
TEST(Commands, SetAutoStart) {
    AppFixture f;
    auto on = call(f.app, "set_auto_start", {{"value", true}}).responder->peek();
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_TRUE(nlohmann::json::parse(on.text)["autoStart"].get<bool>());
    EXPECT_TRUE(f.autostart.enabled);
    EXPECT_TRUE(f.saved_store().autoStart);
    // One successful change tells the pages about the new state once.
    EXPECT_EQ(f.state_events(), 1);

    // The entry cannot be switched: flag and file stay as they were.
    f.autostart.fail = "cannot write the autostart entry";
    auto refused = call(f.app, "set_auto_start", {{"value", false}}).responder->peek();
    EXPECT_EQ(refused.text, "cannot write the autostart entry");
    EXPECT_TRUE(f.app.shared.lock()->store.autoStart);
    EXPECT_TRUE(f.saved_store().autoStart);

    // Only the save fails: the entry and the flag in memory have changed, the file has not.
    f.autostart.fail.reset();
    // The path without a directory makes only the write fail, so the steps before it can be seen
    // to have happened.
    f.app.shared.lock()->storePath = "desktop.json";
    auto unsaved = call(f.app, "set_auto_start", {{"value", false}}).responder->peek();
    EXPECT_EQ(unsaved.text, "缓存目录无效");
    EXPECT_FALSE(f.autostart.enabled);
    EXPECT_FALSE(f.app.shared.lock()->store.autoStart);
    // The file still holds true from the first call, so memory and disk differ from here on.
    EXPECT_TRUE(f.saved_store().autoStart);
}

// Spaces around the name are cut first, including the full-width space U+3000 and tabs, and what
// is left must be 1 to 40 characters long.
TEST(Commands, SaveDeviceNameLimits) {
    struct Case {
        std::string name;
        bool ok;
        std::string stored;
    };
    std::string forty;
    // Each of these characters takes three bytes in UTF-8, so the accepted name is 120 bytes long.
    // That shows the limit counts characters, not bytes; one more character makes 41 and is
    // refused.
    for (int i = 0; i < 40; ++i) forty += "教";
    const Case cases[] = {
        {"  三年级二班 ", true, "三年级二班"},
        {forty, true, forty},
        {forty + "室", false, ""},
        {"   ", false, ""},
        {"\u3000\t", false, ""},
        {"", false, ""},
        {"A", true, "A"},
    };
    for (const auto& c : cases) {
        AppFixture f;
        // A known earlier name makes it visible that a refused one changes nothing.
        f.app.shared.lock()->store.deviceName = "old";
        const auto answer = call(f.app, "save_device_name", {{"name", c.name}}).responder->peek();
        EXPECT_EQ(answer.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(f.saved_store().deviceName, c.stored);
        } else {
            EXPECT_EQ(answer.text, "教室名称应为 1–40 字");
            EXPECT_EQ(f.app.shared.lock()->store.deviceName, "old");
        }
    }
}

// The name is set in memory before the write and is not rolled back when that fails, so
// device_info gives the new name although the save command answered with an error.
TEST(Commands, SaveDeviceNameThatCannotBeSavedStaysInMemory) {
    AppFixture f;
    f.app.shared.lock()->storePath = "desktop.json";
    EXPECT_EQ(call(f.app, "save_device_name", {{"name", "新名字"}}).responder->peek().text, "缓存目录无效");
    const auto info = nlohmann::json::parse(call(f.app, "device_info").responder->peek().text);
    EXPECT_EQ(info["name"], "新名字");
}

TEST(Commands, DeviceInfoHasSortedKeys) {
    AppFixture f;
    {
        // The lock is held only inside this block, because device_info takes it as well.
        auto hold = f.app.shared.lock();
        hold->store.deviceId = "id-1";
        hold->store.deviceName = "教室 id-1";
        hold->store.codeId = "CODE";
    }
    EXPECT_EQ(call(f.app, "device_info").responder->peek().text,
              R"({"authenticated":false,"codeId":"CODE","id":"id-1","name":"教室 id-1"})");
}

// The commands do not share one text for a poisoned state: the two about the device use the
// shorter one and the other three the longer. Each still answers instead of throwing.
TEST(Commands, PoisonedStateTexts) {
    AppFixture f;
    f.poison();
    EXPECT_EQ(call(f.app, "device_info").responder->peek().text, "状态不可用");
    EXPECT_EQ(call(f.app, "save_device_name", {{"name", "ok"}}).responder->peek().text, "状态不可用");
    EXPECT_EQ(call(f.app, "front_state").responder->peek().text, "应用状态不可用");
    EXPECT_EQ(call(f.app, "set_auto_start", {{"value", true}}).responder->peek().text, "应用状态不可用");
    EXPECT_EQ(call(f.app, "set_expanded", {{"value", false}}).responder->peek().text, "应用状态不可用");
    // emit_state sends nothing while the lock is poisoned.
    emit_state(f.app);
    EXPECT_EQ(f.state_events(), 0);
}

// The fake shell records the exit code and lets the test go on, so both the answer and the code
// can be checked.
TEST(Commands, QuitAnswersNullAndEndsWithZero) {
    AppFixture f;
    EXPECT_EQ(call(f.app, "quit_app").responder->peek().text, "null");
    EXPECT_EQ(f.shell.exit_code(), 0);
}

// One open from the panel: one view model built (the answer, which the event reuses), one
// "state-changed", each window operation once.
TEST(Commands, OpenItemFromThePanelBuildsOnceSendsOneEventAndOperatesEachWindowOnce) {
    AppFixture f;
    f.set_flags(true, true, false);
    f.app.shared.lock()->store.menu = {RemoteItem{"a", "课件", "https://example.com/", "#245cff", std::nullopt}};
    // Clears what the setup logged, so the counts below belong to this one command.
    f.shell.clear_log();
    const auto answer = call(f.app, "open_item", {{"id", "a"}, {"toggle", false}}).responder->wait();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(f.state_events(), 1);
    const auto queries = f.shell.queries();
    // The viewer's visibility is asked for when a view model is built, so a single query means a
    // single build.
    EXPECT_EQ(std::count(queries.begin(), queries.end(), "viewer.is_visible"), 1);
    const auto ops = f.shell.operations();
    // This loop catches repeats but would pass on an empty list; the two checks after it make sure
    // that the operations on the main window really took place.
    for (const auto& op : ops) EXPECT_EQ(std::count(ops.begin(), ops.end(), op), 1) << op;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "main.set_always_on_top"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "main.pin_topmost"), 1);
    // The event carries what the answer said.
    EXPECT_EQ(f.shell.events().back().payload, answer.text);
}

}  // namespace
}  // namespace tessaline
