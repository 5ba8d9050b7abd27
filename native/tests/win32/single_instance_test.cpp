#include "platform/win32/single_instance.hpp"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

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

// A server of the pipe's name, as another instance or another user's program would serve it:
// what each client wrote before it closed its end. A new pipe for each client (Wine's blocking
// pipes do not take a second client after DisconnectNamedPipe).
class PipeServer {
public:
    explicit PipeServer(const std::wstring& name) : name_(name), pipe_(make_pipe()) {
        if (pipe_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { serve(); });
    }
    ~PipeServer() {
        stop_ = true;
        // Wakes the server from its wait for a client, until it has seen that it must stop.
        while (thread_.joinable() && !done_) {
            const HANDLE h = CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            Sleep(10);
        }
        if (thread_.joinable()) thread_.join();
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    [[nodiscard]] bool serving() const { return pipe_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    HANDLE make_pipe() const {
        return CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0,
                                65536, 0, nullptr);
    }
    void serve() {
        while (!stop_ && pipe_ != INVALID_HANDLE_VALUE) {
            // A client that came and went before the wait began: ERROR_NO_DATA, an empty message.
            const bool came = ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            if (!came && GetLastError() != ERROR_NO_DATA) break;
            if (stop_) break;
            std::string message;
            char buf[4096];
            DWORD n = 0;
            while (came && ReadFile(pipe_, buf, sizeof buf, &n, nullptr) && n > 0) message.append(buf, n);
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
            }
            CloseHandle(pipe_);
            pipe_ = make_pipe();
        }
        done_ = true;
    }

    std::wstring name_;
    HANDLE pipe_;  // the server thread's while it runs
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> messages_;  // guarded by mutex_
};

// Another user (or a program of another session) made the pipe's name first: the pipe
// namespace is the machine's, and the name can be guessed. The program still starts.
TEST(SingleInstance, APipeThatCannotBeCreatedMeansRunningWithoutHandOver) {
    const std::string id = test_identifier() + "-squatted";
    PipeServer squatter(SingleInstance::pipe_name(id));
    ASSERT_TRUE(squatter.serving());
    ::testing::internal::CaptureStderr();
    auto guard = SingleInstance::claim(id, {}, [](auto, auto) {});
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(guard.ok()) << guard.error();
    EXPECT_NE(*guard, nullptr);  // the first instance, running
    EXPECT_NE(said.find("without"), std::string::npos) << said;
}

// An elevated first instance made the mutex: a normal later start may not open it
// (ERROR_ACCESS_DENIED) and must take that as "already running", not as a failure.
TEST(SingleInstance, AMutexThatMayNotBeOpenedMeansAlreadyRunning) {
    const std::string id = test_identifier() + "-elevated";
    PSECURITY_DESCRIPTOR denying = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &denying, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, denying, FALSE};
    const HANDLE mutex = CreateMutexW(&attributes, FALSE, SingleInstance::mutex_name(id).c_str());
    LocalFree(denying);
    ASSERT_NE(mutex, nullptr);
    PipeServer first(SingleInstance::pipe_name(id));
    ASSERT_TRUE(first.serving());

    EXPECT_EQ(test::run_probe({"second-start", id, "课件"}, {}), 0);
    const auto messages = first.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"args\":[\"课件\"]"), std::string::npos) << messages[0];
    CloseHandle(mutex);
}

// The later start writes its arguments only to a server of its own session. Wine reports every
// pipe server in the caller's session (its GetNamedPipeServerSessionId is a stub), so the test
// tells the hand-over that this start belongs to another session.
TEST(SingleInstance, ALaterStartWritesOnlyToAServerOfItsOwnSession) {
    const std::string id = test_identifier() + "-session";
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    PipeServer server(SingleInstance::pipe_name(id));
    ASSERT_TRUE(server.serving());

    EXPECT_FALSE(SingleInstance::hand_over(SingleInstance::pipe_name(id), "from another session", session + 1));
    EXPECT_TRUE(SingleInstance::hand_over(SingleInstance::pipe_name(id), "from this session", session));
    const auto arrived = [&server](const std::string& text) {
        const auto all = server.messages();
        return std::find(all.begin(), all.end(), text) != all.end();
    };
    ASSERT_TRUE(test::pump_until([&] { return arrived("from this session"); }));
    EXPECT_FALSE(arrived("from another session"));
}

TEST(SingleInstance, NamesBelongToTheUsersSession) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(SingleInstance::mutex_name("a.b"), L"Local\\a.b");
    EXPECT_EQ(SingleInstance::pipe_name("a.b"), L"\\\\.\\pipe\\a.b-" + std::to_wstring(session));
}

}  // namespace
}  // namespace tessaline::platform
