/*
 * Claims the single-instance guard in sandbox folders and plays both sides in one process: the
 * instance that holds it and later starts that hand their arguments over. A claim gives an error,
 * a guard, or success without a guard, which means that a running instance took the message. The
 * receiver's callback runs on the main loop, so a test must turn the default main context before
 * it looks at what arrived. A lock without a listener, prepared folders and a raw socket client
 * play the silent, unsuitable and slow partners.
 */
#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "support/sandbox.hpp"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::GuardPlace;
using platform::SingleInstance;
using test::Sandbox;

// The base name of the guard's two files in its folder, one ending in ".lock" and one in ".sock".
constexpr const char* identifier = "com.example.guard.test";

struct Handed {
    std::vector<std::string> args;
    std::string cwd;
};

// What the running instance's callback received, on the main loop.
struct Receiver {
    std::vector<Handed> received;
    platform::SecondInstanceCallback callback() {
        // The callback keeps a pointer to this receiver, which must outlive the guard. The cases
        // declare the receiver first, so the guard is destroyed before it.
        return [this](std::vector<std::string> args, std::string cwd) { received.push_back({std::move(args), std::move(cwd)}); };
    }
};

// Runs the default main context until the condition holds or the limit passed.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE makes the call return when nothing is pending; a blocking turn could sleep past
        // the deadline. The short sleep after it keeps the wait from using a whole core.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

GuardPlace place_in(const fs::path& folder) {
    GuardPlace place;
    place.folder = folder.string();
    return place;
}

// A client of the guard's socket that writes what the test says, when it says it.
int connect_raw(const GuardPlace& place) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = place.folder + "/" + identifier + ".sock";
    // The extra byte copies the terminating null. The path must fit into sun_path, 108 bytes on
    // Linux, so this helper is for short folders only.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // The caller owns the descriptor and closes it, also when the connect failed and was only
    // recorded.
    return fd;
}

TEST(SingleInstance, LaterStartHandsItsArgumentsAndFolderOver) {
    Sandbox sandbox;
    struct Case {
        const char* name;
        // The long folder is padded to exactly 110 characters: with a sandbox path of 20, a slash
        // and 110 - 20 - 1 = 89 letters follow.
        fs::path folder;
    };
    // The second folder's socket path is longer than a socket address can hold.
    const Case cases[] = {
        {"a short folder", sandbox.path() / "run"},
        {"a folder of 110 characters", sandbox.path() / std::string(110 - sandbox.path().string().size() - 1, 'r')},
    };
    for (const auto& c : cases) {
        const GuardPlace place = place_in(c.folder);
        for (int start = 0; start < 2; ++start) {  // the second time after the first instance ended
            Receiver receiver;
            auto first = SingleInstance::claim_at(place, identifier, {"first"}, receiver.callback());
            ASSERT_TRUE(first.ok()) << c.name << " start " << start << ": " << first.error();
            ASSERT_TRUE(*first) << c.name;
            const std::vector<std::string> args{"/usr/bin/prog", "--flag", "课件"};
            // The test does not turn the main context during this call, so the hand-over must
            // finish without waiting for the callback, which the pumping below lets run.
            auto later = SingleInstance::claim_at(place, identifier, args, {});
            ASSERT_TRUE(later.ok()) << c.name << ": " << later.error();
            EXPECT_FALSE(*later) << c.name;
            ASSERT_TRUE(pump_until([&] { return !receiver.received.empty(); })) << c.name;
            EXPECT_EQ(receiver.received[0].args, args) << c.name;
            // Both sides share one process, so the later start's folder is the test's own.
            EXPECT_EQ(receiver.received[0].cwd, fs::current_path().string()) << c.name;
        }
        // Nothing is left behind in the folder but the lock file.
        EXPECT_FALSE(fs::exists(c.folder / (std::string(identifier) + ".sock"))) << c.name;
    }
}

TEST(SingleInstance, HandOverThatNobodyAnswersFails) {
    Sandbox sandbox;
    GuardPlace place = place_in(sandbox.path());
    place.handover_limit = 300ms;
    // An instance that holds the lock but never listens (hung, or not ours).
    const int lock = ::open((sandbox.path() / (std::string(identifier) + ".lock")).c_str(), O_RDWR | O_CREAT, 0600);
    // A flock lock belongs to the open file description and not to the process, so it also stands
    // against a claim made in this same process.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto later = SingleInstance::claim_at(place, identifier, {}, {});
    EXPECT_FALSE(later.ok());
    if (!later.ok()) {
        EXPECT_NE(later.error().find("did not answer"), std::string::npos) << later.error();
    }
    ::close(lock);
}

