// The properties of a failure scene, built from its context, its stage, what the caller adds and
// the error: the cause the error names (when it is safe to send), the failure code and the
// extraction stage a whole-video scene names. Pure; any thread.
#pragma once

#include "base/json.h"
#include "src/telemetry/failure_scenes.h"

#include <QString>

#include <cstdint>
#include <exception>

namespace vx {

// The scene's properties up to the loss account, in their wire order.
OrderedJson sceneProperties(const FailureSceneContext &context, const QString &stage, const SceneDetails &details,
                            const std::exception_ptr &error, int64_t now);

} // namespace vx
