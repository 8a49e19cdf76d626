// Symbol visibility of libvxengine.so: what the host and the application may call.
#pragma once

#if defined(VX_ENGINE_BUILD)
#define VX_ENGINE_API __attribute__((visibility("default")))
#else
#define VX_ENGINE_API
#endif
