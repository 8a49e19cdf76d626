/*
 * Chooses what translation works from, either speech recognition on an audio track or the cues of
 * a subtitle track or file, and writes that choice into the source facts other parts read. The
 * open calls readMedia first, which resolves the file's id and reads its subtitles, and then
 * decide, which settles the source once the audio tracks are known. After that the picker, an
 * imported file, another audio track or a new declared language can replace the source. The
 * waiting steps hold a QPointer and check it after each wait, and picker choices also carry a
 * guard that drops them if the screen's state moved meanwhile. A changed source is announced
 * through sourceChanged.
 */
#include "src/ui/player/player_source_part.h"

#include "base/spawn.h"
#include "base/with_timeout.h"
#include "player/player_metadata.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/media/media_id_resolution.h"
#include "src/media/sidecar.h"
#include "src/media/subtitle_file.h"
#include "src/media/track_media_id.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/telemetry_context.h"
#include "src/translate/whole_video_preparer.h"
#include "src/ui/player/player_open_reads.h"

#include <QFileInfo>

namespace vx {

namespace {

constexpr char kVideoSubtitles[] = "视频字幕";
// The middle dot is not ASCII, so this is read through QString::fromUtf8 wherever a title or label
// is built.
constexpr char kSeparator[] = " \u00B7 ";

} // namespace

// A choice stays valid while the screen is shown and every field matches a fresh snapshot. One
// start of translation, sign-in or language change during a wait is enough to drop it.
bool PlayerSourceChoiceGuard::current(const PlayerSourceChoiceGuard &now, bool screenShown) const
{
    return screenShown && source == now.source && activeMediaId == now.activeMediaId && materialId == now.materialId
        && sessionCounter == now.sessionCounter && languages == now.languages && generation == now.generation
        && choiceGeneration == now.choiceGeneration;
}

// Takes over the counters after a stop the choice made itself. With a guard taken at generation 4,
// the stop moves the facts to 5; without this copy the next check would compare 4 with 5 and drop
// the user's own choice.
void PlayerSourceChoiceGuard::afterOwnStop(int64_t generationNow, int64_t choiceGenerationNow)
{
    generation = generationNow;
    choiceGeneration = choiceGenerationNow;
}

// The context gives out one writer for the source facts, so a second part built on the same
// context would throw. _audio is built from _neighbours.player, so _neighbours has to be
// initialised before it.
PlayerSourcePart::PlayerSourcePart(PlayerScreenContext &context, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _facts(context.takeSourceWriter())
    , _neighbours(std::move(neighbours))
    , _audio(new PlayerAudioTracks(context, _neighbours.player, this))
{}

PlayerSourcePart::~PlayerSourcePart() = default;

// A source without a page counts as a local file; pickerRows offers the import row on this
// condition.
bool PlayerSourcePart::_isLocal() const
{
    return !_context.source().page();
}

// Does nothing once the screen is gone or when no notify service is set, so callers need not test
// for either.
void PlayerSourcePart::_notify(const QString &text) const
{
    if (_gone())
        return;
    if (const auto &notify = _context.services().notify)
        notify(text);
}

// --- the open -------------------------------------------------------------------------------

QCoro::Task<bool> PlayerSourcePart::readMedia()
{
    // The QPointer is passed by value and lives in the coroutine's frame. It turns null if this
    // part is destroyed during a wait, which a plain this pointer could not show.
    return _readMedia(QPointer<PlayerSourcePart>(this));
}

QCoro::Task<bool> PlayerSourcePart::_readMedia(QPointer<PlayerSourcePart> self)
{
    const PlayerScreenServices &services = self->_context.services();
    const QString path = self->_context.source().address();
    // Into a local first: the screen may be gone when the answer comes.
    QCoro::Task<std::optional<QString>> resolving = resolveScreenMediaId(services, path);
    std::optional<QString> mediaId = co_await std::move(resolving);
    // False tells the caller the screen went away during the read; nothing has been written to the
    // facts at this point.
    if (!self || self->_gone())
        co_return false;
    PlayerSourceFacts &media = *self->_facts;
    AppSettings *settings = self->_context.services().settings;
    media.mediaId = std::move(mediaId);
    // Material left from an earlier read would otherwise survive when this read finds no
    // subtitles, because _readTracks writes the slot just when it has something to put there.
    media.material.reset();
    self->_rememberedSource
        = settings ? settings->sourcePreference(playerSourcePreferenceKey(std::nullopt, false)) : std::nullopt;
    if (settings) {
        const QString declared = settings->sourceLanguageFor(self->_context.libraryKey());
        // An empty setting means no language was declared, and the value already in the facts is
        // then kept.
        if (!declared.isEmpty())
            media.declaredLanguage = declared;
    }

    // Subtitle tracks are read once the file has an id, since the ids of their materials are
    // derived from it.
    if (media.mediaId) {
        co_await _readTracks(self);
        if (!self || self->_gone())
            co_return false;
    }
    PlayerSourceFacts &facts = *self->_facts;
    // The remembered audio track is restored once the source is decided; until then recognition
    // uses the track the player chose.
    facts.activeMediaId
        = facts.material ? std::optional<QString>(facts.material->id) : asrMediaId(facts.mediaId, std::nullopt);
    co_return true;
}

// Fills the track list and picks the default subtitle material, an embedded track before a sidecar
// file. Needs media.mediaId to be set, as it is dereferenced without a test.
QCoro::Task<void> PlayerSourcePart::_readTracks(QPointer<PlayerSourcePart> self)
{
    const PlayerSourceFacts &media = *self->_facts;
    const bool audioRemembered = self->_rememberedSource == RememberedSource::asr;
    // Passed to the reader so that it can ask whether the screen still exists while it works.
    std::function<bool()> alive = [self] { return self && !self->_gone(); };
    QCoro::Task<LocalTrackReads> reading
        = readLocalTrackMaterial(self->_context.source().address(), *media.mediaId, media.declaredLanguage,
                                 self->_context.playbackFacts().duration, alive);
    LocalTrackReads reads = co_await std::move(reading);
    if (!self || self->_gone())
        co_return;
    for (const QString &kind : reads.failures)
        self->_context.services().metrics->mark(QStringLiteral("track_read_error"), {{QStringLiteral("kind"), kind}});
    // Kept for decide, so that a failed read is not reported to the user as a remembered track
    // that has disappeared.
    self->_trackReadFailed = !reads.failures.empty();
    self->_embeddedTracks = std::move(reads.tracks);
    // If the user last chose recognition, the subtitles found go to standby and the facts keep no
    // material, so recognition stays active. decide can still promote the standby, for example
    // when the video has no audio.
    std::optional<TrackMaterial> &slot = audioRemembered ? self->_standbyMaterial : self->_facts->material;
    if (reads.embedded)
        slot = std::move(reads.embedded);
    // Copied before the move below, and kept even when an embedded track wins, so that the picker
    // can still offer the sidecar.
    self->_sidecarMaterial = reads.sidecar;
    if (!slot && reads.sidecar)
        slot = std::move(reads.sidecar);
}

QCoro::Task<bool> PlayerSourcePart::decide()
{
    return _decide(QPointer<PlayerSourcePart>(this));
}

// Second step of the open, run after _readMedia. It may wait for the player's track list, then
// settles the default source, restores the audio track and announces the result. False means the
// screen went away during a wait.
QCoro::Task<bool> PlayerSourcePart::_decide(QPointer<PlayerSourcePart> self)
{
    // Whether the player has an audio track: the track list is known once the duration is.
    PlayerFacade *facade = self->_context.player();
    PlayerTracks tracks = facade ? facade->trackIds() : PlayerTracks();
    if (!playerTracksKnown(tracks) && self->_neighbours.player) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            self->_context.policy().duration(policy::app::tracksWaitMs));
        std::optional<PlayerTracks> read;
        // A timeout is not a failure of the open: the list read above is used as it stands, and
        // the choice goes on from that.
        try {
            QCoro::Task<std::optional<PlayerTracks>> reading = readPlayerTracks(self->_neighbours.player(), wait);
            read = co_await std::move(reading);
        } catch (const TimeoutError &) {}
        if (!self || self->_gone())
            co_return false;
        if (read)
            tracks = *read;
    }
    PlayerSourcePart *s = self.get();
    PlayerSourceFacts &media = *s->_facts;
    // Audio counts as present unless the list shows that it is lacking, so a list still unknown
    // after the wait does not by itself rule recognition out.
    media.hasAudio = !playerTracksLackAudio(tracks);

