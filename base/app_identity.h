// The application's name as Qt's standard folders see it. Every program of the product (the
// host, vxdev, the test main) sets it first, so all of them read and write the same folders:
// settings in <XDG config>/Veltrano, data in <XDG data>/Veltrano.
#pragma once

namespace vx {

inline constexpr char kApplicationName[] = "Veltrano";

// Sets the application name and clears the organisation name (with one set, Qt would nest the
// folders as Veltrano/Veltrano). Safe before or after the Qt application object exists.
void applyApplicationIdentity();

} // namespace vx
