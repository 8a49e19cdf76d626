// libFuzzer target: the Matroska text-track reader over arbitrary bytes.
#include "fuzz/fuzz_driver.h"
#include "src/media/mkv_text_tracks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vx::fuzz::runReader(data, size, [](vx::ByteRangeSource &source) -> QCoro::Task<void> {
        const auto tracks = co_await vx::readMkvTextTracks(source, 40);
        (void)tracks;
    });
    return 0;
}
