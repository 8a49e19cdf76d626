/*
 * Runs one blocking Opus encode on a QtConcurrent thread and hands its result to the awaiting
 * coroutine; the overloads differ only in where the library path comes from.
 */
#include "protocol/opus_upload.h"
#include "base/worker.h"

#include "opus/libopus_frame_encoder.h"
#include "opus/libopus_library.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace vx {

WindowUpload encodeOpusUploadBlocking(const WindowPcm &pcm, const QString &libopusFile)
{
    auto library = LibopusLibrary::open(libopusFile);
    LibopusFrameEncoder encoder(std::move(library));
    try {
        WindowUpload upload = pcm.toOggOpus(encoder);
        encoder.destroy();
        return upload;
    } catch (...) {
        // The rethrow skips the call above, so the encoder is destroyed here before the original
        // exception goes on.
        encoder.destroy();
        throw;
    }
}

QCoro::Task<WindowUpload> encodeOpusUpload(WindowPcm pcm)
{
    // The path is looked up on the calling thread, before the worker starts.
    return encodeOpusUpload(std::move(pcm), libopusPath());
}

QCoro::Task<WindowUpload> encodeOpusUpload(WindowPcm pcm, QString libopusFile)
{
    // The PCM moves into the worker: from here on nothing of it is shared with this thread.
    QFuture<WindowUpload> future = QtConcurrent::run([pcm = std::move(pcm), libopusFile = std::move(libopusFile)]() {
        return encodeOpusUploadBlocking(pcm, libopusFile);
    });
    co_return co_await awaitWorker(std::move(future));
}

} // namespace vx
