/*
 * Lets the first start in a session answer for the later ones. claim() tests a named mutex: if the
 * name exists, the arguments and working folder go as JSON through hand_over() and the caller gets
 * an empty pointer. Otherwise a server thread reads one connection at a time, parses it and posts
 * a heap-allocated Handover to a hidden window, whose procedure runs the callback on the claiming
 * thread. The server thread does not touch the callback, so it needs no lock. Two events serve
 * that thread: stop ends it, io reports finished pipe operations.
 */
#include "platform/win32/single_instance.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/report.hpp"
#include "base/win32_text.hpp"

namespace tessaline::platform {
namespace {

constexpr std::size_t message_limit = 1 << 20;
constexpr DWORD read_limit_ms = 2000;
constexpr UINT handover_message = WM_APP + 1;
constexpr const wchar_t* window_class = L"TessalineSingleInstanceGuard";

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// The first call returns the length with the terminating null, the second the length without it:
// for C:\Temp 8, then 7, so the buffer shrinks to 7. A failed call, or a folder that has become
// longer in between, gives an empty string.
std::string current_dir() {
    std::wstring buffer(GetCurrentDirectoryW(0, nullptr), L'\0');
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    buffer.resize(n < buffer.size() ? n : 0);
    return win32::narrow(buffer);
}

// Parsing without exceptions turns malformed text into a discarded value, which is not an object,
// so a cut-off message gives an empty Handover. Members of the wrong type are passed over: args of
// ["a", 5, "b"] give a and b.
Handover parse(const std::string& message) {
    Handover h;
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object()) return h;
    if (const auto args = parsed.find("args"); args != parsed.end() && args->is_array()) {
        for (const auto& a : *args) {
            if (a.is_string()) h.args.push_back(a.get<std::string>());
        }
    }
    if (const auto cwd = parsed.find("cwd"); cwd != parsed.end() && cwd->is_string()) h.cwd = cwd->get<std::string>();
    return h;
}

// The pipe namespace is the machine's: a program of another session (another user's) may serve
// this name, and must not read what a later start hands over.
bool served_from(HANDLE pipe, std::uint32_t own_session) {
    ULONG server_session = 0;
    return GetNamedPipeServerSessionId(pipe, &server_session) && server_session == own_session;
}

// WriteFile may take less than it was given, so the loop goes on from done; an error ends it, and
// a partial message counts as failure.
bool write_all(HANDLE pipe, const std::string& message) {
    std::size_t done = 0;
    while (done < message.size()) {
        DWORD n = 0;
        if (!WriteFile(pipe, message.data() + done, static_cast<DWORD>(message.size() - done), &n, nullptr)) break;
        done += n;
    }
    return done == message.size();
}

}  // namespace

struct SingleInstance::Native {
    // Held but not waited on: the existence of the name is the signal, so the handle stays open as
    // long as the guard lives.
    HANDLE mutex = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Manual-reset: once set it stays set, so later calls of stopped() and finish() see it too.
    HANDLE stop = nullptr;
    HANDLE io = nullptr;
    HWND window = nullptr;
    std::thread server;
    SecondInstanceCallback callback;

    // The thread is stopped and joined while the window and handles it uses still exist.
    // DestroyWindow works only on the thread that made the window, so the guard must be destroyed
    // on the thread that called claim().
    ~Native() {
        if (server.joinable()) {
            SetEvent(stop);
            server.join();
        }
        if (window != nullptr) DestroyWindow(window);
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        if (io != nullptr) CloseHandle(io);
        if (stop != nullptr) CloseHandle(stop);
        if (mutex != nullptr) CloseHandle(mutex);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg != handover_message) return DefWindowProcW(hwnd, msg, wparam, lparam);
        // The message owns its Handover; taking it here frees it even when no callback is set.
        std::unique_ptr<Handover> handover(reinterpret_cast<Handover*>(lparam));
        auto* self = reinterpret_cast<Native*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr && self->callback) {
            // No exception may cross the window procedure into the system's code.
            call_reporting("a later start's hand-over", [&] { self->callback(std::move(handover->args), std::move(handover->cwd)); });
        }
        return 0;
    }

    // Waits for an overlapped operation on the pipe; false when stopped or out of time.
    bool finish(OVERLAPPED& ov, DWORD& n, DWORD limit_ms) {
        // With both events set the lower index wins, so a stop takes precedence over a finished
        // operation.
        const HANDLE waits[2] = {stop, io};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, limit_ms);
        if (w != WAIT_OBJECT_0 + 1) {
            CancelIoEx(pipe, &ov);
            // The system may still be using ov and the caller's buffer, both on the stack; this
            // waits until the cancelled operation has let go of them.
            GetOverlappedResult(pipe, &ov, &n, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe, &ov, &n, FALSE) != FALSE;
    }

    bool stopped() const { return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

    // One later start's message: what it wrote until it closed its end, within the limits.
    std::string read_message() {
        std::string message;
        char buf[4096];
        // One deadline covers the whole message, so a writer that sends byte by byte cannot hold
        // the server: after 1,500 ms the next read waits at most 500.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(read_limit_ms);
        // The size is tested before a read of up to 4,096 bytes, so a message can reach 1,048,575
        // + 4,096 = 1,052,671 bytes.
        while (message.size() < message_limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            OVERLAPPED ov{};
            ov.hEvent = io;
            ResetEvent(io);
            DWORD n = 0;
            if (!ReadFile(pipe, buf, sizeof buf, &n, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) break;  // the writer is done (broken pipe)
                if (!finish(ov, n, static_cast<DWORD>(left.count()))) break;
            }
            if (n == 0) break;
            message.append(buf, n);
        }
        return message;
    }

    void serve() {
        while (!stopped()) {
            OVERLAPPED ov{};
            ov.hEvent = io;
            ResetEvent(io);
            DWORD n = 0;
            bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
            if (!connected) {
                const DWORD err = GetLastError();
                // A client that opened the pipe before ConnectNamedPipe was called makes it report
                // failure with this code, though the connection is good.
                if (err == ERROR_PIPE_CONNECTED) connected = true;
                else if (err == ERROR_IO_PENDING) connected = finish(ov, n, INFINITE);
            }
            if (stopped()) break;
            if (connected) {
                auto handover = std::make_unique<Handover>(parse(read_message()));
                // A stop during the read leaves a partial message, which is dropped.
                if (stopped()) break;
                // Ownership passes to the window only when the post succeeds; otherwise the
                // unique_ptr frees the Handover.
                if (PostMessageW(window, handover_message, 0, reinterpret_cast<LPARAM>(handover.get()))) {
                    (void)handover.release();
                }
            }
            // The pipe has a single instance, so the next client can connect only after this;
            // until then it gets ERROR_PIPE_BUSY.
            DisconnectNamedPipe(pipe);
        }
    }
};