    const bool hasMaterial = media.material || s->_standbyMaterial;
    const DefaultSource choice = defaultSource(media.hasAudio, hasMaterial, s->_rememberedSource);
    s->_rememberedMissing = choice.rememberedMissing && !s->_trackReadFailed;
    // Moves the standby subtitles into use when the default falls on a track. The id must follow
    // the material, since translation runs on activeMediaId; the exchange leaves the standby
    // empty.
    if (choice.useTrack && !media.material && s->_standbyMaterial) {
        media.material = std::exchange(s->_standbyMaterial, std::nullopt);
        media.activeMediaId = media.material->id;
    }
    // With nothing to translate, a hint that the remembered source is missing would have no use in
    // the picker.
    if (!media.activeMediaId)
        s->_rememberedMissing = false;

    // Set before the rebuild, so that the rebuilt screen already gets a caption label and can open
    // the picker; both wait for this flag.
    media.sourceDecided = true;
    s->_context.rebuild();

    if (PlayerFacade *player = s->_context.player())
        s->rememberTracks(player->tracks());
    QCoro::Task<void> restoring = s->restoreAudioChoice();
    co_await std::move(restoring);
    if (!self || self->_gone())
        co_return false;
    PlayerSourceFacts &decided = *self->_facts;
    // A restored audio track gives recognition its own id.
    if (!decided.material && decided.activeMediaId)
        decided.activeMediaId = asrMediaId(decided.mediaId, self->asrAudioTrack());
    self->sourceChanged();
    co_return true;
}

