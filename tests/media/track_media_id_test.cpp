/*
 * Checks the helpers that read an audio track number from text, decide whether speech recognition
 * needs its own track, and write or parse the ".a" and ".t" suffixes of a media id. asrAudioTrack
 * yields a number or nothing, and asrMediaId takes such an optional and returns the id unchanged
 * when it is empty. Reading a suffix back works only on ids of the fingerprint form.
 */
#include "src/media/track_media_id.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// The part after the last colon is 64 hex digits, the length of a SHA-256 digest.
const QString kFingerprint = QStringLiteral("private-content:private-media-content-fingerprint-v1:sha256:"
                                            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

TEST(TrackMediaId, AudioTrackNumberAcceptsOneToFourDigitsWithoutLeadingZero)
{
    EXPECT_EQ(audioTrackNumber(QStringLiteral("1")), 1);
    EXPECT_EQ(audioTrackNumber(QStringLiteral("9999")), 9999);
    // Nothing is trimmed or skipped, so " 1" and "1a" give no number instead of 1.
    for (const char *text : {"0", "01", "10000", "auto", "no", "", " 1", "1a", "-1"})
        EXPECT_FALSE(audioTrackNumber(QString::fromLatin1(text))) << text;
    EXPECT_FALSE(audioTrackNumber(std::nullopt));
}

TEST(TrackMediaId, AsrAudioTrackOnlyForAnotherTrackOfALocalFingerprintedFile)
{
    EXPECT_EQ(asrAudioTrack(QStringLiteral("2"), QStringLiteral("1"), kFingerprint, true), 2);
    EXPECT_FALSE(asrAudioTrack(QStringLiteral("1"), QStringLiteral("1"), kFingerprint, true));
    EXPECT_FALSE(asrAudioTrack(QStringLiteral("auto"), QStringLiteral("1"), kFingerprint, true));
    EXPECT_FALSE(asrAudioTrack(QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("web-id"), true));
    EXPECT_FALSE(asrAudioTrack(QStringLiteral("2"), QStringLiteral("1"), std::nullopt, true));
    EXPECT_FALSE(asrAudioTrack(QStringLiteral("2"), QStringLiteral("1"), kFingerprint, false));
    // With no second track to compare against, track 2 counts as a different one.
    EXPECT_EQ(asrAudioTrack(QStringLiteral("2"), std::nullopt, kFingerprint, true), 2);
}

TEST(TrackMediaId, AsrMediaIdAppendsTheTrackNumberWhenGiven)
{
    EXPECT_EQ(asrMediaId(kFingerprint, std::nullopt), kFingerprint);
    EXPECT_EQ(asrMediaId(kFingerprint, 3), kFingerprint + ".a3");
    EXPECT_EQ(asrMediaId(std::nullopt, 3), std::nullopt);
    // Zero throws here, whereas audioTrackNumber answers "0" with an empty optional.
    EXPECT_THROW(audioTrackMediaId(kFingerprint, 0), TrackArgumentError);
}

TEST(TrackMediaId, AudioTrackIdOfReadsTheSuffixOfFingerprintIds)
{
    EXPECT_EQ(audioTrackIdOf(kFingerprint + ".a12"), QStringLiteral("12"));
    EXPECT_EQ(audioTrackIdOf(kFingerprint + ".a9999"), QStringLiteral("9999"));
    // The digits follow the rule of audioTrackNumber: one to four, with no leading zero.
    for (const char *suffix : {".a0", ".a12345", ".t3", ".a", ".a01", ""})
        EXPECT_FALSE(audioTrackIdOf(kFingerprint + QString::fromLatin1(suffix))) << suffix;
    EXPECT_FALSE(audioTrackIdOf(QStringLiteral("other:id.a12")));
}

TEST(TrackMediaId, TrackMediaIdAppendsTheTrackId)
{
    EXPECT_EQ(trackMediaId(kFingerprint, 3), kFingerprint + ".t3");
    // Track ids have no four-digit limit, and the base id need not be a fingerprint.
    EXPECT_EQ(trackMediaId(QStringLiteral("m"), 294912), QStringLiteral("m.t294912"));
    // Caught by hand because EXPECT_THROW would not give access to the name and reason.
    try {
        trackMediaId(kFingerprint, 0);
        FAIL() << "no failure";
    } catch (const TrackArgumentError &e) {
        EXPECT_EQ(e.name(), "trackId");
        EXPECT_STREQ(e.reason(), "must be >= 1");
    }
}

} // namespace
} // namespace vx
