// Where tests find generated media and source-side data, and how they demand a tool.
#pragma once

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace vx::test {

// A file made by tests/fixtures/make-media.sh in the build tree.
QString fixturePath(const QString &name);
// The repository root, for data files kept next to the tests.
QString sourceDir();
// True when the CI environment demands every tool (a missing one is then a failure).
bool inCi();
bool hasTool(const QString &name);

// A file's bytes, or "<missing>" when it cannot be read (so a comparison names the problem).
QByteArray readFileBytes(const QString &path);
// Writes `bytes` over `path`, making its folder first; a failure fails the current test.
void writeFileBytes(const QString &path, const QByteArray &bytes);

} // namespace vx::test

// Skips the test when `tool` is missing, except on CI, where it fails.
#define VX_REQUIRE_TOOL(tool)                                                                                          \
    do {                                                                                                               \
        if (!::vx::test::hasTool(QStringLiteral(tool))) {                                                              \
            if (::vx::test::inCi())                                                                                    \
                FAIL() << "required tool missing on CI: " << tool;                                                     \
            GTEST_SKIP() << "tool not installed: " << tool;                                                            \
        }                                                                                                              \
    } while (0)

// Skips (or on CI fails) when a generated fixture is absent.
#define VX_REQUIRE_FIXTURE(name)                                                                                       \
    do {                                                                                                               \
        if (!QFile::exists(::vx::test::fixturePath(QStringLiteral(name)))) {                                           \
            if (::vx::test::inCi())                                                                                    \
                FAIL() << "fixture missing on CI: " << name;                                                           \
            GTEST_SKIP() << "fixture not generated: " << name;                                                         \
        }                                                                                                              \
    } while (0)
