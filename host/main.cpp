// veltrano_app: owns the process and the main window, and starts the application library.
#include "host/host_main.h"

int main(int argc, char **argv)
{
    return vx::HostMain(argc, argv);
}
