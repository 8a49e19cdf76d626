/*
 * Checks both directions of the window protocol: how a query turns into ordered text parameters,
 * and how JSON replies turn into jobs, lookup results and submit results. Outgoing numbers must
 * read back as the same double, and a refused media ID stops the query from being built. For
 * replies, most wrong types are a protocol error, but asrReady simply counts as false unless it is
 * the JSON value true. The tests work on values alone and send nothing over a network.
 */
#include "protocol/window_query.h"

#include "base/json.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vx;

namespace {

// The range comes from the grid, so an index that the duration does not have throws here and not
// in toParams.
WindowQuery query(int64_t index, double duration, std::optional<QString> srcLang = std::nullopt)
{
    return WindowQuery{QStringLiteral("private-content:x"), windowRange(index, duration), duration,
                       QStringLiteral("zh"), std::move(srcLang)};
}

// Keeps the order of the parameters, which the tests compare as well as the names.
QStringList keys(const QList<QPair<QString, QString>> &params)
{
    QStringList out;
    for (const auto &[key, value] : params)
        out << key;
    return out;
}

QString value(const QList<QPair<QString, QString>> &params, const QString &key)
{
    for (const auto &[k, v] : params) {
        if (k == key)
            return v;
    }
    // A visible marker, so that a missing parameter fails the comparison with readable output and
    // cannot be mistaken for an empty value.
    return QStringLiteral("<absent>");
}

Json parse(const char *text)
{
    return parseJson(QByteArray(text));
}

} // namespace

