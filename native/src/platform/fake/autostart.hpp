#pragma once

// Start at sign-in as a flag in memory, for tests.

#include <optional>
#include <string>

#include "platform/autostart.hpp"

namespace tessaline::platform::fake {

class FakeAutoStart final : public AutoStart {
public:
    Result<void> enable() override {
        if (fail) return make_error(*fail);
        enabled = true;
        return success();
    }
    Result<void> disable() override {
        if (fail) return make_error(*fail);
        enabled = false;
        return success();
    }
    bool enabled = false;
    std::optional<std::string> fail;
};

}  // namespace tessaline::platform::fake
