// What the program says about itself: product name, version and the names it runs under.
#pragma once

namespace vx {

inline constexpr char kProductName[] = "Veltrano";
inline constexpr char kProductVersionText[] = "0.9.71+79";
inline constexpr int kProductVersionNumbers[4] = {0, 9, 71, 79};
inline constexpr char kFileDescription[] = "Veltrano";
inline constexpr char kInternalName[] = "veltrano_app";
// Names veltrano.desktop, so the window manager ties our windows to its icon and name.
inline constexpr char kDesktopFileName[] = "veltrano";

} // namespace vx
