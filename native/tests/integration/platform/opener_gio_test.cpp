#include "platform/linux/opener_gio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/sandbox.hpp"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// A handler of its own for a scheme of its own, in a data folder that GLib reads from its first
// lookup: the handler writes the environment it was started with.
class ProbeHandler : public ::testing::Environment {
public:
    static fs::path written() { return folder_->path() / "environment"; }

    void SetUp() override {
        folder_.emplace();
        const fs::path applications = folder_->path() / "data" / "applications";
        fs::create_directories(applications);
        const fs::path script = folder_->path() / "probe.sh";
        std::ofstream(script) << "#!/bin/sh\nenv > '" << written().string() << ".part' && mv '" << written().string()
                              << ".part' '" << written().string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(applications / "tessaline-env-probe.desktop")
            << "[Desktop Entry]\nType=Application\nName=probe\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/tessaline-probe;\n";
        std::ofstream(applications / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/tessaline-probe=tessaline-env-probe.desktop\n";
        ::setenv("XDG_DATA_HOME", (folder_->path() / "data").c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

private:
    static inline std::optional<Sandbox> folder_;
};
[[maybe_unused]] auto* const probe_handler = ::testing::AddGlobalTestEnvironment(new ProbeHandler);

// The program turns off GL and tunes WebKit's allocator and collector for itself; a browser it
// opens is another program and must start with the desktop's own environment.
TEST(GioUrlOpener, TheOpenedProgramGetsNoneOfTheProgramsOwnSettings) {
    const char* own[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "Malloc", "JSC_useJIT", "JSC_numberOfGCMarkers"};
    for (const char* name : own) ::setenv(name, "1", 1);
    ::setenv("TESSALINE_PROBE_KEPT", "kept", 1);

    platform::GioUrlOpener opener;
    const auto opened = opener.open_url("tessaline-probe://lesson");
    for (const char* name : own) ::unsetenv(name);
    ASSERT_TRUE(opened) << opened.error();

    for (int i = 0; i < 200 && !fs::exists(ProbeHandler::written()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string environment = "\n" + test::read_file(ProbeHandler::written());
    EXPECT_NE(environment.find("\nTESSALINE_PROBE_KEPT=kept\n"), std::string::npos) << environment;
    for (const char* name : own) EXPECT_EQ(environment.find("\n" + std::string(name) + "="), std::string::npos) << name;
}

}  // namespace
}  // namespace tessaline
