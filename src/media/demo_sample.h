// The demo sample: the short clip shipped with the application and the ready-made translated
// captions a signed-out user sees over it. DemoSample reads and checks the shipped files (one for
// the process), DemoCaptions is one language's parsed captions, and DemoPlayback is one player
// screen's view of them: when they show, and the few one-time events it reports.
// Thread contract: UI thread only. The files are a few hundred bytes and are read in place.
#pragma once

#include "protocol/cue.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vx {

// The shipped clip: its folder under the asset root, its file, and the two facts that identify
// it. scripts/make-demo-clip makes the clip and prints both; a test recomputes them from the
// copy in the data folder.
inline constexpr char kDemoAssetFolder[] = "assets/demo/test-pattern/v2";
inline constexpr char kDemoClipFile[] = "clip.mp4";
inline constexpr char kDemoClipSha256[] = "0c1fc5dbb486a474a2d80dc1e0cdd731d68308ea6bd6cd6c5f93662bdfad8814";
inline constexpr char kDemoMediaId[] = "private-content:private-media-content-fingerprint-v1:sha256:"
                                       "a7ff80aaed3f65596adb46bf917724898b9b21852b4d4d71158bb3c19a406ed9";

inline constexpr char kDemoManifestSchema[] = "vx-demo-manifest-v1";
inline constexpr char kDemoCaptionsSchema[] = "vx-demo-captions-v1";
inline constexpr char kDemoVersion[] = "2";
// The language shown when every offered target language is English.
inline constexpr char kDemoFallbackLanguage[] = "es";

class DemoCaptions {
public:
    // The captions of a file's text, or none when any check fails (schema, the version as the
    // text "2", the media id, a non-empty list of four-element cues, start < end, no cue starting
    // before the one before it). `requested` stands in for a missing or non-text "lang".
    static std::optional<DemoCaptions> parse(const QByteArray &text, const QString &requested,
                                             const QString &mediaId = QString::fromLatin1(kDemoMediaId));

    // The cue showing at `seconds` (start <= t < end), or none.
    CuePtr cueAt(double seconds) const;

    QString language;
    CueList cues;
};
using DemoCaptionsPtr = std::shared_ptr<const DemoCaptions>;

class DemoSample {
public:
    // `assetRoot` finds the folder the assets were copied into (the data folder next to the
    // application library); `clipSha256` and `mediaId` are the shipped clip's, which tests replace.
    explicit DemoSample(std::function<QString()> assetRoot, QString clipSha256 = QString::fromLatin1(kDemoClipSha256),
                        QString mediaId = QString::fromLatin1(kDemoMediaId));

    bool isSample(const std::optional<QString> &mediaId) const { return mediaId && *mediaId == _mediaId; }
    // The target itself unless it is English; else the first option that is not English; else "es".
    static QString languageFor(const QString &target, const QStringList &options);
    // The captions for `language` (its own entry, "zh" for "zh-hant", else "en"), or none when
    // the files are missing or fail a check. Only successes are cached, under the language asked.
    QCoro::Task<DemoCaptionsPtr> captions(QString language);
    DemoCaptionsPtr captionsNow(const QString &language);

    // The shipped clip's path (it may not exist).
    QString clipPath() const;
    const QString &mediaId() const { return _mediaId; }

private:
    std::function<QString()> _assetRoot;
    QString _clipSha256;
    QString _mediaId;
    std::map<QString, DemoCaptionsPtr> _cache;
};

// One screen's demo captions. Events ("unavailable", "shown", "completed", "signed_in") are
// reported at most once per screen.
class DemoPlayback {
public:
    DemoPlayback(DemoSample &sample, std::function<void(const QString &event)> onEvent);
    ~DemoPlayback() { *_alive = false; }

    // Loads the captions for the sample while signed out; true when captions are loaded.
    QCoro::Task<bool> load(std::optional<QString> mediaId, QString language, bool signedIn);
    CuePtr cueAt(bool sessionExists, bool signedIn, double seconds);
    bool needsReload(const QString &language, bool signedIn) const;
    void completed(bool sessionExists, bool signedIn);
    void authChanged(bool signedIn);

    bool loaded() const { return _captions != nullptr; }
    const DemoCaptionsPtr &captions() const { return _captions; }
    const std::set<QString> &reported() const { return _reported; }

private:
    void _once(const QString &event);

    DemoSample &_sample;
    std::function<void(const QString &)> _onEvent;
    DemoCaptionsPtr _captions;
    std::optional<QString> _language;
    std::set<QString> _reported;
    // The loader outlives nothing: a late read finds the playback through this.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace vx
