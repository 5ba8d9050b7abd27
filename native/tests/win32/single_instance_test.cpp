#include "platform/win32/single_instance.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/native_path.hpp"
#include "support/sandbox.hpp"
#include "win32_support.hpp"

namespace tessaline::platform {
namespace {

struct Handed {
    std::vector<std::string> args;
    std::string cwd;
};

std::string test_identifier() { return "com.morvenhal.tessaline.test-" + std::to_string(GetCurrentProcessId()); }

TEST(SingleInstance, ALaterStartHandsOverItsArgumentsAndFolderAndExits0) {
    const std::string id = test_identifier();
    std::vector<Handed> handed;
    auto guard = SingleInstance::claim(id, {}, [&handed](std::vector<std::string> args, std::string cwd) {
        handed.push_back({std::move(args), std::move(cwd)});
    });
    ASSERT_TRUE(guard.ok()) << guard.error();
    ASSERT_NE(*guard, nullptr);

    test::Sandbox box;
    const auto folder = box.path() / path_from_utf8("工作 目录");
    std::filesystem::create_directories(folder);
    EXPECT_EQ(test::run_probe({"second-start", id, "课件", "a b", ""}, folder), 0);
    EXPECT_EQ(test::run_probe({"second-start", id, "--again"}, box.path()), 0);
    ASSERT_TRUE(test::pump_until([&handed] { return handed.size() == 2; }));
    EXPECT_EQ(handed[0].args, (std::vector<std::string>{"课件", "a b", ""}));
    EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(handed[0].cwd), folder)) << handed[0].cwd;
    EXPECT_EQ(handed[1].args, (std::vector<std::string>{"--again"}));
}

TEST(SingleInstance, TheGuardEndsWithTheFirstInstance) {
    const std::string id = test_identifier() + "-end";
    {
        auto guard = SingleInstance::claim(id, {}, [](auto, auto) {});
        ASSERT_TRUE(guard.ok() && *guard != nullptr);
    }
    EXPECT_EQ(test::run_probe({"second-start", id}, {}), 2);  // it came first this time
}

TEST(SingleInstance, NamesBelongToTheUsersSession) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(SingleInstance::mutex_name("a.b"), L"Local\\a.b");
    EXPECT_EQ(SingleInstance::pipe_name("a.b"), L"\\\\.\\pipe\\a.b-" + std::to_wstring(session));
}

}  // namespace
}  // namespace tessaline::platform
