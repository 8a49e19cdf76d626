/*
 * Turns the shipped JSON assets into timed cues and decides when a player screen may show them. A
 * request runs from DemoPlayback::load through DemoSample, which checks the manifest, picks a
 * language entry, verifies that file's digest and hands the text to DemoCaptions::parse. Any
 * failed check gives an empty result rather than an exception, so callers see only captions or
 * none. Parsed captions are immutable and shared between the sample's cache and the playbacks. A
 * playback holds a reference to its sample, so the sample must outlive it.
 */
#include "src/media/demo_sample.h"

#include "src/store/languages.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <cmath>

namespace vx {

namespace {

using Json = nlohmann::json;

// A file of exactly this size is still accepted; one byte more is refused before anything is read
// into memory.
constexpr qint64 kAssetMaxBytes = 1024 * 1024;

std::optional<QByteArray> readAsset(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kAssetMaxBytes)
        return std::nullopt;
    return file.readAll();
}

std::optional<Json> parseJson(const QByteArray &text)
{
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // check turns into none.
    Json document = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (document.is_discarded())
        return std::nullopt;
    return document;
}

// A missing key and a value of another type both count as a mismatch, so a numeric 2 does not
// match the text "2".
bool textIs(const Json &object, const char *key, const QString &expected)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && QString::fromStdString(it->get<std::string>()) == expected;
}

// The digest comes out in lowercase hex and is compared as text, so digests in the manifest must
// be lowercase too.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool isEnglish(const QString &tag)
{
    return baseLanguageOf(tag) == QLatin1String("en");
}

} // namespace

std::optional<DemoCaptions> DemoCaptions::parse(const QByteArray &text, const QString &requested,
                                                const QString &mediaId)
{
    const std::optional<Json> document = parseJson(text);
    if (!document || !document->is_object())
        return std::nullopt;
    const Json &d = *document;
    if (!textIs(d, "schema", QString::fromLatin1(kDemoCaptionsSchema)) || !textIs(d, "mediaId", mediaId)
        || !textIs(d, "version", QString::fromLatin1(kDemoVersion)))
        return std::nullopt;
    const auto cues = d.find("cues");
    if (cues == d.end() || !cues->is_array() || cues->empty())
        return std::nullopt;
    DemoCaptions result;
    const auto lang = d.find("lang");
    result.language
        = lang != d.end() && lang->is_string() ? QString::fromStdString(lang->get<std::string>()) : requested;
    std::optional<double> previousStart;
    // One bad entry rejects the whole file; a partial cue list is never returned.
    for (const Json &entry : *cues) {
        if (!entry.is_array() || entry.size() != 4 || !entry[0].is_number() || !entry[1].is_number()
            || !entry[2].is_string())
            return std::nullopt;
        const double start = entry[0].get<double>();
        const double end = entry[1].get<double>();
        // Written as !(start < end), so a cue of zero length is refused along with a reversed one.
        if (!std::isfinite(start) || !std::isfinite(end) || !(start < end))
            return std::nullopt;
        // Equal starts are allowed; only a step backwards fails. DemoCaptions::cueAt relies on
        // this order to stop its scan early.
        if (previousStart && start < *previousStart)
            return std::nullopt;
        previousStart = start;
        Cue cue;
        cue.start = start;
        cue.end = end;
        cue.text = QString::fromStdString(entry[2].get<std::string>());
        // The fourth element has to be present, but may be of any type; anything except text
        // leaves sourceText at its default.
        if (entry[3].is_string())
            cue.sourceText = QString::fromStdString(entry[3].get<std::string>());
        result.cues.push_back(std::make_shared<const Cue>(std::move(cue)));
    }
    return result;
}

CuePtr DemoCaptions::cueAt(double seconds) const
{
    // Starts are sorted, so the first cue that begins after `seconds` ends the search. With cues
    // 0-2 and 3-5, time 2.5 passes the first cue, meets start 3 and gives none. Where cues
    // overlap, the earlier one in the list wins until its end.
    for (const CuePtr &cue : cues) {
        if (cue->start > seconds)
            return nullptr;
        if (seconds < cue->end)
            return cue;
    }
    return nullptr;
}

DemoSample::DemoSample(std::function<QString()> assetRoot, QString clipSha256, QString mediaId)
    : _assetRoot(std::move(assetRoot)), _clipSha256(std::move(clipSha256)), _mediaId(std::move(mediaId))
{}

QString DemoSample::languageFor(const QString &target, const QStringList &options)
{
    // A target that is not English is returned without checking that it appears in `options`.
    if (!isEnglish(target))
        return target;
    for (const QString &option : options) {
        if (!isEnglish(option))
            return option;
    }
    return QString::fromLatin1(kDemoFallbackLanguage);
}

QString DemoSample::clipPath() const
{
    // An unset asset root becomes an empty path, which QDir treats as the current directory.
    return QDir(_assetRoot ? _assetRoot() : QString()).filePath(QString::fromLatin1(kDemoAssetFolder))
        + QLatin1Char('/') + QLatin1String(kDemoClipFile);
}

QCoro::Task<DemoCaptionsPtr> DemoSample::captions(QString language)
{
    co_return captionsNow(language);
}

