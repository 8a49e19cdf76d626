// Named UI texts shared by several screens; each member is tr of one fixed Simplified-Chinese key,
// or chooses between a few keys from the state of what it describes.
// Safe on any thread (see tr). The members that describe a translation session's window or a
// whole-video preparation are defined with those types, in the translation library; here they are
// only declared, so this library stays free of them.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace vx {

enum class WindowPhase;
class WholeVideoPreparer;

// The sign-in loopback port that loginPortInUse names.
inline constexpr int kSignInLoopbackPort = 47823;

// The caption state of a seek-bar position.
enum class SegmentStatus { ready, pending, none };

// The status line shown over the video for the current window.
struct CaptionStatus {
    bool error = false;
    QString text;
    bool transient = false;
    friend bool operator==(const CaptionStatus &, const CaptionStatus &) = default;
};

struct UiText {
    static QString library();
    static QString openLocal();
    static QString continueWatching();
    static QString remove();
    static QString chooseFile();
    static QString dropFormats();
    static QString dropAnywhere();
    static QString pickFileFailed();
    static QString pickNotMediaFile();
    static QString translationTasks();
    static QString noTranslationTasks();
    static QString settings();
    static QString about();
    static QString contactSupport();
    static QString shortcuts();
    static QString checkForUpdates();
    static QString accountPage();
    static QString desktopShortcut();
    static QString desktopShortcutHint();
    static QString desktopShortcutExists();
    static QString desktopShortcutOffer();
    static QString createAction();
    static QString desktopShortcutCreated();
    static QString desktopShortcutFailed();
    static QString playPause();
    static QString seekTen();
    static QString volume();
    static QString mute();
    static QString toggleCaptions();
    static QString fullscreen();
    static QString exitFullscreen();
    static QString translationPanel();
    static QString more();
    static QString speed();
    static QString audioTrack();
    static QString aspect();
    static QString aspectFill();
    static QString aspectFit();
    static QString aspectStretch();
    static QString fileInfo();
    static QString fileName();
    static QString fileSize();
    static QString resolution();
    static QString durationLabel();
    static QString hideCaptions();
    static QString showCaptions();
    static QString captionsShown();
    static QString captionsHidden();
    static QString captionsHiddenStatus();
    static QString locked();
    static QString startOver();
    static QString playbackError();
    static QString openSlow();
    static QString videoUndecodable();
    static QString videoUndecodableHint();
    static QString off();
    static QString startTranslation();
    static QString translating();
    static QString loginToTranslate();
    static QString fingerprinting();
    static QString statusIdentity();
    static QString sampleCaptions();
    static QString captionsReady();
    static QString detectingVideo();
    static QString statusTranslating();
    static QString statusExtracting();
    static QString statusUploading();
    static QString statusRecognizing();
    static QString statusNoSpeech();
    static QString statusGap();
    static QString statusFailed();
    static QString localFileMissing();
    static QString localSourceUnavailable();
    static QString audioRecognition();
    static QString sidecarSubtitles();
    static QString importSubtitleFile();
    static QString trackUnavailable();
    static QString noAudioTrack();
    static QString remoteNotTranslatable();
    static QString rememberedTrackMissing();
    static QString rememberedAudioMissing();
    static QString checkingSources();
    static QString translationSource();
    static QString sourceLanguage();
    static QString subtitleLanguage();
    static QString sameLanguageHint();
    static QString autoDetectHint();
    static QString targetLanguageQuestion();
    static QString targetLanguageChangeLater();
    static QString moreLanguages();
    static QString subtitlesSwitch();
    static QString modeSource();
    static QString modeTranslated();
    static QString modeBilingual();
    static QString subtitleSize();
    static QString sourceSize();
    static QString subtitlePosition();
    static QString previewCue();
    static QString missingSource();
    static QString subtitlesReady();
    static QString subtitleSettings();
    static QString wholeVideo();
    static QString wholeVideoShort();
    static QString wholeVideoHint();
    static QString wholeVideoDesktop();
    static QString startWholeVideo();
    static QString pauseWholeVideo();
    static QString resumeWholeVideo();
    static QString pauseShort();
    static QString retryWholeVideoGaps();
    static QString wholeVideoContinuesInBackground();
    static QString wholeVideoDone();
    static QString autoTranslate();
    static QString appearance();
    static QString appearanceLight();
    static QString appearanceDark();
    static QString followSystem();
    static QString uiLanguage();
    static QString account();
    static QString newVersionBadge();
    static QString signIn();
    static QString signInOffline();
    // The translation service cannot be reached: the status line, the chip, and the notice
    // when it answers again.
    static QString serviceUnreachable();
    static QString unstableNetwork();
    static QString serviceReachedAgain();
    static QString retry();
    static QString signInFailed();
    static QString cancelSignIn();
    static QString signedInAs();
    static QString signOut();
    static QString deleteAccount();
    static QString continueToDelete();
    static QString update();
    static QString updateNow();
    static QString later();
    static QString view();
    static QString gotIt();
    static QString upToDate();
    static QString updateCheckFailed();
    static QString updateRequired();
    static QString rateInStore();
    static QString rateInStoreHint();
    static QString termsOfService();
    static QString privacyPolicy();
    static QString faq();
    static QString signInHint();
    static QString deleteAccountDetail();
    // "Translation keeps running." and, on the next line, how to stop it.
    static QString captionsHiddenHint();

