#pragma once

// Starting the program when the user signs in to the desktop. Switched on and off only: the
// program never reads the state back and shows the flag kept in the store instead.

#include "base/result.hpp"

namespace tessaline {

class AutoStart {
public:
    virtual ~AutoStart() = default;

    // Both fail with a text for the user and leave the previous state when they fail.
    [[nodiscard]] virtual Result<void> enable() = 0;
    // Succeeds when start at sign-in was already off.
    [[nodiscard]] virtual Result<void> disable() = 0;

    [[nodiscard]] Result<void> set_enabled(bool on) { return on ? enable() : disable(); }
};

}  // namespace tessaline
