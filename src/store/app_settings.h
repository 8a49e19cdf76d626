// The user's settings as one change-notifying object over the preferences store: caption
// appearance and mode, UI language, theme, automatic translation, target language and the small
// per-video memories. It keeps no copy: every getter reads the store, every setter writes it and
// then notifies listeners (always, even when the value did not change).
// Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"
#include "src/store/caption_style.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace vx {

class PreferencesStore;

// The stored keys. Other code reads "appearance", "uiLanguage" and "autoTranslate" straight
// from the store with the same defaults, so neither names nor encodings may change.
namespace settings_key {
inline constexpr char uiLanguage[] = "uiLanguage";
inline constexpr char appearance[] = "appearance";
inline constexpr char targetLanguage[] = "tgtLang";
inline constexpr char captionMode[] = "captionMode";
inline constexpr char autoTranslate[] = "autoTranslate";
inline constexpr char captionFontSize[] = "captionFontSize";
inline constexpr char captionWidth[] = "captionWidth";
inline constexpr char captionBackground[] = "captionBackground";
inline constexpr char captionSourceScale[] = "captionSourceScale";
inline constexpr char captionLineSpacing[] = "captionLineSpacing";
inline constexpr char captionTextColor[] = "captionTextColor";
inline constexpr char subtitleBottom[] = "subtitleBottom";
inline constexpr char captionOffsetX[] = "captionOffsetX";
inline constexpr char captionOffsets[] = "captionOffsets";
inline constexpr char videoSourceLanguages[] = "videoSrcLang";
inline constexpr char sourcePreferences[] = "sourcePrefs";
inline constexpr char hasStartedTranslation[] = "hasStartedTranslation";
inline constexpr char desktopShortcutOffered[] = "desktopShortcutOffered";
inline constexpr char captionDensity[] = "captionDensity"; // read only, kept by older versions
inline constexpr char legacySourceLanguage[] = "srcLang"; // removed at load
inline constexpr char activationFirstTranslate[] = "vx.activation.first_translate";
} // namespace settings_key

// The caption source last chosen for a video: speech recognition of its audio, or a subtitle
// track. Stored by name.
enum class RememberedSource { asr, track };
QString rememberedSourceName(RememberedSource source);
std::optional<RememberedSource> rememberedSourceFromName(QStringView name);

// Bounds of the per-video maps: the oldest entry goes first.
inline constexpr int kCaptionOffsetsMax = 200;
inline constexpr int kVideoSourceLanguagesMax = 20;
inline constexpr int kSourcePreferencesMax = 200;

class AppSettings : public ChangeNotifier {
    Q_OBJECT
public:
    // The system's preferred locale tags, in order (systemLocaleTags unless a test gives others).
    using LocaleSource = std::function<QStringList()>;

    AppSettings(std::shared_ptr<PreferencesStore> store, LocaleSource locales = {});
    ~AppSettings() override;

    // Removes the retired "srcLang" key, then gives the settings over the open store.
    static QCoro::Task<std::unique_ptr<AppSettings>> load(std::shared_ptr<PreferencesStore> store,
                                                          LocaleSource locales = {});

    PreferencesStore &store() const { return *_store; }

    QString uiLanguage() const;
    void setUiLanguage(const QString &code);
    QString appearance() const;
    void setAppearance(const QString &appearance);
    bool autoTranslate() const;
    void setAutoTranslate(bool on);
    SubtitleMode subtitleMode() const;
    void setSubtitleMode(SubtitleMode mode);

    int captionFontSize() const; // 16..48, default 24
    void setCaptionFontSize(int size);
    int captionWidth() const; // 40..90, default 90
    void setCaptionWidth(int percent);
    int captionBackground() const; // 0..100, default 65
    void setCaptionBackground(int percent);
    int captionSourceScale() const; // 55..100, default 70
    void setCaptionSourceScale(int percent);
    int captionLineSpacing() const; // 85..130, default 100 (89 for the old "compact" density)
    void setCaptionLineSpacing(int percent);
    QString captionTextColor() const; // "white" or "yellow"
    void setCaptionTextColor(const QString &color);
    double subtitleBottom() const; // 0.02..0.85, default 0.08
    void setSubtitleBottom(double fraction);
    double captionOffsetX() const; // -0.4..0.4, default 0
    void setCaptionOffsetX(double fraction);

    // One of "outline", "outlineOpacity", "shadow", "shadowOpacity", "boxWidth", "boxHeight".
    int captionEffect(QStringView effect) const;
    void setCaptionEffect(QStringView effect, int value);

    CaptionStyle captionStyle() const;
    // Width and font size of the preset, with one notification for both.
    void applyCaptionPreset(const CaptionPreset &preset);

    // The stored "tgtLang" when it is a target language; else the one the system locales suggest.
    QString targetLanguage() const;
    // Stored unchecked.
    void setTargetLanguage(const QString &code);
    // Whether "tgtLang" exists at all, whatever it holds.
    bool targetLanguageChosen() const;
    QStringList targetLanguageOptions() const;

    bool hasStartedTranslation() const;
    void markTranslationStarted();
    bool desktopShortcutOffered() const;
    void markDesktopShortcutOffered();

    // Seconds; 0 without a key or an entry.
    double captionTimeOffset(const std::optional<QString> &videoKey) const;
    // Stored as tenths clamped to -100..100; a value rounding to 0 removes the entry.
    void setCaptionTimeOffset(const QString &videoKey, double seconds);
    QString sourceLanguageFor(const QString &videoKey) const;
    // A tag not matching ^[a-z]{2,3}(?:-[a-z0-9]{2,8})?$ ("" included) removes the entry.
    void setSourceLanguageFor(const QString &videoKey, const QString &tag);
    std::optional<RememberedSource> sourcePreference(const std::optional<QString> &key) const;
    void rememberSource(const std::optional<QString> &key, RememberedSource source);

private:
    // The one write path: run the write on the store, then tell every listener.
    void _set(const std::function<void()> &write);
    QStringList locales() const;
    // The per-video caption offsets in tenths, parsed once per stored text: the overlay reads
    // them on every refresh, and they change only when the stored text does.
    const QHash<QString, int> &captionOffsetTenths() const;

    std::shared_ptr<PreferencesStore> _store;
    LocaleSource _locales;
    mutable std::optional<QString> _offsetsText;
    mutable QHash<QString, int> _offsetTenths;
};

// The key a video's source language is remembered under: an http(s) address without its
// fragment, any other id unchanged.
QString videoLanguageKey(const QString &videoId);

} // namespace vx