    static QString resumedFrom(const QString &positionClock);
    // The position is shown as clock text (_clock).
    static QString audioEndedAt(double seconds);
    static QString leadOfPlayback(const QString &lead);
    static QString wholeVideoPercent(int64_t percent);
    static QString newVersion(const QString &version);
    static QString fixesLastFailure(const QString &version);
    static QString fixesMissingSubtitles(const QString &version);
    static QString staleAccount(const QString &date);
    // The sign-in loopback port unless another is given.
    static QString loginPortInUse(int port = kSignInLoopbackPort);

    // The minimum version when one is given, else "the latest version".
    static QString updateRequiredDetail(const QString &current, const QString &minimum);
    // Whole minutes from 60 s on, else seconds.
    static QString leadBy(int64_t seconds);
    static QString segmentStatus(SegmentStatus status);

    // Defined in the translation library.
    static QString chip(std::optional<WindowPhase> phase);
    // None for a ready window without a stop code.
    static std::optional<CaptionStatus> captionStatus(std::optional<WindowPhase> phase,
                                                      const std::optional<QString> &code);
    static QString windowStatus(int64_t index, std::optional<WindowPhase> phase, const std::optional<QString> &code);
    static QString wholeVideoStopReason(const WholeVideoPreparer &preparer);
    // Why a window keeps retrying, in the words of the stop reasons: an unstable network for
    // failures that never reached the service, a refused session, else a service error.
    static QString windowRetryReason(const QString &code);
    static QString wholeVideoStoppedDetail(const WholeVideoPreparer &preparer);
    static QString wholeVideoStopNotice(const WholeVideoPreparer &preparer);
    static QString wholeVideoDoneDetail(int64_t gaps);
    static QString wholeVideoDoneText(const WholeVideoPreparer &preparer);
    static QString wholeVideoNotice(const WholeVideoPreparer &preparer, int64_t others = 0);
    // None without a preparer.
    static std::optional<QString> wholeVideoRowText(const WholeVideoPreparer *preparer, const QString &detail);
    // None without a preparer and once it is done.
    static std::optional<QString> wholeVideoChip(const WholeVideoPreparer *preparer);

    // The maintenance notice over a window, fixed in Chinese and English (not in the text table).
    static QString maintenanceText();

    // A media position in seconds as clock text ("05:07", "1:02:03"), seconds rounded down; a
    // position that is not finite or below zero reads as 00:00.
    static QString _clock(double seconds);
};

} // namespace vx