TEST(SingleInstance, GuardFolderInTheTempFolderMustBeAPrivateFolderOfOurs) {
    Sandbox sandbox;
    struct Case {
        const char* name;
        // Prepares the folder before the claim. An ASSERT inside returns only from this function,
        // so the claim is still made after it fails.
        std::function<void(const fs::path&)> make;
        bool accepted;
        // Set where the folder is given to another user, since chown to a foreign owner needs
        // root.
        bool needs_root = false;
    };
    const Case cases[] = {
        {"absent: made 0700", [](const fs::path&) {}, true},
        {"ours, 0700", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, true},
        {"ours, open to everyone", [](const fs::path& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             // mkdir's mode is cut by the umask, so chmod sets the open bits exactly.
             ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
         }, false},
        {"a link to a private folder of ours", [](const fs::path& p) {
             // The target alone would be accepted, so the claim must notice the link itself and
             // not just look at what it leads to.
             ASSERT_EQ(::mkdir((p.string() + "-real").c_str(), 0700), 0);
             fs::create_directory_symlink(p.string() + "-real", p);
         }, false},
        {"another user's, 0700", [](const fs::path& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        // A new name for each case that runs, so the first one really finds no folder.
        GuardPlace place = place_in(sandbox.path() / ("guard-" + std::to_string(n++)));
        place.private_in_shared_parent = true;
        c.make(place.folder);
        Receiver receiver;
        auto guard = SingleInstance::claim_at(place, identifier, {}, receiver.callback());
        EXPECT_EQ(guard.ok(), c.accepted) << c.name << (guard.ok() ? "" : ": " + guard.error());
        if (guard.ok()) {
            struct stat st {};
            ASSERT_EQ(::stat(place.folder.c_str(), &st), 0);
            // An accepted folder has exactly this mode afterwards, the one made by the claim
            // included.
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        }
    }
}

TEST(SingleInstance, SlowLaterStartNeitherHoldsTheMainLoopNorTheListenerForLong) {
    Sandbox sandbox;
    GuardPlace place = place_in(sandbox.path());
    // Lies between the two sending times: 12 bytes at 100 ms each take 1.2 s, and 8 + 40 + 2 = 50
    // bytes take 5 s.
    place.message_limit = 2500ms;
    Receiver receiver;
    auto guard = SingleInstance::claim_at(place, identifier, {}, receiver.callback());
    ASSERT_TRUE(guard.ok()) << guard.error();

    // A client that sends one byte every 100 ms: first a whole message in 1.2 s, then one that
    // would take 5 s. The main loop counts its turns meanwhile.
    struct Case {
        const char* name;
        std::string message;
        bool delivered;
    };
    const Case cases[] = {
        {"a message that trickles in within the limit", R"({"cwd":"/w"})", true},
        {"a message that would outlast the limit", std::string(R"({"cwd":")") + std::string(40, 'x') + "\"}",
         false},
    };
    for (const auto& c : cases) {
        receiver.received.clear();
        std::atomic<bool> sending{true};
        std::atomic<bool> cut_off{false};
        std::thread client([&] {
            const int fd = connect_raw(place);
            for (const char byte : c.message) {
                // MSG_NOSIGNAL turns a closed connection into a failed send; otherwise SIGPIPE
                // would end the test process. The failed send is how the client learns that it was
                // cut off.
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                    cut_off = true;
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            ::shutdown(fd, SHUT_WR);
            // Reached after a cut-off as well, since break leaves only the loop; the main thread
            // waits for this before it joins.
            sending = false;
            ::close(fd);
        });
        int turns = 0;
        guint ticker = g_timeout_add(
            10, [](gpointer data) -> gboolean { ++*static_cast<int*>(data); return G_SOURCE_CONTINUE; }, &turns);
        pump_until([&] { return !sending.load(); }, 10s);
        client.join();
        // Taken before the second wait, whose turns would otherwise be counted too.
        const int turns_while_sending = turns;
        // For the message that must not arrive, the wait runs its full 500 ms, which gives a wrong
        // delivery time to show up.
        pump_until([&] { return !receiver.received.empty(); }, c.delivered ? 5s : 500ms);
        // The timer holds a pointer to the local counter, so it must be gone before the counter
        // is.
        g_source_remove(ticker);

        // A 10 ms timer could fire about 120 times in 1.2 s; a main loop held by the sender would
        // hardly fire it. The low bound leaves room for a slow machine.
        EXPECT_GT(turns_while_sending, 10) << c.name;
        EXPECT_EQ(receiver.received.size(), c.delivered ? 1u : 0u) << c.name;
        EXPECT_EQ(cut_off.load(), !c.delivered) << c.name;
    }
}

}  // namespace
}  // namespace tessaline
