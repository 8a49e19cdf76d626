/*
 * Supplies the descriptive values that telemetry events carry, reducing free text from the system,
 * file names and codecs to short, bounded forms. A context value that cannot be determined is left
 * out, while an unrecognised container or codec becomes "other". Most functions only compute.
 * openEventProps is the exception: it compares the stored version with the running one and then
 * overwrites it, so a second call with the same version no longer reports an update.
 */
#include "src/telemetry/telemetry_context.h"

#include "platform/package_identity/package_identity.h"
#include "protocol/client_headers.h"
#include "src/store/preferences_store.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrlQuery>

#include <algorithm>
#include <initializer_list>

namespace vx {

namespace {

constexpr int kMaxOsVersionLength = 32;

// The comparison is case-sensitive, so callers lower the value first.
bool oneOf(const QString &value, std::initializer_list<const char *> words)
{
    return std::any_of(words.begin(), words.end(), [&value](const char *w) { return value == QLatin1String(w); });
}

} // namespace

QString telemetryForm()
{
    return QString::fromLatin1(wire::kTelemetryForm);
}

MetricProps openContextProps(const QString &distribution, std::optional<bool> proxy)
{
    MetricProps props;
    if (const auto os = shortOsVersion(platformOsVersionText()))
        props.append({QStringLiteral("osVersion"), *os});
    if (const auto locale = systemLocaleTag())
        props.append({QStringLiteral("locale"), *locale});
    if (const auto installType = installTypeFor(distribution))
        props.append({QStringLiteral("installType"), *installType});
    // Tests whether the proxy state is known, not its value: a known false is still sent.
    if (proxy)
        props.append({QStringLiteral("proxy"), *proxy});
    return props;
}

std::optional<QString> installTypeFor(const QString &distribution)
{
    // Any other distribution has no install type, and the package identity is not queried for it.
    if (distribution != QLatin1String(wire::kDistribution))
        return std::nullopt;
    return windowsPackaged() ? QStringLiteral("store") : QStringLiteral("portable");
}

bool windowsPackaged()
{
    // An exception from the identity query counts as not packaged, which installTypeFor then
    // reports as "portable".
    try {
        return packageIdentity()->isPackaged();
    } catch (...) {
        return false;
    }
}

std::optional<QString> acceptLocaleTag(const QString &tag)
{
    // Allows a lower-case language and up to two subtags: "zh-Hant-TW" passes, "zh_TW" does not.
    static const QRegularExpression form(QStringLiteral("^[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}\\z"));
    if (!form.match(tag).hasMatch())
        return std::nullopt;
    return tag;
}

std::optional<QString> localeTagOf(const QLocale &locale)
{
    // These two values name no real language, so there is no tag to build.
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return std::nullopt;
    QString tag = QLocale::languageToCode(locale.language());
    // The script is named only where it is not the one the language and region imply.
    const QLocale usual(locale.language(), QLocale::AnyScript, locale.territory());
    // Chinese in Taiwan implies the traditional script and gives "zh-TW"; with the simplified
    // script it gives "zh-Hans-TW".
    if (locale.script() != QLocale::AnyScript && locale.script() != usual.script())
        tag += QLatin1Char('-') + QLocale::scriptToCode(locale.script());
    if (locale.territory() != QLocale::AnyTerritory)
        tag += QLatin1Char('-') + QLocale::territoryToCode(locale.territory());
    return acceptLocaleTag(tag);
}

std::optional<QString> systemLocaleTag()
{
    return localeTagOf(QLocale::system());
}

// Takes the first dotted number: "Windows 10.0 (Build 19045)" becomes "10.0.19045", and
// "6.8.0-45-generic" becomes "6.8.0". A text with no dotted number gives none.
std::optional<QString> shortOsVersion(const QString &text)
{
    // ASCII digits, as the version texts write them.
    static const QRegularExpression dotted(QStringLiteral("[0-9]+(\\.[0-9]+)+"));
    static const QRegularExpression build(QStringLiteral("Build ([0-9]+)"));
    const auto match = dotted.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    QString version = match.captured(0);
    if (text.contains(QLatin1String("Windows"))) {
        if (const auto number = build.match(text); number.hasMatch())
            version += QLatin1Char('.') + number.captured(1);
    }
    // The cut comes last, so the limit also covers an appended build number.
    return version.left(kMaxOsVersionLength);
}

QString platformOsVersionText()
{
    return QSysInfo::kernelVersion();
}

QString containerOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName().toLower();
    // Only the part after the last dot counts: "Film.MKV" gives "mkv", "a.mkv.part" gives "other".
    // A name that ends in a dot has an empty extension and also gives "other".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("other");
    const QString extension = name.mid(dot + 1);
    if (oneOf(extension, {"mkv", "mp4", "webm", "ts", "avi", "mov", "m4v", "flv", "wmv"}))
        return extension;
    return QStringLiteral("other");
}

