// The oracle of the playlist rewrite, for its tests and its fuzz target: no address leaves the
// rewrite unmapped. Every URI line is a mapped address, and on every tag line (a title aside)
// whatever a reader could take as an address attribute (a name ending in "uri", in any case,
// then "=" however spaced, quoted or not) is a mapped address or inline data.
#pragma once

#include "src/media/hls_playlist.h"

#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace vx::test {

inline bool onlyMappedAddresses(const QString &text, const QString &mapped)
{
    static const QRegularExpression attribute(QStringLiteral("uri[\\s\"']*="),
                                              QRegularExpression::CaseInsensitiveOption
                                                  | QRegularExpression::UseUnicodePropertiesOption);
    for (const QString &raw : splitPlaylistLines(text)) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("#EXTINF:")))
            continue;
        if (!line.startsWith(QLatin1Char('#'))) {
            if (!line.startsWith(mapped) || line.contains(QLatin1Char('"')))
                return false;
            continue;
        }
        auto matches = attribute.globalMatch(line);
        while (matches.hasNext()) {
            QStringView value = QStringView(line).mid(matches.next().capturedEnd()).trimmed();
            if (value.startsWith(QLatin1Char('"')))
                value = value.mid(1);
            if (!value.startsWith(mapped) && !value.startsWith(QLatin1String("data:"))
                && !value.startsWith(QLatin1String("skd:")))
                return false;
        }
    }
    return true;
}

} // namespace vx::test
