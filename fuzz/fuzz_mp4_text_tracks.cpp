// libFuzzer target: the MP4 text-track reader over arbitrary bytes.
#include "fuzz/fuzz_driver.h"
#include "src/media/mp4_text_tracks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vx::fuzz::runReader(data, size, [](vx::ByteRangeSource &source) -> QCoro::Task<void> {
        const auto tracks = co_await vx::readMp4TextTracks(source, std::nullopt);
        (void)tracks;
    });
    return 0;
}
