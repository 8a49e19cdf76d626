// Where the build copied the application's assets (the demo sample), for tests that read them.
#pragma once

#include <QString>

namespace vx::test {

QString dataDir();

} // namespace vx::test
