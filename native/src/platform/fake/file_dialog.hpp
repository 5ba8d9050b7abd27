#pragma once

// A file dialog that gives the answer a test set, once its gate lets the caller through.

#include <mutex>
#include <optional>
#include <string>

#include "platform/fake/gate.hpp"
#include "platform/file_dialog.hpp"

namespace tessaline::platform::fake {

class FakeFileDialog final : public FileDialog {
public:
    Result<std::optional<std::string>> pick_html_file(const std::string& parent_label) override {
        {
            std::lock_guard lock(mutex);
            ++opened;
            parent = parent_label;
        }
        gate.pass();
        std::lock_guard lock(mutex);
        return answer;
    }
    Gate gate;
    std::mutex mutex;
    int opened = 0;
    std::string parent;  // of the last dialog
    Result<std::optional<std::string>> answer = std::optional<std::string>{};
};

}  // namespace tessaline::platform::fake
