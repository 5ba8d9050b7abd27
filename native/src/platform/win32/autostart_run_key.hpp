#pragma once

// Start at sign-in on Windows: a value of the current user's Run key that starts the running
// executable by its full path, with its StartupApproved value set to "enabled" so that an
// earlier "disable" in the Task Manager does not keep it off; both removed when switched off.

#include <filesystem>
#include <string>

#include "platform/autostart.hpp"
#include "base/result.hpp"

namespace tessaline::platform {

inline constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* startup_approved_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The full path of this process's executable.
[[nodiscard]] Result<std::filesystem::path> running_executable();

class RunKeyAutoStart final : public AutoStart {
public:
    // An executable that could not be resolved makes enable() fail with its text.
    RunKeyAutoStart(std::wstring value_name, Result<std::filesystem::path> executable);

    // The entry named after the product, for this process's executable, resolved now.
    [[nodiscard]] static RunKeyAutoStart for_running_program();

    [[nodiscard]] Result<void> enable() override;
    [[nodiscard]] Result<void> disable() override;

private:
    std::wstring value_name_;
    Result<std::filesystem::path> executable_;
};

}  // namespace tessaline::platform