DemoCaptionsPtr DemoSample::captionsNow(const QString &language)
{
    // Failures are not stored, so a later call for the same language goes back to the files.
    if (const auto cached = _cache.find(language); cached != _cache.end())
        return cached->second;
    const QDir folder(QDir(_assetRoot ? _assetRoot() : QString()).filePath(QString::fromLatin1(kDemoAssetFolder)));
    const std::optional<QByteArray> manifestText = readAsset(folder.filePath(QStringLiteral("manifest.json")));
    if (!manifestText)
        return nullptr;
    const std::optional<Json> manifest = parseJson(*manifestText);
    if (!manifest || !manifest->is_object())
        return nullptr;
    const Json &m = *manifest;
    if (!textIs(m, "schema", QString::fromLatin1(kDemoManifestSchema))
        || !textIs(m, "version", QString::fromLatin1(kDemoVersion)))
        return nullptr;
    // Ties the captions to one clip: the media id and digest recorded in the manifest must equal
    // the ones this sample was built with. The comparison is between texts; the clip file is not
    // opened here.
    const auto clip = m.find("clip");
    if (clip == m.end() || !clip->is_object() || !textIs(*clip, "mediaId", _mediaId)
        || !textIs(*clip, "sha256", _clipSha256))
        return nullptr;
    const auto languages = m.find("languages");
    if (languages == m.end() || !languages->is_object())
        return nullptr;
    // Falls back step by step: "zh-hant" tries its own entry, then "zh", then "en", while a
    // missing "fr" goes straight to "en".
    auto entry = languages->find(language.toStdString());
    if (entry == languages->end() && language == QLatin1String("zh-hant"))
        entry = languages->find("zh");
    if (entry == languages->end())
        entry = languages->find("en");
    if (entry == languages->end() || !entry->is_object())
        return nullptr;
    const auto path = entry->find("path");
    const auto sha = entry->find("sha256");
    if (path == entry->end() || !path->is_string() || sha == entry->end() || !sha->is_string())
        return nullptr;
    const QString relative = QString::fromStdString(path->get<std::string>());
    // The manifest names files beside it, never elsewhere on the disk.
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) || relative.contains(QLatin1String("..")))
        return nullptr;
    const std::optional<QByteArray> captionsText = readAsset(folder.filePath(relative));
    // The digest is checked on the raw bytes before parsing, so a captions file that was changed
    // without updating the manifest yields none.
    if (!captionsText || sha256Hex(*captionsText) != QString::fromStdString(sha->get<std::string>()))
        return nullptr;
    // The language asked for is passed only as a default; after a fallback the file's own "lang"
    // decides what the result reports.
    std::optional<DemoCaptions> parsed = DemoCaptions::parse(*captionsText, language, _mediaId);
    if (!parsed)
        return nullptr;
    auto result = std::make_shared<const DemoCaptions>(std::move(*parsed));
    _cache[language] = result;
    return result;
}

DemoPlayback::DemoPlayback(DemoSample &sample, std::function<void(const QString &)> onEvent)
    : _sample(sample), _onEvent(std::move(onEvent))
{}

QCoro::Task<bool> DemoPlayback::load(std::optional<QString> mediaId, QString language, bool signedIn)
{
    if (!_sample.isSample(mediaId) || signedIn)
        co_return false;
    // Recorded before the await, so a load started meanwhile for another language can be told
    // apart when this one resumes.
    _language = language;
    // The coroutine keeps its own reference to the flag. After the await it must be tested before
    // any member is touched, because the playback may be gone by then.
    const std::shared_ptr<bool> alive = _alive;
    DemoCaptionsPtr read = co_await _sample.captions(language);
    if (!*alive)
        co_return false;
    // A newer load has taken over: if "es" was pending when "de" was requested, the "es" result is
    // dropped and the current captions stay as they are.
    if (_language != language)
        co_return _captions != nullptr;
    // A null result also replaces what was there, so a failed reload leaves no captions from the
    // previous language.
    _captions = std::move(read);
    if (!_captions)
        _once(QStringLiteral("unavailable"));
    co_return _captions != nullptr;
}

CuePtr DemoPlayback::cueAt(bool sessionExists, bool signedIn, double seconds)
{
    if (!_captions || signedIn || sessionExists)
        return nullptr;
    CuePtr cue = _captions->cueAt(seconds);
    if (cue)
        _once(QStringLiteral("shown"));
    return cue;
}

bool DemoPlayback::needsReload(const QString &language, bool signedIn) const
{
    // False while nothing is loaded, so a failed load does not ask for another try through this
    // check.
    return _captions && !signedIn && _language != language;
}

void DemoPlayback::completed(bool sessionExists, bool signedIn)
{
    // Completion counts only after a cue was actually shown on this screen, and only while the
    // demo captions still apply.
    if (_reported.count(QStringLiteral("shown")) && _captions && !signedIn && !sessionExists)
        _once(QStringLiteral("completed"));
}

void DemoPlayback::authChanged(bool signedIn)
{
    if (signedIn && _reported.count(QStringLiteral("shown")))
        _once(QStringLiteral("signed_in"));
}

void DemoPlayback::_once(const QString &event)
{
    // The event is marked before the callback runs, so a callback that leads back here cannot
    // report it twice. Loading another language does not clear the set.
    if (!_reported.insert(event).second)
        return;
    if (_onEvent)
        _onEvent(event);
}

} // namespace vx