// --- the picker -----------------------------------------------------------------------------

PlayerSourceChoiceGuard PlayerSourcePart::_guardNow() const
{
    PlayerSourceChoiceGuard guard;
    // The source is compared by address, so the guard asks whether it is the same object and not
    // whether two sources have equal contents.
    guard.source = &_context.source();
    guard.activeMediaId = _facts->activeMediaId;
    if (_facts->material)
        guard.materialId = _facts->material->id;
    PlayerAuth *auth = _context.services().auth;
    // Without an auth service the counter is 0 in both snapshots, so it does not affect the
    // comparison.
    guard.sessionCounter = auth ? auth->sessionCounter().value() : 0;
    guard.languages = _neighbours.languages ? _neighbours.languages() : QString();
    guard.generation = _context.translationFacts().generation;
    guard.choiceGeneration = _context.translationFacts().choiceGeneration;
    return guard;
}

bool PlayerSourcePart::_current(const PlayerSourceChoiceGuard &guard) const
{
    return guard.current(_guardNow(), !_gone());
}

// Counts a live session as well as a whole-video run whose preparer is in the running state.
// Callers read it before they stop translation, to know whether to start it again afterwards.
bool PlayerSourcePart::_wasRunning() const
{
    if (_context.translationFacts().session)
        return true;
    return _context.wholeVideo() && _context.wholeVideo()->preparer
        && _context.wholeVideo()->preparer->state() == WholeVideoState::running;
}