QString audioCodecOf(const QString &name)
{
    const QString codec = name.toLower();
    // Families are matched by prefix before the exact list, so "pcm_s16le" becomes "pcm" and
    // "DTS-HD" becomes "dts".
    if (codec.startsWith(QLatin1String("pcm")))
        return QStringLiteral("pcm");
    if (codec.startsWith(QLatin1String("dts")))
        return QStringLiteral("dts");
    if (oneOf(codec, {"aac", "mp3", "opus", "vorbis", "ac3", "eac3", "dts", "truehd", "flac"}))
        return codec;
    return QStringLiteral("other");
}

QString videoCodecOf(const QString &name)
{
    const QString codec = name.toLower();
    // Folds names such as "mpeg2video" into one word; the names below must match exactly.
    if (codec.startsWith(QLatin1String("mpeg2")))
        return QStringLiteral("mpeg2");
    if (oneOf(codec, {"h264", "hevc", "av1", "vp9", "vp8", "mpeg4", "vc1"}))
        return codec;
    return QStringLiteral("other");
}

MetricProps openEventProps(PreferencesStore &preferences, bool firstRun, const QString &version, Clock &clock)
{
    const QString lastVersionKey = QString::fromLatin1(install_key::kLastVersion);
    const QString targetKey = QString::fromLatin1(install_key::kInAppUpdateTarget);
    // Both stored values must be read before the writes below replace or remove them.
    const auto lastVersion = preferences.getString(lastVersionKey);
    const auto target = preferences.getString(targetKey);
    // Any difference counts, a downgrade included. With no stored version nothing is reported as
    // updated. Going from 1.4 to 1.5 gives "in_app" if the stored target is 1.5, and "other" if it
    // is 1.6 or absent.
    const bool updated = lastVersion && *lastVersion != version;

    MetricProps props{{QStringLiteral("firstRun"), firstRun}, {QStringLiteral("updated"), updated}};
    if (updated)
        props.append(
            {QStringLiteral("updateVia"), target == version ? QStringLiteral("in_app") : QStringLiteral("other")});

    preferences.setString(lastVersionKey, version);
    // The target is dropped whether or not it matched, so it cannot be credited to a later update.
    if (preferences.containsKey(targetKey))
        preferences.remove(targetKey);
    if (firstRun)
        preferences.setInt(QString::fromLatin1(install_key::kInstalledAt), clock.nowMs());
    return props;
}

// Only valid addresses on the service's host or its subdomains are changed; the rest come back
// exactly as given.
QString downloadPageWithSource(const QString &address, const QUrl &serviceSite)
{
    QUrl url(address, QUrl::StrictMode);
    const QString siteHost = serviceSite.host().toLower();
    if (!url.isValid() || siteHost.isEmpty())
        return address;
    const QString host = url.host().toLower();
    // The added dot keeps out a foreign host whose name merely ends in the same letters.
    if (host != siteHost && !host.endsWith(QLatin1Char('.') + siteHost))
        return address;
    if (url.path().startsWith(QLatin1String("/app/download/")))
        return address;

    // An existing source is replaced where it stood; other parameters stay as they were.
    const QString source = QStringLiteral("utm_source");
    const QString value = QStringLiteral("app_update");
    QUrlQuery query(url);
    // Items are read and written back fully encoded, so escaped separators inside other values do
    // not split them.
    auto items = query.queryItems(QUrl::FullyEncoded);
    bool replaced = false;
    // "a=1&utm_source=x&b=2&utm_source=y" becomes "a=1&utm_source=app_update&b=2". Erasing already
    // yields the next item, so that branch must not advance.
    for (auto it = items.begin(); it != items.end();) {
        if (it->first != source) {
            ++it;
        } else if (!replaced) {
            it->second = value;
            replaced = true;
            ++it;
        } else {
            it = items.erase(it);
        }
    }
    if (!replaced)
        items.append({source, value});
    QUrlQuery rebuilt;
    rebuilt.setQueryItems(items);
    url.setQuery(rebuilt.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace vx
