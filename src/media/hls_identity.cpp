/*
 * Builds a stable id for an HLS stream from its segment durations and the first bytes of a few
 * segments. hlsIdentity reads the playlist, follows a master to one media playlist, checks the
 * total length against the video, and only then samples. The sample readers share one SampleRun
 * and take slots from its cursor, which needs no lock because they run on one thread and switch
 * only at awaits. The durations and samples, in playlist order, then go through the header and the
 * hash, whose exact bytes decide the id.
 */
#include "src/media/hls_identity.h"

#include "base/await_all.h"
#include "base/number_format.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace vx {

namespace {

QString mismatchText(double playlistSeconds, double videoSeconds)
{
    return QStringLiteral("HlsDurationMismatch: playlist ") + formatNumber(playlistSeconds) + QStringLiteral(" s, video ")
        + formatNumber(videoSeconds) + QStringLiteral(" s");
}

// Four bytes, big-endian: 300 becomes 00 00 01 2C. The lengths fix where each hashed block ends;
// without them "ab" + "c" and "a" + "bc" would hash alike.
void appendLength(QByteArray &out, qsizetype length)
{
    char prefix[4];
    qToBigEndian<quint32>(quint32(length), prefix);
    out.append(prefix, 4);
}

QCoro::Task<std::optional<HlsPlaylist>> readPlaylist(HlsFetch fetch, QString address)
{
    // Asks for one byte over the limit, so that a playlist that is too long shows itself instead
    // of passing as a complete one that was cut.
    auto read = fetch(address, kHlsPlaylistLimit + 1, std::nullopt, std::nullopt);
    const QByteArray bytes = co_await std::move(read);
    if (bytes.size() > kHlsPlaylistLimit)
        co_return std::nullopt;
    co_return parseHlsPlaylist(QString::fromUtf8(bytes), address);
}

// What the two sample readers share: one cursor over the positions and one slot per position,
// so the result does not depend on which read lands first.
struct SampleRun {
    HlsFetch fetch;
    std::vector<HlsSegment> segments; // the sampled ones, in position order
    // Runs parallel to `segments` and `results`: the playlist index of the segment in the same
    // slot.
    std::vector<int> indexes;
    std::vector<std::optional<HlsSample>> results;
    size_t cursor = 0;
    bool failed = false; // an empty sample: the identity cannot be made
    bool stopped = false; // a fetch threw
};

// Takes the shared pointer by value, so the state lives as long as any reader still does.
QCoro::Task<void> sampleReader(std::shared_ptr<SampleRun> run)
{
    while (!run->failed && !run->stopped && run->cursor < run->segments.size()) {
        // Claimed before the await, so the other reader cannot take the same slot while this one
        // waits.
        const size_t slot = run->cursor++;
        const HlsSegment &segment = run->segments[slot];
        const int64_t start = segment.start.value_or(0);
        // At most the first 64 KiB of the segment's own range: 100000..400000 is read as
        // 100000..165536, and 100000..120000 in full.
        const int64_t end = segment.end ? std::min(*segment.end, start + kHlsSampleBytes) : kHlsSampleBytes;
        auto read = run->fetch(segment.uri, end - start, start, end);
        QByteArray bytes;
        try {
            bytes = co_await std::move(read);
        } catch (...) {
            // Makes the other reader stop after its current read, while the exception goes on to
            // the caller.
            run->stopped = true;
            throw;
        }
        if (bytes.isEmpty()) {
            run->failed = true;
            co_return;
        }
        if (bytes.size() > kHlsSampleBytes)
            bytes.truncate(kHlsSampleBytes);
        // Stored by slot rather than appended, which keeps playlist order however the reads
        // finish.
        run->results[slot] = HlsSample{std::move(bytes), run->indexes[slot]};
    }
}

} // namespace

HlsDurationMismatch::HlsDurationMismatch(double playlistSeconds, double videoSeconds)
    : std::runtime_error(mismatchText(playlistSeconds, videoSeconds).toStdString())
    , playlistSeconds(playlistSeconds)
    , videoSeconds(videoSeconds)
{}

// Spreads the positions evenly from the first segment to the last: 10 segments give 0, 3, 6, 9.
// Short playlists repeat positions, which are dropped: 3 segments give 0, 0, 1, 2 and so 0, 1, 2.
// The 64-bit product cannot overflow.
std::vector<int> hlsSampleIndexes(int count)
{
    std::vector<int> out;
    if (count < 1)
        return out;
    for (int i = 0; i < kHlsSamplePositions; ++i) {
        const int index = int(int64_t(count - 1) * i / (kHlsSamplePositions - 1));
        if (std::find(out.begin(), out.end(), index) == out.end())
            out.push_back(index);
    }
    return out;
}

