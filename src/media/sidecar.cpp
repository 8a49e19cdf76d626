/*
 * Finds subtitle text for a local video in two independent ways. discoverSidecar derives two
 * wanted names from the video's file name, scans its directory through findCandidates and reads a
 * file only when exactly one entry fits. preferredEmbeddedTrack opens nothing: it chooses among
 * tracks that have already been read.
 */
#include "src/media/sidecar.h"

#include "src/media/media_format_error.h"
#include "src/media/subtitle_file.h"
#include "src/store/local_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace vx {

namespace {

struct Candidate {
    QString path;
    QString name; // as written in the directory
};

// The entries named like the wanted files, counting every entry on the way. Listing failures
// end the listing quietly: an unreadable folder simply has no sidecar.
std::vector<Candidate> findCandidates(const QString &directory, const QString &wantedSrt, const QString &wantedVtt)
{
    std::vector<Candidate> found;
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    int entries = 0;
    while (it.hasNext()) {
        it.next();
        // Entry 10000 still passes and the next one throws, even if a match was found before it.
        if (++entries > kSidecarDirectoryMaxEntries)
            throw MediaFormatError("sidecar_directory_budget");
        const QString name = it.fileName();
        // The wanted names arrive in lower case, so only the entry's name is folded here:
        // "Film.SRT" matches "film.srt".
        const QString lower = name.toLower();
        if (lower != wantedSrt && lower != wantedVtt)
            continue;
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !info.isFile())
            continue;
        found.push_back({it.filePath(), name});
    }
    return found;
}

QString directoryOf(const QString &path)
{
    // An empty directory part of an absolute path means the root. For a bare relative name it
    // stays empty, and discoverSidecar gives up.
    const QString dir = localDirectory(path);
    if (dir.isEmpty() && path.startsWith(u'/'))
        return QStringLiteral("/");
    return dir;
}

QString primarySubtag(const QString &tag)
{
    const qsizetype dash = tag.indexOf(u'-');
    return dash < 0 ? tag : tag.left(dash);
}

} // namespace

QCoro::Task<std::optional<TrackMaterial>>
discoverSidecar(QString videoPath, QString mediaId, std::optional<QString> declaredLanguage, double durationSeconds)
{
    if (isContentSource(videoPath))
        co_return std::nullopt;
    const QString fileName = localFileName(videoPath);
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot < 0)
        co_return std::nullopt;
    const QString directory = directoryOf(videoPath);
    if (directory.isEmpty())
        co_return std::nullopt;
    // Only the last dot cuts, so "Film.part1.mkv" looks for "film.part1.srt" and "film.part1.vtt".
    const QString base = fileName.left(dot).toLower();
    const std::vector<Candidate> candidates
        = findCandidates(directory, base + QStringLiteral(".srt"), base + QStringLiteral(".vtt"));
    // "film.srt" beside "film.vtt" is ambiguous, as are "film.srt" and "Film.SRT" where the file
    // system tells them apart; neither is read then.
    if (candidates.size() != 1)
        co_return std::nullopt;
    const std::vector<TimedText> cues = co_await readSubtitleFile(candidates.front().path);
    co_return sidecarMaterial(mediaId, cues, declaredLanguage, candidates.front().name, durationSeconds);
}

std::optional<EmbeddedTextTrack> preferredEmbeddedTrack(const std::vector<EmbeddedTextTrack> &tracks,
                                                        const std::optional<QString> &language)
{
    if (tracks.empty())
        return std::nullopt;
    // When normalisation yields no tag, both language passes are skipped and the default flag
    // decides.
    if (const std::optional<QString> wanted = normalizeTrackLanguage(language)) {
        for (const EmbeddedTextTrack &track : tracks) {
            if (normalizeTrackLanguage(track.language) == wanted)
                return track;
        }
        // The second pass starts only after the whole list had no exact match, so a later exact
        // track wins over an earlier one that shares just the primary subtag.
        const QString wantedPrimary = primarySubtag(*wanted);
        for (const EmbeddedTextTrack &track : tracks) {
            const std::optional<QString> own = normalizeTrackLanguage(track.language);
            if (own && primarySubtag(*own) == wantedPrimary)
                return track;
        }
    }
    for (const EmbeddedTextTrack &track : tracks) {
        if (track.isDefault)
            return track;
    }
    return tracks.front();
}

} // namespace vx
