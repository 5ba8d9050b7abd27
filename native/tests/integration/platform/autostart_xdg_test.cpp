/*
 * Writes, launches and removes autostart entries through XdgAutoStart and compares the files with
 * what a desktop launcher makes of them. The fixture gives a case a fresh sandbox with the entry's
 * path below it. The case for the real default path instead uses one temporary config folder for
 * the whole run, set up in a global environment because GLib keeps the folder it finds at its
 * first lookup. Where enable fails, the case also checks that nothing was left behind.
 */
#include "platform/linux/autostart_xdg.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "support/sandbox.hpp"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using platform::XdgAutoStart;
using test::Sandbox;

// Lets a unique_ptr own a GObject: it drops the one reference held instead of calling delete. A
// unique_ptr does not call its deleter for null.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// GLib reads the config folder once, at its first lookup: from the start of the run it points
// into a temporary folder, so that no test can reach the user's own autostart folder.
class ConfigHome : public ::testing::Environment {
public:
    // Valid only between SetUp and TearDown; outside them the optional is empty.
    static fs::path path() { return folder_->path(); }

    void SetUp() override {
        folder_.emplace();
        ::setenv("XDG_CONFIG_HOME", folder_->path().c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

private:
    static inline std::optional<Sandbox> folder_;
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership and deletes the object, so it must not be deleted here.
[[maybe_unused]] auto* const config_home = ::testing::AddGlobalTestEnvironment(new ConfigHome);

// argv[0] of the entry's Exec line as a launcher reads it: string escapes first, then quoting.
std::string exec_program(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::string program;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        // A successful parse has at least one word, so argv[0] is there. If a step fails, argv
        // stays null, which g_strfreev accepts, and the caller gets an empty string.
        if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) program = argv[0];
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_unref(file);
    return program;
}

class Autostart : public ::testing::Test {
protected:
    Sandbox sandbox;
    // Initialised from sandbox, which must therefore be declared before it. The folders in between
    // do not exist yet, so enable has to make them.
    fs::path entry = sandbox.path() / "config" / "autostart" / "tessaline-desktop.desktop";

    // Folders count too, so a folder made on the way to a failure is found as well as a stray
    // file.
    [[nodiscard]] bool nothing_but(const fs::path& kept) const {
        for (const auto& e : fs::recursive_directory_iterator(sandbox.path())) {
            if (e.path() != kept) return false;
        }
        return true;
    }
};

TEST_F(Autostart, EnableWritesTheEntryAndReplacesAnOldOne) {
    XdgAutoStart autostart(entry, fs::path("/opt/tessaline/tessaline-desktop-lite"));
    ASSERT_TRUE(autostart.enable().ok());
    // The old content is no desktop entry at all, so the exact comparison below shows that enable
    // replaces the file whole.
    test::write_file(entry, "stale");
    auto r = autostart.enable();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tessaline Desktop Lite\n"
              "Exec=/opt/tessaline/tessaline-desktop-lite\n"
              "X-GNOME-Autostart-enabled=true\n");
    // One name in the folder means that no helper file of the write stayed beside the entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
}

// The launcher of the desktop must start exactly the executable, whatever its path holds.
TEST_F(Autostart, LauncherStartsTheExecutableAtAPathFullOfSpecialCharacters) {
    // The path must survive two layers, the key file's string escapes and the quoting of Exec, so
    // it mixes characters that matter to either. Tab and newline have to work here, while the
    // control character in the refusal case below does not.
    const fs::path folder = sandbox.path() / "a b \"q\" 's' $HOME `id` back\\slash \\\"x #(x);&|<>~*? tab\tnew\nline 启动";
    const fs::path program = folder / "start me";
    fs::create_directories(folder);
    // The script writes its own $0, so the marker shows which path was really started. printf adds
    // no newline, which lets the bytes be compared exactly.
    test::write_file(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$TESSALINE_LAUNCH_MARKER\"\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(XdgAutoStart(entry, program).enable().ok());

    std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new_from_filename(entry.c_str()));
    ASSERT_TRUE(info) << test::read_file(entry);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info.get())), "Tessaline Desktop Lite");

    const fs::path marker = sandbox.path() / "launched";
    std::unique_ptr<GAppLaunchContext, ObjectUnref> context(g_app_launch_context_new());
    g_app_launch_context_setenv(context.get(), "TESSALINE_LAUNCH_MARKER", marker.c_str());
    GPid pid = 0;
    // Without captures the lambda converts to the C callback type, so the process id goes out
    // through the user data pointer.
    const auto on_spawned = [](GDesktopAppInfo*, GPid spawned, gpointer out) { *static_cast<GPid*>(out) = spawned; };
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid below. Waiting for its exit is
    // what makes the marker complete before it is read.
    ASSERT_TRUE(g_desktop_app_info_launch_uris_as_manager(info.get(), nullptr, context.get(), G_SPAWN_DO_NOT_REAP_CHILD,
                                                          nullptr, nullptr, on_spawned, &pid, &error))
        << error->message;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(marker), program.native());
}

