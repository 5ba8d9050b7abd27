#pragma once

// The program's identity. The identifier names the per-user data folder and keys the
// single-instance guard: changing it orphans the data of earlier runs.

namespace tessaline::identity {

inline constexpr const char* product_name = "Tessaline Desktop Lite";
inline constexpr const char* version = "0.1.0-beta.17";
inline constexpr const char* identifier = "com.morvenhal.tessaline.desktop.lite";
inline constexpr const char* package_name = "tessaline-desktop";
inline constexpr const char* description = "Tessaline lightweight Windows desktop client";

}  // namespace tessaline::identity
