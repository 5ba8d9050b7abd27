#include "app/shared.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tessaline {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<void> write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return make_error(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return make_error(errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return make_error(errno_text(errno));
    return success();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(errno_text(errno));
    std::string bytes;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return make_error(errno_text(err));
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

Result<SharedHold> map_state_lock_error(SharedHold hold) {
    if (hold.poisoned()) {
        hold.unlock();
        return state_unavailable_error();
    }
    return hold;
}

StoreData load_store(const std::filesystem::path& store_path) {
    auto bytes = read_whole_file(store_path);
    if (!bytes) return StoreData{};
    auto store = read_store_data(*bytes);
    if (!store) return StoreData{};
    return std::move(store).value();
}

std::filesystem::path store_temp_path(const std::filesystem::path& store_path) {
    std::filesystem::path temp = store_path;
    temp.replace_extension("json.tmp");
    return temp;
}

Result<void> save_store(const SharedState& state) {
    const std::filesystem::path parent = state.storePath.parent_path();
    if (parent.empty()) return make_error(store_folder_invalid_text);

    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return make_error(ec.message());

    const std::filesystem::path temp = store_temp_path(state.storePath);
    auto bytes = write_store_data(state.store);
    if (!bytes) return std::move(bytes).take_error();

    if (auto written = write_whole_file(temp, *bytes); !written) return written;

    if (::rename(temp.c_str(), state.storePath.c_str()) != 0) return make_error(errno_text(errno));
    return success();
}

std::int64_t now_ms_at(std::chrono::system_clock::time_point when) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

std::int64_t now_ms() { return now_ms_at(std::chrono::system_clock::now()); }

}  // namespace tessaline
