// The application's entry point, resolved by the host in data/libapp.so. Everything else lives
// in the vx_app library, where tests reach it.
#include "engine/engine.h"
#include "src/app/app_start.h"

extern "C" __attribute__((visibility("default"))) int vx_app_main(vx::Engine *engine)
{
    return vx::startApp(engine);
}