// Each row is paired with the answer it stands for, and a row without an answer is information
// that cannot be picked. The order matters because the picker returns an index: with the
// missing-source hint shown, 0 is the hint and 1 is audio recognition.
std::vector<std::pair<SourcePickerRow, std::optional<PlayerSourcePart::Answer>>> PlayerSourcePart::pickerRows() const
{
    std::vector<std::pair<SourcePickerRow, std::optional<Answer>>> rows;
    if (_rememberedMissing) {
        SourcePickerRow info;
        info.title = _rememberedSource == RememberedSource::asr ? UiText::rememberedAudioMissing()
                                                                : UiText::rememberedTrackMissing();
        info.enabled = false;
        info.icon = SourcePickerRow::Icon::info;
        rows.emplace_back(info, std::nullopt);
    }
    const std::optional<TrackMaterial> &material = _facts->material;
    SourcePickerRow audio;
    audio.title = UiText::audioRecognition();
    audio.enabled = _facts->hasAudio;
    if (!audio.enabled)
        audio.subtitle = UiText::noAudioTrack();
    audio.current = !material && _facts->activeMediaId.has_value();
    rows.emplace_back(audio, Answer(Pick::audio));
    for (const EmbeddedTextTrack &track : _embeddedTracks) {
        SourcePickerRow row;
        // The name comes first, then the language, then the track number. An unnamed track 3 in
        // "en" ends in "en", and with no language either it ends in "3".
        row.title = vx::tr(kVideoSubtitles) + QString::fromUtf8(kSeparator)
            + track.name.value_or(track.language.value_or(QString::number(track.id)));
        row.subtitle = track.language.value_or(vx::tr("自动识别"));
        // The sidecar test keeps an embedded row from being marked together with the sidecar row.
        row.current = material && !_isSidecar(*material) && material->id == embeddedMediaId(track);
        rows.emplace_back(row, Answer(track));
    }
    if (_sidecarMaterial) {
        SourcePickerRow row;
        row.title = UiText::sidecarSubtitles() + QString::fromUtf8(kSeparator) + _sidecarMaterial->label;
        row.current = material && _isSidecar(*material);
        rows.emplace_back(row, Answer(*_sidecarMaterial));
    }
    if (_isLocal()) {
        SourcePickerRow row;
        row.title = UiText::importSubtitleFile();
        row.icon = SourcePickerRow::Icon::file;
        rows.emplace_back(row, Answer(Pick::import));
    }
    return rows;
}

QCoro::Task<void> PlayerSourcePart::showSourcePicker()
{
    return _showSourcePicker(QPointer<PlayerSourcePart>(this));
}

QCoro::Task<void> PlayerSourcePart::_showSourcePicker(QPointer<PlayerSourcePart> self)
{
    // Before the source is decided a pick would compete with the default that decide is about to
    // set.
    if (!self || self->_gone() || !self->_facts->sourceDecided || self->_context.playbackBlocked())
        co_return;
    PlayerSourceChoiceGuard guard = self->_guardNow();
    auto rows = self->pickerRows();
    std::vector<SourcePickerRow> shown;
    for (const auto &row : rows)
        shown.push_back(row.first);
    const std::shared_ptr<PlayerCaptionServices> &captions = self->_context.services().captions;
    // A picker supplied by the caption services takes the place of the built-in sheet.
    SourcePickerAction picker = captions && captions->showPicker ? captions->showPicker : showSourcePickerSheet;
    QCoro::Task<std::optional<int>> picking = picker(self->_context.screen(), std::move(shown));
    const std::optional<int> picked = co_await std::move(picking);
    // Covers a closed sheet, an index out of range and the hint row, which has no answer.
    // Translation has not been stopped yet, so it runs on untouched.
    if (!self || !picked || *picked < 0 || size_t(*picked) >= rows.size() || !rows[size_t(*picked)].second)
        co_return;
    if (!self->_current(guard))
        co_return;
    const Answer answer = *rows[size_t(*picked)].second;
    // Read before the stop below, because _apply needs to know whether translation was running
    // when the user chose.
    const bool wasRunning = self->_wasRunning();

    if (const auto *pick = std::get_if<Pick>(&answer); pick && *pick == Pick::import) {
        QCoro::Task<void> importing = _import(self, guard, wasRunning);
        co_await std::move(importing);
        co_return;
    }
    self->_neighbours.stopTranslation(QStringLiteral("switch"));
    guard.afterOwnStop(self->_context.translationFacts().generation,
                       self->_context.translationFacts().choiceGeneration);
    std::optional<TrackMaterial> chosen;
    std::optional<RememberedSource> remember;
    if (const auto *track = std::get_if<EmbeddedTextTrack>(&answer)) {
        try {
            // Throws for a local track when the video has no media id; the user is then told that
            // the track is unavailable and the source stays as it was.
            chosen = self->embeddedMaterial(*track);
        } catch (...) {
            self->_notify(UiText::trackUnavailable());
            co_return;
        }
        remember = RememberedSource::track;
    } else if (const auto *sidecar = std::get_if<TrackMaterial>(&answer)) {
        // remember stays empty for a sidecar, so the stored preference keeps its earlier value.
        chosen = *sidecar;
    } else {
        remember = RememberedSource::asr;
    }
    QCoro::Task<void> applying = _apply(self, guard, wasRunning, std::move(chosen), remember);
    co_await std::move(applying);
}

