// Encodes one window's PCM into its Ogg Opus upload on a short-lived worker.
// Thread contract: call and await on a thread with an event loop (the UI thread); the worker
// gets its own copy of the PCM, opens libopus, owns the encoder, and hands back the upload.
#pragma once

#include "protocol/window_pcm.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace vx {

// Opens libopus (libopusPath()), encodes `pcm` and destroys the encoder whether or not encoding
// succeeded. Failures (LibopusLoadError, OpusStateError, ...) fail the returned task unwrapped.
QCoro::Task<WindowUpload> encodeOpusUpload(WindowPcm pcm);
// The same with the library file named (absolute path): for tests and tools.
QCoro::Task<WindowUpload> encodeOpusUpload(WindowPcm pcm, QString libopusFile);

// The worker's body, blocking: for callers already on a worker thread.
WindowUpload encodeOpusUploadBlocking(const WindowPcm &pcm, const QString &libopusFile);

} // namespace vx
