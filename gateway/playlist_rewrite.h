// HLS playlist rewriting: every address points back to the gateway, a master playlist keeps one
// variant and only the renditions that variant needs. Pure text in, text out.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace vx {

enum class HlsVariantPick { highest, lowest };

// Lines split at "\n", "\r\n" or "\r"; a final line end adds no empty line.
QStringList splitPlaylistLines(const QString &text);

struct PlaylistRewriter {
    using Map = std::function<QString(const QUrl &address, const std::optional<QString> &role)>;

    static QString rewritePlaylist(const QString &text, const QUrl &base, const Map &map, bool keepSubtitles,
                                   HlsVariantPick pick);
    // The index among the "#EXT-X-STREAM-INF" lines, or none (fewer than two, or one without BANDWIDTH).
    static std::optional<int> _pickVariant(const QStringList &lines, HlsVariantPick pick);
    // "AUDIO" / "VIDEO" → group id of the picked variant.
    static QHash<QString, QString> _variantGroups(const QStringList &lines, int variant);
    // TYPE + "|" + GROUP-ID → languages of that group's renditions.
    static QHash<QString, QSet<QString>> _renditionLanguages(const QStringList &lines);
    static bool _orphanRendition(const QString &line, const QHash<QString, QString> &groups,
                                 const QHash<QString, QSet<QString>> &languages);
    static std::optional<QString> _mediaAttr(const QString &line, const QString &name);
    static QString _mediaLanguage(const QString &line);
};

} // namespace vx