// Starts translation in a task of its own, so the caller does not wait for it.
void PlayerSourcePart::_resume(bool wasRunning)
{
    if (wasRunning && _neighbours.startTranslation)
        spawn(_neighbours.startTranslation(true));
}

// Stops translation, asks for a file, reads its cues and passes them to _apply. The guard is
// checked again after each wait, since the user can change languages or sign out while the dialog
// is open.
QCoro::Task<void> PlayerSourcePart::_import(QPointer<PlayerSourcePart> self, PlayerSourceChoiceGuard guard,
                                            bool wasRunning)
{
    self->_neighbours.stopTranslation(QStringLiteral("switch"));
    guard.afterOwnStop(self->_context.translationFacts().generation,
                       self->_context.translationFacts().choiceGeneration);
    const PlayerScreenServices &services = self->_context.services();
    PlayerReports *reports = services.reports;
    const QString attemptId
        = self->_context.translationFacts().attempt && self->_context.translationFacts().attempt->reports
        ? self->_context.translationFacts().attempt->reports->id()
        : QString();
    // Begun before the dialog opens, so that a failure of the dialog can be recorded against this
    // scene.
    const std::shared_ptr<FailureScene> scene = reports->failureScenes()->begin(
        QString::fromLatin1(scene_operation::kSubtitleFilePick), attemptId, std::nullopt);
    const std::shared_ptr<PlayerCaptionServices> &captions = services.captions;
    SubtitleFilePickAction pickFile
        = captions && captions->pickFile ? captions->pickFile : [](QWidget *parent, QStringList extensions) {
              return FilePicker::pickFile(parent, FileType::custom, std::move(extensions));
          };
    std::optional<PlatformFile> file;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<PlatformFile>> picking
            = pickFile(self ? self->_context.screen() : nullptr,
                       QStringList{QString::fromLatin1(kImportExtensionSrt), QString::fromLatin1(kImportExtensionVtt)});
        file = co_await std::move(picking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The toolkit's dialog has no "already open" failure of its own: every failure counts.
        SceneRecord details;
        // Recorded before the checks, so the report is made even when the screen is gone; the
        // notice to the user depends on them.
        reports->failureScenes()->record(scene, failure, QStringLiteral("invoke"), details);
        if (!self || !self->_current(guard))
            co_return;
        self->_notify(UiText::trackUnavailable());
        co_return;
    }
    if (!self || !self->_current(guard))
        co_return;
    // The user closed the dialog without a file. The source is unchanged, so translation picks up
    // again if it was running.
    if (!file) {
        self->_resume(wasRunning);
        co_return;
    }
    // The imported material is built from the video's media id as well as the cues, so without
    // that id the file cannot be used.
    if (file->path.isEmpty() || !self->_facts->mediaId) {
        self->_notify(UiText::trackUnavailable());
        co_return;
    }
    std::optional<TrackMaterial> material;
    try {
        QCoro::Task<std::vector<TimedText>> reading = readSubtitleFile(file->path);
        const std::vector<TimedText> cues = co_await std::move(reading);
        if (!self || !self->_current(guard))
            co_return;
        const PlayerSourceFacts &media = *self->_facts;
        const QString declared = self->declaredSourceLanguage();
        material = vx::sidecarMaterial(*media.mediaId, cues,
                                       declared.isEmpty() ? std::nullopt : std::optional<QString>(declared),
                                       QFileInfo(file->path).fileName(), self->_context.playbackFacts().duration);
    } catch (...) {
        if (self && self->_current(guard))
            self->_notify(UiText::trackUnavailable());
        co_return;
    }
    // An imported file takes the sidecar's place: the picker then shows it in that row, and
    // _isSidecar recognises it by its id. Copied here because the material is moved away in the
    // call below.
    self->_sidecarMaterial = material;
    QCoro::Task<void> applying = _apply(self, guard, wasRunning, std::move(material), std::nullopt);
    co_await std::move(applying);
}

