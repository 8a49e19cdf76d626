/*
 * Checks how sceneProperties turns a failure context, a stage, details and an exception into
 * ordered JSON. Each test builds a context through contextOf, passes an exception_ptr that is
 * never thrown here, and reads the result by key. The checks centre on text that may not go out as
 * it stands: it is normalised, replaced by a fallback code, or its key is left out.
 */
#include "src/telemetry/scene_properties.h"

#include "src/media/local_media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace vx;

namespace {

// The ids are fixed, so rows differ just in the operation and, when given, the window start.
FailureSceneContext contextOf(const char *operation, std::optional<int64_t> windowStart = std::nullopt)
{
    FailureSceneContext context;
    context.operation = QString::fromLatin1(operation);
    context.operationId = QStringLiteral("00000000-0000-4000-8000-000000000000");
    context.attempt = QStringLiteral("attempt-1");
    context.windowStart = windowStart;
    return context;
}

// Looks before it reads, because operator[] on a const JSON object must not be used with a missing
// key. An absent key then shows up as a readable mismatch.
std::string member(const OrderedJson &p, const char *name)
{
    return p.contains(name) ? p[name].get<std::string>() : std::string("(absent)");
}

} // namespace

// What the error names becomes the cause only in a form that is safe to send.
TEST(SceneProperties, TheCauseComesFromTheErrorInASafeForm)
{
    struct Row {
        const char *operation;
        const char *stage;
        std::exception_ptr error;
        const char *code;
        const char *missing;
    };
    // "Odd-Reason" is lower-cased, its hyphen becomes an underscore, and it is marked unlisted.
    // "not safe!" cannot be used at all and ends as unknown. In the last row the reason is a
    // listed one, yet the global scene still gives unknown with unattributed.
    const Row rows[] = {
        {scene_operation::kPlayerOpen, "open", std::make_exception_ptr(LocalMediaUnavailable(QStringLiteral("missing"))),
         "local_source_missing", "none"},
        {scene_operation::kTranslationWindow, "submit",
         std::make_exception_ptr(LocalMediaUnavailable(QStringLiteral("Odd-Reason"))), "local_source_odd_reason",
         "unlisted"},
        {scene_operation::kTranslationWindow, "submit",
         std::make_exception_ptr(LocalMediaUnavailable(QStringLiteral("not safe!"))), "unknown", "unmapped"},
        {scene_operation::kTranslationWindow, "submit", std::make_exception_ptr(std::runtime_error("x")), "unknown",
         "platform_missing"},
        {scene_operation::kGlobalUnknown, "open", std::make_exception_ptr(LocalMediaUnavailable(QStringLiteral("missing"))),
         "unknown", "unattributed"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " " + row.code);
        const OrderedJson p
            = sceneProperties(contextOf(row.operation), QString::fromLatin1(row.stage), SceneDetails{}, row.error, 7);
        EXPECT_EQ(member(p, "causeCode"), row.code);
        EXPECT_EQ(member(p, "causeMissing"), row.missing);
    }
}

TEST(SceneProperties, FailureCodeAndWindowStartOnlyWhereTheSceneHasThem)
{
    const std::exception_ptr error = std::make_exception_ptr(std::runtime_error("x"));
    SceneDetails unsafe;
    // The space and capitals make this code unusable, so the fallback depends on the scene:
    // window_failed for a translation window, unknown for the player.
    unsafe.failureCode = QStringLiteral("Not Safe");
    EXPECT_EQ(member(sceneProperties(contextOf(scene_operation::kTranslationWindow, 60), u"submit"_qs, unsafe, error, 1),
                     "failureCode"),
              "window_failed");
    EXPECT_EQ(member(sceneProperties(contextOf(scene_operation::kPlayerOpen), u"open"_qs, unsafe, error, 1),
                     "failureCode"),
              "unknown");
    SceneDetails safe;
    safe.failureCode = QStringLiteral("decode_failed");
    EXPECT_EQ(member(sceneProperties(contextOf(scene_operation::kPlayerOpen), u"open"_qs, safe, error, 1),
                     "failureCode"),
              "decode_failed");

    const OrderedJson windowed
        = sceneProperties(contextOf(scene_operation::kTranslationWindow, 60), u"submit"_qs, safe, error, 1);
    EXPECT_EQ(windowed["windowStart"], 60);
    EXPECT_FALSE(sceneProperties(contextOf(scene_operation::kPlayerOpen), u"open"_qs, safe, error, 1)
                     .contains("windowStart"));
    // The context does carry 60 here, so it is the scene that drops the key, not a missing value.
    EXPECT_FALSE(sceneProperties(contextOf(scene_operation::kGlobalUnknown, 60), u"open"_qs, safe, error, 1)
                     .contains("windowStart"));
}