TEST(WindowQuery, FormatSecondsTable)
{
    struct Case {
        double value;
        const char *text;
    };
    // The text is the shortest that identifies the double: 61.05 stays short, while 0.1 + 0.2
    // needs 17 digits because it is a different double from 0.3. Whole numbers have no decimal
    // point, negative zero loses its sign, and a small exponent is written without padding, as
    // 1e-7.
    const Case cases[] = {
        {30, "30"},
        {0, "0"},
        {-0.0, "0"},
        {30.5, "30.5"},
        {1799.872, "1799.872"},
        {0.1, "0.1"},
        {1e-7, "1e-7"},
        {-2, "-2"},
        {999999999999999, "999999999999999"},
        {123456.789012, "123456.789012"},
        {0.1 + 0.2, "0.30000000000000004"},
        {61.05, "61.05"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatSeconds(c.value), QString::fromLatin1(c.text)) << c.text;
    // Whatever the form, the text reads back as the same double.
    for (const double v : {1e15, 1e16 + 2, 1e21, 12345678901234567.0}) {
        // Above 2^53 neighbouring doubles are at least 2 apart, so the literal 12345678901234567
        // is itself rounded to an even number. The comparison is with that stored value, and the
        // form of the text is left open.
        const QString text = formatSeconds(v);
        EXPECT_EQ(text.toDouble(), v) << text.toStdString();
    }
    EXPECT_THROW(formatSeconds(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(formatSeconds(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(WindowQuery, ParamsInOrderWithExactNumbers)
{
    const auto first = query(1, 1799.872).toParams();
    EXPECT_EQ(keys(first), (QStringList{"mediaId", "rangeStart", "rangeEnd", "duration", "tgtLang"}));
    EXPECT_EQ(value(first, "rangeStart"), "30");
    EXPECT_EQ(value(first, "rangeEnd"), "60");
    EXPECT_EQ(value(first, "duration"), "1799.872");
    EXPECT_EQ(value(first, "tgtLang"), "zh");

    // The last window shows both kinds of number in one query: 59 × 30 gives the whole number
    // 1770, and the end takes the duration's fraction.
    const auto last = query(59, 1799.872).toParams();
    EXPECT_EQ(value(last, "rangeStart"), "1770");
    EXPECT_EQ(value(last, "rangeEnd"), "1799.872");

    const auto withSource = query(0, 95, QStringLiteral("ja")).toParams();
    EXPECT_EQ(keys(withSource), (QStringList{"mediaId", "rangeStart", "rangeEnd", "duration", "tgtLang", "srcLang"}));
    EXPECT_EQ(value(withSource, "srcLang"), "ja");
    EXPECT_EQ(value(withSource, "duration"), "95");
}

TEST(WindowQuery, RefusedMediaIds)
{
    // Leading blanks and letter case are ignored, and the prefix alone is enough, even with
    // nothing after it.
    for (const char *id : {"vx-vod-123", "VX-VOD-abc", "  \tVx-Vod-x", "vx-vod-"}) {
        WindowQuery q = query(0, 95);
        q.mediaId = QString::fromLatin1(id);
        try {
            // The check happens when the parameters are built. Setting the field to a refused ID
            // raises no error by itself.
            q.toParams();
            ADD_FAILURE() << id;
        } catch (const InvalidMediaIdentity &error) {
            EXPECT_STREQ(error.what(), "media_identity_invalid");
        }
    }
    // Near misses that must pass: an incomplete prefix, and the prefix in a place other than the
    // start.
    for (const char *id : {"vx-vo-1", "x vx-vod-1", "private-content:vx-vod-"}) {
        WindowQuery q = query(0, 95);
        q.mediaId = QString::fromLatin1(id);
        EXPECT_NO_THROW(q.toParams()) << id;
    }
}

TEST(WindowQuery, StatusTexts)
{
    // Each status is converted both ways, so a text changed on only one side fails here. no_speech
    // is the one whose wire text differs from the enumerator's name.
    const std::pair<JobStatus, const char *> table[] = {
        {JobStatus::pending, "pending"},    {JobStatus::running, "running"}, {JobStatus::done, "done"},
        {JobStatus::noSpeech, "no_speech"}, {JobStatus::failed, "failed"},   {JobStatus::expired, "expired"},
    };
    for (const auto &[status, wire] : table) {
        EXPECT_EQ(jobStatusWireText(status), QString::fromLatin1(wire));
        EXPECT_EQ(jobStatusFromWire(QString::fromLatin1(wire)), status);
    }
    EXPECT_EQ(toString(JobStatus::noSpeech), "JobStatus.noSpeech");
    EXPECT_FALSE(isTerminal(JobStatus::pending));
    EXPECT_FALSE(isTerminal(JobStatus::running));
    EXPECT_TRUE(isTerminal(JobStatus::expired));
    // Unknown text gives an empty optional and no exception, and matching is case-sensitive. The
    // reply parsers turn such a status into a protocol error.
    EXPECT_FALSE(jobStatusFromWire("queued"));
    EXPECT_FALSE(jobStatusFromWire("DONE"));
}

TEST(WindowQuery, JobObjects)
{
    // updatedAt may arrive with a fraction, which is cut off and not rounded: 1712345678901.7
    // becomes 1712345678901. A null errorCode is treated as absent.
    const Job full = Job::fromJson(parse(R"({"jobKey":"k1","status":"done","cues":[{"start":1,"end":2.5,"text":"hi"}],
        "errorCode":null,"updatedAt":1712345678901.7,"resultNotice":"n","rangeStart":0,"rangeEnd":30})"));
    EXPECT_EQ(full.jobKey, "k1");
    EXPECT_EQ(full.status, JobStatus::done);
    ASSERT_EQ(full.cues.size(), 1u);
    EXPECT_EQ(full.cues[0]->end, 2.5);
    EXPECT_EQ(full.cues[0]->text, "hi");
    EXPECT_FALSE(full.errorCode);
    EXPECT_EQ(full.updatedAt, 1712345678901);

    const Job bare = Job::fromJson(parse(R"({"jobKey":"k","status":"failed","errorCode":"mt_failed"})"));
    EXPECT_TRUE(bare.cues.empty());
    EXPECT_EQ(bare.errorCode, QStringLiteral("mt_failed"));
    EXPECT_FALSE(bare.updatedAt);
    // A negative time is accepted as it is.
    EXPECT_EQ(Job::fromJson(parse(R"({"jobKey":"k","status":"running","updatedAt":-5})")).updatedAt, -5);

    struct Bad {
        const char *json;
        const char *message; // a prefix of the error, or nullptr for any
    };
    // Optional fields may be absent, but once present they must have the right type. 1e300 is a
    // number and still refused, since it does not fit a 64-bit integer. One bad cue, here a bare
    // number or one without a start, rejects the whole job.
    const Bad bad[] = {
        {R"({"jobKey":"k","status":"queued"})", "unknown job status: queued"},
        {R"({"status":"done"})", nullptr},
        {R"({"jobKey":5,"status":"done"})", nullptr},
        {R"({"jobKey":"k","status":1})", nullptr},
        {R"({"jobKey":"k","status":"done","cues":{}})", nullptr},
        {R"({"jobKey":"k","status":"done","cues":[1]})", nullptr},
        {R"({"jobKey":"k","status":"done","cues":[{"end":2,"text":"x"}]})", nullptr},
        {R"({"jobKey":"k","status":"done","errorCode":3})", nullptr},
        {R"({"jobKey":"k","status":"done","updatedAt":"1"})", nullptr},
        {R"({"jobKey":"k","status":"done","updatedAt":1e300})", nullptr},
        {R"({"jobKey":"k","status":"done","rangeEnd":"30"})", nullptr},
        {R"({"jobKey":"k","status":"done","resultNotice":false})", nullptr},
        {R"([1,2])", nullptr},
    };
    for (const Bad &b : bad) {
        try {
            Job::fromJson(parse(b.json));
            ADD_FAILURE() << b.json;
        } catch (const ServiceProtocolError &error) {
            // The wording is compared only for the unknown status, where the text names the value
            // received; the other cases fix just the error type.
            if (b.message) {
                EXPECT_STREQ(error.what(), b.message);
            }
        }
    }
}

TEST(WindowQuery, LookupAndSubmitReplies)
{
    const LookupResult empty = LookupResult::fromJson(parse(R"({"ok":true})"));
    EXPECT_FALSE(empty.asrReady);
    EXPECT_FALSE(empty.job);
    // Only a JSON true counts as ready. The string "true" and the number 1 read as false and raise
    // no error, in contrast to a wrongly typed resolvedMediaId or job further down.
    EXPECT_FALSE(LookupResult::fromJson(parse(R"({"ok":true,"asrReady":"true"})")).asrReady);
    EXPECT_FALSE(LookupResult::fromJson(parse(R"({"ok":true,"asrReady":1})")).asrReady);
    const LookupResult withJob = LookupResult::fromJson(
        parse(R"({"ok":true,"asrReady":true,"resolvedMediaId":"m","job":{"jobKey":"j","status":"running"}})"));
    EXPECT_TRUE(withJob.asrReady);
    ASSERT_TRUE(withJob.job);
    EXPECT_EQ(withJob.job->status, JobStatus::running);
    EXPECT_THROW(LookupResult::fromJson(parse(R"({"ok":true,"resolvedMediaId":7})")), ServiceProtocolError);
    EXPECT_THROW(LookupResult::fromJson(parse(R"({"ok":true,"job":"j"})")), ServiceProtocolError);

    const Json submitted = parse(R"({"ok":true,"jobKey":"k","status":"done","cacheHit":true})");
    // The same body gives both answers, so created follows the HTTP status alone, and the cacheHit
    // flag does not turn it off.
    EXPECT_FALSE(SubmitResult::fromJson(submitted, 200).created);
    EXPECT_TRUE(SubmitResult::fromJson(submitted, 202).created);
    EXPECT_EQ(SubmitResult::fromJson(submitted, 202).jobKey, "k");
    try {
        SubmitResult::fromJson(parse(R"({"ok":true,"jobKey":"k","status":"queued"})"), 202);
        ADD_FAILURE() << "queued accepted";
    } catch (const ServiceProtocolError &error) {
        EXPECT_STREQ(error.what(), "unknown job status: queued");
    }
    // jobKey and status are both required; each of these replies lacks one of them.
    EXPECT_THROW(SubmitResult::fromJson(parse(R"({"ok":true,"status":"done"})"), 202), ServiceProtocolError);
    EXPECT_THROW(SubmitResult::fromJson(parse(R"({"ok":true,"jobKey":"k"})"), 202), ServiceProtocolError);
}