// Last step of each picker choice and import. An empty chosen stands for audio recognition;
// remember is stored if given. Translation must already be stopped and the guard brought up to
// date, or the first check drops the choice.
QCoro::Task<void> PlayerSourcePart::_apply(QPointer<PlayerSourcePart> self, PlayerSourceChoiceGuard guard,
                                           bool wasRunning, std::optional<TrackMaterial> chosen,
                                           std::optional<RememberedSource> remember)
{
    if (!self || !self->_current(guard))
        co_return;
    const bool audio = !chosen;
    if (audio && !self->_facts->hasAudio) {
        self->_notify(UiText::noAudioTrack());
        co_return;
    }
    // The id may have stayed unresolved at the open, so choosing recognition tries once more. If
    // it fails again the old source stays.
    if (audio && !self->_facts->mediaId) {
        const PlayerScreenServices &services = self->_context.services();
        const QString path = self->_context.source().address();
        QCoro::Task<std::optional<QString>> resolving = resolveScreenMediaId(services, path);
        const std::optional<QString> mediaId = co_await std::move(resolving);
        if (!self || !self->_current(guard))
            co_return;
        self->_facts->mediaId = mediaId;
        if (!mediaId) {
            self->_notify(UiText::remoteNotTranslatable());
            co_return;
        }
    }
    if (!self->_current(guard))
        co_return;
    PlayerSourcePart *s = self.get();
    // Stored after the checks above, so a choice that could not be applied does not become the
    // default for the next open.
    if (remember) {
        if (AppSettings *settings = s->_context.services().settings)
            settings->rememberSource(s->sourcePreferenceKey(), *remember);
    }
    s->_rememberedMissing = false;
    PlayerSourceFacts &media = *s->_facts;
    const std::optional<QString> newId
        = chosen ? std::optional<QString>(chosen->id) : asrMediaId(media.mediaId, s->asrAudioTrack());
    // The same source was picked again. Translation was stopped before this step, so it is started
    // again if it had been running, and listeners are not told of a change.
    if (newId == media.activeMediaId) {
        s->_resume(wasRunning);
        s->_context.rebuild();
        co_return;
    }
    // newId was taken from chosen above, before this move empties it.
    media.material = std::move(chosen);
    const QString declared = s->declaredSourceLanguage();
    media.declaredLanguage = declared.isEmpty() ? std::nullopt : std::optional<QString>(declared);
    media.activeMediaId = newId;
    s->sourceChanged();
    // Unlike the unchanged case, a new source starts translation just when the user is signed in
    // and there is an id to run on.
    if (wasRunning && s->_context.signedIn() && media.activeMediaId)
        s->_resume(true);
    s->_context.rebuild();
}