SingleInstance::~SingleInstance() = default;

// Makes up to 50 attempts: a missing pipe costs 100 ms each, about 5 seconds in all, while a busy
// one waits up to 2 seconds and skips the sleep. Once the pipe has been opened there is no further
// attempt, whatever the outcome.
bool SingleInstance::hand_over(const std::wstring& pipe, const std::string& message, std::uint32_t own_session) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const HANDLE h = CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            const bool ours = served_from(h, own_session);
            const bool written = ours && write_all(h, message);
            // Closing the handle is what marks the end of the message for the reader, as no length
            // is sent.
            CloseHandle(h);
            if (!ours) {
                std::fputs("Tessaline Desktop Lite: the single-instance pipe is served from another session; "
                           "nothing handed over\n",
                           stderr);
            }
            return written;
        }
        if (GetLastError() == ERROR_PIPE_BUSY) {
            (void)WaitNamedPipeW(pipe.c_str(), 2000);
            continue;
        }
        // The first instance may still be starting: it owns the mutex before it listens.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::wstring SingleInstance::mutex_name(std::string_view identifier) { return L"Local\\" + win32::wide(identifier); }

std::wstring SingleInstance::pipe_name(std::string_view identifier) {
    DWORD session = 0;
    (void)ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return L"\\\\.\\pipe\\" + win32::wide(identifier) + L"-" + std::to_wstring(session);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::string_view identifier,
                                                              const std::vector<std::string>& args,
                                                              SecondInstanceCallback on_second) {
    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    guard->native_ = std::make_unique<Native>();
    // Native lives on the heap, so the pointers to it kept by the window and the thread stay valid
    // when guard moves to the caller. An error return below destroys guard and with it whatever
    // was made so far.
    Native& n = *guard->native_;

    n.mutex = CreateMutexW(nullptr, FALSE, mutex_name(identifier).c_str());
    // CreateMutexW returns a valid handle for an existing name too; only the last error tells the
    // cases apart, so it is read at once.
    const DWORD made = GetLastError();
    // Access denied: an instance started elevated made the mutex, and this start may not open
    // it. That instance runs all the same.
    if (n.mutex == nullptr && made != ERROR_ACCESS_DENIED) return make_error(win32::error_text(made));
    if (n.mutex == nullptr || made == ERROR_ALREADY_EXISTS) {
        nlohmann::json message{{"args", args}, {"cwd", current_dir()}};
        DWORD session = 0;
        (void)ProcessIdToSessionId(GetCurrentProcessId(), &session);
        (void)hand_over(pipe_name(identifier), message.dump(), session);
        return std::unique_ptr<SingleInstance>{};
    }

    // The first instance of this session. The pipe's name is the machine's, though: another
    // user may have made it first, and then the program runs without hearing of later starts
    // rather than not at all. Inbound only, and the default security of a pipe lets other users
    // read it but not write to it.
    n.pipe = CreateNamedPipeW(pipe_name(identifier).c_str(),
                              PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
                              nullptr);
    if (n.pipe == INVALID_HANDLE_VALUE) {
        const std::string why = win32::last_error_text();
        std::fprintf(stderr,
                     "Tessaline Desktop Lite: cannot serve the single-instance pipe (%s); "
                     "running without hand-over of later starts\n",
                     why.c_str());
        // This guard holds just the mutex; on_second is not kept.
        return guard;
    }
    n.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    n.io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (n.stop == nullptr || n.io == nullptr) return make_error(win32::last_error_text());

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Native::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = window_class;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return make_error(win32::last_error_text());
    }
    n.window = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (n.window == nullptr) return make_error(win32::last_error_text());
    // Messages sent during the window's creation arrive before this pointer is set and go to
    // DefWindowProcW; hand-overs are posted only once the thread runs.
    SetWindowLongPtrW(n.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&n));
    n.callback = std::move(on_second);

    // Started last, because the thread uses the pipe, events and window without a lock.
    try {
        n.server = std::thread([&n] { call_reporting("the single-instance pipe server", [&n] { n.serve(); }); });
    } catch (const std::system_error& e) {
        return make_error(e.what());
    }
    return guard;
}

std::vector<std::string> command_line_arguments() {
    int argc = 0;
    // A failed split leaves argv null and the list empty. The array and its strings are one block,
    // so one LocalFree releases them.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(win32::narrow(argv[i]));
    if (argv != nullptr) LocalFree(argv);
    return args;
}

}  // namespace tessaline::platform