// Written by hand because this text is hashed: another member order, space or number format would
// change every id.
QByteArray hlsFingerprintHeader(const std::vector<int64_t> &durationsMs, const std::vector<HlsSample> &samples)
{
    QString header = QStringLiteral("{\"version\":\"") + QLatin1String(kHlsFingerprintVersion)
        + QStringLiteral("\",\"durationsMs\":[");
    for (size_t i = 0; i < durationsMs.size(); ++i) {
        if (i > 0)
            header += QLatin1Char(',');
        header += formatNumber(double(durationsMs[i]));
    }
    header += QStringLiteral("],\"ranges\":[");
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i > 0)
            header += QLatin1Char(',');
        header += QStringLiteral("{\"segment\":") + formatNumber(samples[i].segment) + QStringLiteral(",\"bytes\":")
            + formatNumber(double(samples[i].bytes.size())) + QLatin1Char('}');
    }
    header += QStringLiteral("]}");
    return header.toUtf8();
}

QString hlsFingerprint(const std::vector<int64_t> &durationsMs, const std::vector<HlsSample> &samples)
{
    const QByteArray header = hlsFingerprintHeader(durationsMs, samples);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray prefix;
    appendLength(prefix, header.size());
    hash.addData(prefix);
    hash.addData(header);
    for (const HlsSample &sample : samples) {
        prefix.clear();
        appendLength(prefix, sample.bytes.size());
        hash.addData(prefix);
        hash.addData(sample.bytes);
    }
    return QLatin1String(kHlsIdentityPrefix) + QLatin1String(kHlsFingerprintVersion) + QStringLiteral(":sha256:")
        + QString::fromLatin1(hash.result().toHex());
}

QCoro::Task<std::optional<HlsIdentity>> hlsIdentity(QString address, HlsFetch fetch, HlsPlaylistNotice onMediaPlaylist,
                                                    RuntimePolicy policy, double durationSeconds)
{
    QString mediaAddress = address;
    auto first = readPlaylist(fetch, address);
    std::optional<HlsPlaylist> playlist = co_await std::move(first);
    if (!playlist)
        co_return std::nullopt;
    if (const auto *master = std::get_if<HlsMaster>(&*playlist)) {
        const std::optional<QString> chosen = chooseHlsMediaUrl(*master);
        if (!chosen)
            co_return std::nullopt;
        // Copied out before `playlist` is replaced, since `master` points into the old value. A
        // master that leads to another master ends as none below.
        mediaAddress = *chosen;
        auto second = readPlaylist(fetch, mediaAddress);
        playlist = co_await std::move(second);
        if (!playlist)
            co_return std::nullopt;
    }
    const auto *media = std::get_if<HlsMedia>(&*playlist);
    if (!media)
        co_return std::nullopt;
    const QString format = hlsMediaFormat(*media);
    if (format != QLatin1String("hls_ts") && format != QLatin1String("hls_fmp4"))
        co_return std::nullopt;

    double total = 0;
    for (const HlsSegment &segment : media->segments)
        total += segment.duration;
    // Written so that an unknown (NaN) video duration fails the check instead of passing it.
    const double tolerance = policy.seconds(policy::timing::sourceDurationMatchMs);
    // Comes before the notice and the sampling, so a mismatch costs no segment reads.
    if (!(std::fabs(total - durationSeconds) <= tolerance))
        throw HlsDurationMismatch(total, durationSeconds);

    if (onMediaPlaylist)
        onMediaPlaylist(mediaAddress);

    auto run = std::make_shared<SampleRun>();
    run->fetch = fetch;
    run->indexes = hlsSampleIndexes(int(media->segments.size()));
    for (const int index : run->indexes)
        run->segments.push_back(media->segments[size_t(index)]);
    run->results.resize(run->indexes.size());

    std::vector<QCoro::Task<void>> readers;
    for (int i = 0; i < kHlsSampleReaders; ++i)
        readers.push_back(sampleReader(run));
    QCoro::Task<void> reading = awaitAll(std::move(readers));
    co_await std::move(reading);
    // Must come before the slots are opened: with no failure and no exception the readers have
    // filled every slot, so the dereference below holds.
    if (run->failed)
        co_return std::nullopt;

    std::vector<int64_t> durationsMs;
    durationsMs.reserve(media->segments.size());
    // Whole milliseconds for all segments, not just the sampled ones: 9.976633 s becomes 9977.
    for (const HlsSegment &segment : media->segments)
        durationsMs.push_back(int64_t(std::round(segment.duration * 1000)));
    std::vector<HlsSample> samples;
    for (auto &slot : run->results)
        samples.push_back(std::move(*slot));
    co_return HlsIdentity{hlsFingerprint(durationsMs, samples), mediaAddress};
}

} // namespace vx
