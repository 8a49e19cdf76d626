// The method channels between the host and the application, and their method names.
// Both sides build against these, so a rename cannot leave one side talking to nobody.
#pragma once

namespace vx {

// Host to application; the host never waits for an answer.
inline constexpr char kFileDropChannel[] = "veltrano/file_drop";
inline constexpr char kLaunchMethod[] = "launch"; // list of texts: a later start's arguments
inline constexpr char kDropMethod[] = "drop"; // list of texts: dropped local paths, never empty

// Application to host.
inline constexpr char kDeviceIdentityChannel[] = "veltrano/device_identity";
inline constexpr char kResolveMethod[] = "resolve";
inline constexpr char kDesktopShortcutChannel[] = "veltrano/desktop_shortcut";
inline constexpr char kShortcutExistsMethod[] = "exists";
inline constexpr char kShortcutCreateMethod[] = "create";
inline constexpr char kReviewChannel[] = "veltrano/review";
inline constexpr char kReviewRequestMethod[] = "request";

} // namespace vx
