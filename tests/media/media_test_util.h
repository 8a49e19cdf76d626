// Shared bits of the media tests: expecting a failure code, and running a reader task.
#pragma once

#include "src/media/media_format_error.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vx::test {

// The code of the MediaFormatError that `f` throws, or "(no failure)" / "(other: …)".
inline std::string failureCode(const std::function<void()> &f)
{
    try {
        f();
    } catch (const MediaFormatError &e) {
        return e.code().toStdString();
    } catch (const std::exception &e) {
        return std::string("(other: ") + e.what() + ")";
    }
    return "(no failure)";
}

} // namespace vx::test