// --- the label and the embedded tracks -------------------------------------------------------

std::optional<QString> PlayerSourcePart::captionSourceLabel() const
{
    const PlayerSourceFacts &media = *_facts;
    // A file that cannot play has no caption source to check or to choose.
    if (_context.playbackBlocked())
        return UiText::remoteNotTranslatable();
    // No label yet, as decide may still change the source.
    if (!media.sourceDecided)
        return std::nullopt;
    if (!media.activeMediaId)
        return UiText::remoteNotTranslatable();
    if (!media.material && !media.hasAudio)
        return UiText::noAudioTrack();
    if (!media.material)
        return UiText::audioRecognition();
    // A file beside the video or an imported one is named as the picker names it.
    QString label = (_isSidecar(*media.material) ? UiText::sidecarSubtitles() : vx::tr(kVideoSubtitles))
        + QString::fromUtf8(kSeparator);
    // With the label "movie.srt" and the language "en" the result reads: sidecar title · movie.srt
    // · en. Without a label that middle piece and its separator drop out.
    if (!media.material->label.isEmpty())
        label += media.material->label + QString::fromUtf8(kSeparator);
    return label + media.material->srcLang.value_or(vx::tr("自动识别"));
}

QString PlayerSourcePart::declaredSourceLanguage() const
{
    AppSettings *settings = _context.services().settings;
    return settings ? settings->sourceLanguageFor(_context.libraryKey()) : QString();
}

// For a source without a page this gives the same arguments as the read in _readMedia, so the next
// open finds the preference stored here.
std::optional<QString> PlayerSourcePart::sourcePreferenceKey() const
{
    return playerSourcePreferenceKey(_context.source().page(), _context.source().page().has_value());
}

std::optional<EmbeddedTextTrack> PlayerSourcePart::preferredEmbedded() const
{
    const QString declared = declaredSourceLanguage();
    return preferredEmbeddedTrack(_embeddedTracks,
                                  declared.isEmpty() ? std::nullopt : std::optional<QString>(declared));
}

// Builds the material translation uses from a track. Ids from kWebRenditionTrackBase upwards mark
// web tracks, which need no media id; a lower id belongs to a track inside the file and throws
// without one.
TrackMaterial PlayerSourcePart::embeddedMaterial(const EmbeddedTextTrack &track) const
{
    const double duration = _context.playbackFacts().duration;
    if (track.id >= kWebRenditionTrackBase)
        return webTrackMaterial(track.cues, track.language, track.name.value_or(QString()), duration);
    if (!_facts->mediaId)
        throw std::logic_error("player: an embedded track without the video's media id");
    TrackMaterial material;
    material.id = trackMediaId(*_facts->mediaId, track.id);
    material.cues = checkedTrackCues(track.cues, duration);
    material.srcLang = normalizeTrackLanguage(track.language);
    material.label = track.name.value_or(QString());
    material.kind = QString::fromLatin1(kLocalTrackKind);
    return material;
}

// Compares ids and not contents, so _sidecarMaterial and the active material must be replaced
// together.
bool PlayerSourcePart::_isSidecar(const TrackMaterial &material) const
{
    return _sidecarMaterial && _sidecarMaterial->id == material.id;
}

// Gives the id embeddedMaterial would give, without checking the cues when a local track's id can
// be had directly. A track whose material cannot be built yields an empty string instead of a
// throw, so the picker can still list it.
QString PlayerSourcePart::embeddedMediaId(const EmbeddedTextTrack &track) const
{
    if (track.id < kWebRenditionTrackBase && _facts->mediaId)
        return trackMediaId(*_facts->mediaId, track.id);
    try {
        return embeddedMaterial(track).id;
    } catch (...) {
        return QString();
    }
}

