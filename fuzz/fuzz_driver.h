// Runs a reader task over fuzz bytes to its end. The in-memory source answers every read at
// once, so the task must finish without an event loop; one that does not is a bug worth a crash.
#pragma once

#include "src/media/media_format_error.h"
#include "tests/media/writers/memory_source.h"

#include <QCoro/QCoroTask>

#include <cstdlib>

namespace vx::fuzz {

template<class Reader>
void runReader(const uint8_t *data, size_t size, Reader &&reader)
{
    test::MemorySource source(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    auto task = [](test::MemorySource &s, Reader &r) -> QCoro::Task<void> {
        try {
            co_await r(s);
        } catch (const MediaFormatError &) {
            // Refusing bad bytes is the expected outcome; anything else escapes and crashes.
        }
    }(source, reader);
    if (!task.isReady())
        std::abort();
}

} // namespace vx::fuzz