// A percent sign would be read as a field code; the launcher turns "%%" back into one.
TEST_F(Autostart, PercentSignIsDoubled) {
    ASSERT_TRUE(XdgAutoStart(entry, fs::path("/opt/100%/run")).enable().ok());
    EXPECT_NE(test::read_file(entry).find("\nExec=/opt/100%%/run\n"), std::string::npos) << test::read_file(entry);
}

TEST_F(Autostart, RunningProgramUsesTheUserConfigFolderAndItsOwnExecutable) {
    const fs::path user_entry = ConfigHome::path() / "autostart" / "tessaline-desktop.desktop";
    // A wrong path ends the case here, before enable could write outside the temporary config
    // folder.
    ASSERT_EQ(platform::autostart_entry_path(), user_entry);
    auto autostart = XdgAutoStart::for_running_program();
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_EQ(fs::path(exec_program(user_entry)), fs::canonical("/proc/self/exe"));
    EXPECT_TRUE(autostart.disable().ok());
    EXPECT_FALSE(fs::exists(user_entry));
}

TEST_F(Autostart, DisableRemovesTheEntryAndIsFineWhenItIsGone) {
    XdgAutoStart autostart(entry, fs::path("/usr/bin/tessaline-desktop-lite"));
    ASSERT_TRUE(autostart.enable().ok());
    ASSERT_TRUE(autostart.disable().ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(autostart.disable().ok());
    // First only the file was missing, now its folders are too; both count as already disabled.
    fs::remove_all(sandbox.path() / "config");
    EXPECT_TRUE(autostart.disable().ok());
}

TEST_F(Autostart, DisableFailsWhenTheEntryCannotBeRemoved) {
    // The subfolder keeps the blocking folder from being empty, so it could not be removed as an
    // empty folder either.
    fs::create_directories(entry / "inside");  // a folder in the entry's place
    auto r = XdgAutoStart(entry, fs::path("/usr/bin/x")).disable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), entry.string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
}

TEST_F(Autostart, EnableFailsAndLeavesNothingWhenTheFolderCannotBeMade) {
    // A plain file stands where a folder is needed, so the error names the folder that could not
    // be made and not the entry.
    const fs::path blocker = sandbox.path() / "config";
    test::write_file(blocker, "a file where the folder belongs");
    auto r = XdgAutoStart(entry, fs::path("/usr/bin/x")).enable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              entry.parent_path().string() + ": " + std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(nothing_but(blocker));
}

TEST_F(Autostart, EnableFailsAndLeavesNoTempWhenTheEntryCannotBeReplaced) {
    fs::create_directories(entry / "inside");
    auto r = XdgAutoStart(entry, fs::path("/usr/bin/x")).enable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), entry.string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
    // The one name is the blocking folder itself; a temporary file left by the failed replacement
    // would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Autostart, EnableRefusesWhatADesktopEntryCannotCarry) {
    struct Case {
        const char* name;
        const char* executable;
    };
    // The byte FF never occurs in UTF-8, while 01 is valid UTF-8 but a control character. A hex
    // escape takes in every hex digit that follows it, so the slash after each is needed to end
    // it.
    const Case cases[] = {
        {.name = "not UTF-8", .executable = "/opt/t\xFF/x"},
        {.name = "control character", .executable = "/opt/t\x01/x"},
    };
    for (const auto& c : cases) {
        auto r = XdgAutoStart(entry, fs::path(c.executable)).enable();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().rfind("程序路径无法写入自启动项：", 0), 0u) << r.error();
        // The sandbox is still empty, so the refusal comes before the config folders are made.
        EXPECT_TRUE(fs::is_empty(sandbox.path())) << c.name;
    }
}

TEST_F(Autostart, UnresolvedExecutableFailsWithItsText) {
    // The constructor also takes a failed lookup of the executable; enable then hands its text on
    // unchanged and writes nothing.
    auto r = XdgAutoStart(entry, make_error("/proc/self/exe: No such file or directory")).enable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "/proc/self/exe: No such file or directory");
    EXPECT_TRUE(fs::is_empty(sandbox.path()));
}

}  // namespace
}  // namespace tessaline