// Brings the active subtitles in line with a newly declared language. True means translation may
// go on, also when nothing had to change; false means the material could not be rebuilt and
// translation was stopped.
bool PlayerSourcePart::refreshEmbeddedLanguage()
{
    PlayerSourceFacts &media = *_facts;
    const QString declared = declaredSourceLanguage();
    // No declared language and an empty setting count as equal here.
    if (declared == media.declaredLanguage.value_or(QString()))
        return true;
    media.declaredLanguage = declared.isEmpty() ? std::nullopt : std::optional<QString>(declared);
    const std::optional<QString> language = media.declaredLanguage;
    try {
        if (media.material && _sidecarMaterial && _sidecarMaterial->id == media.material->id && media.mediaId) {
            // The cues and the label stay the same and the language is new. The rebuilt material
            // goes into both places, so that _isSidecar still holds if its id differs.
            TrackMaterial rebuilt = vx::sidecarMaterial(*media.mediaId, _sidecarMaterial->cues, language,
                                                        _sidecarMaterial->label, _context.playbackFacts().duration);
            _sidecarMaterial = rebuilt;
            media.activeMediaId = rebuilt.id;
            media.material = std::move(rebuilt);
            sourceChanged();
        } else if (media.mediaId && media.material) {
            const QString materialId = media.material->id;
            const bool fromTrack
                = std::any_of(_embeddedTracks.begin(), _embeddedTracks.end(),
                              [&](const EmbeddedTextTrack &t) { return embeddedMediaId(t) == materialId; });
            if (fromTrack) {
                // The new language may prefer another embedded track than the one in use. If none
                // is preferred, the present material stays.
                if (const auto track = preferredEmbedded()) {
                    TrackMaterial material = embeddedMaterial(*track);
                    media.activeMediaId = material.id;
                    media.material = std::move(material);
                    sourceChanged();
                }
            }
        }
    } catch (...) {
        if (_neighbours.stopTranslation)
            _neighbours.stopTranslation(QStringLiteral("switch"));
        _notify(UiText::trackUnavailable());
        return false;
    }
    return true;
}

void PlayerSourcePart::sourceChanged()
{
    _facts.notify();
}

// --- audio tracks -----------------------------------------------------------------------------

std::optional<int> PlayerSourcePart::asrAudioTrack() const
{
    return _audio->asrAudioTrack();
}

QCoro::Task<bool> PlayerSourcePart::hasAudioTrack()
{
    return _audio->hasAudioTrack();
}

QCoro::Task<void> PlayerSourcePart::restoreAudioChoice()
{
    return _audio->restoreAudioChoice();
}

// Changes the audio track and, if recognition is the source, the id translation runs on. With
// subtitles in use the choice still reaches _audio, but translation is left alone.
void PlayerSourcePart::onAudioChoice(const QString &id)
{
    _context.control(QStringLiteral("audio_track"), QStringLiteral("pick"));
    if (!_audio->choose(id))
        return;
    PlayerSourceFacts &media = *_facts;
    if (media.material || !media.activeMediaId)
        return;
    // Made after choose, so that it reflects the track just picked. An unchanged id means the
    // running translation still fits.
    const std::optional<QString> newId = asrMediaId(media.mediaId, asrAudioTrack());
    if (!newId || newId == media.activeMediaId)
        return;
    media.activeMediaId = newId;
    sourceChanged();
    // A live session is started anew on the new id; without one, an existing whole-video run is
    // attached again instead.
    if (_context.translationFacts().session) {
        if (_neighbours.startTranslation)
            spawn(_neighbours.startTranslation(true));
    } else if (_context.wholeVideo() && _neighbours.attachWholeVideo) {
        _neighbours.attachWholeVideo();
    }
    _context.rebuild();
}

std::vector<PlayerTrack> PlayerSourcePart::audioTracks() const
{
    return _audio->audioTracks();
}

void PlayerSourcePart::rememberTracks(const std::vector<PlayerTrack> &tracks)
{
    _audio->rememberTracks(tracks);
}

} // namespace vx
