// The application's entry point, resolved by the host in data/libapp.so.
#include "engine/engine.h"
#include "src/app/app_start.h"

extern "C" __attribute__((visibility("default"))) int vx_app_main(vx::Engine *engine)
{
    vx::startApplication(*engine);
    return 0;
}
