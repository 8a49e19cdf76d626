// The UI texts that describe a live session's window or a whole-video preparation: they read
// those types, so they live with them.
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/translate/translation_session.h"
#include "src/translate/whole_video_preparer.h"

#include <cmath>

namespace vx {

namespace {

// These two codes are matched ahead of the phase in captionStatus() and windowStatus(), so a
// missing local file is named as such whatever phase the window is in.
constexpr char kLocalFileMissing[] = "local_file_missing";
constexpr char kLocalSourceUnavailable[] = "local_source_unavailable";

int64_t percentOf(const WholeVideoPreparer &preparer)
{
    // Rounds down, so a fraction of 0.996 shows as 99 and not as a finished 100.
    return int64_t(std::floor(preparer.fraction() * 100.0));
}

} // namespace

QString UiText::chip(std::optional<WindowPhase> phase)
{
    // Before a window has a phase the chip already reads as translating, the same as in the four
    // working phases below.
    if (!phase)
        return translating();
    switch (*phase) {
    case WindowPhase::lookup:
    case WindowPhase::extracting:
    case WindowPhase::submitting:
    case WindowPhase::waiting:
        return translating();
    case WindowPhase::ready:
        return subtitlesReady();
    case WindowPhase::noSpeech:
        return tr("无人声");
    case WindowPhase::gap:
        return tr("本段暂无字幕");
    case WindowPhase::failed:
        // Leaves the switch for the error text at the end. There is no default branch, so a
        // compiler that warns about unhandled enum values can point here when a phase is added.
        break;
    }
    return tr("翻译出错");
}

std::optional<CaptionStatus> UiText::captionStatus(std::optional<WindowPhase> phase, const std::optional<QString> &code)
{
    // The codes are tested before the phase, so a maintenance stop or a lost source hides even a
    // ready window's empty status. An absent code compares unequal to all three and falls through.
    if (code == QLatin1String(kStopMaintenance))
        return CaptionStatus{true, maintenanceText(), false};
    if (code == QLatin1String(kLocalFileMissing))
        return CaptionStatus{true, localFileMissing(), false};
    if (code == QLatin1String(kLocalSourceUnavailable))
        return CaptionStatus{true, localSourceUnavailable(), false};
    if (!phase)
        return CaptionStatus{false, statusTranslating(), false};
    switch (*phase) {
    case WindowPhase::lookup:
        return CaptionStatus{false, statusTranslating(), false};
    case WindowPhase::extracting:
        return CaptionStatus{false, statusExtracting(), false};
    case WindowPhase::submitting:
        return CaptionStatus{false, statusUploading(), false};
    case WindowPhase::waiting:
        return CaptionStatus{false, statusRecognizing(), false};
    case WindowPhase::ready:
        // No status at all, since the subtitles themselves are on show. In the other results the
        // first flag is true for the three codes and for a failed window, and the last flag is
        // true for noSpeech and gap.
        return std::nullopt;
    case WindowPhase::noSpeech:
        return CaptionStatus{false, statusNoSpeech(), true};
    case WindowPhase::gap:
        return CaptionStatus{false, statusGap(), true};
    case WindowPhase::failed:
        break;
    }
    return CaptionStatus{true, statusFailed(), false};
}

QString UiText::windowStatus(int64_t index, std::optional<WindowPhase> phase, const std::optional<QString> &code)
{
    // Indexes count from 0 but the text counts from 1, so index 0 is shown as segment 1.
    const QString prefix = tr("第 {0} 段", {index + 1}) + QStringLiteral(" · ");
    if (code == QLatin1String(kLocalFileMissing))
        return prefix + localFileMissing();
    if (code == QLatin1String(kLocalSourceUnavailable))
        return prefix + localSourceUnavailable();
    // Any other code, maintenance included, is shown raw in the paused text and wins over the
    // phase. The two local codes must be tested before this line or they would end up here too.
    if (code)
        return prefix + tr("已暂停自动翻译({0})", {*code});
    if (!phase)
        return prefix + tr("查询中");
    switch (*phase) {
    case WindowPhase::lookup:
        return prefix + tr("查询中");
    case WindowPhase::extracting:
        return prefix + tr("读取音频");
    case WindowPhase::submitting:
        return prefix + tr("上传中");
    case WindowPhase::waiting:
        return prefix + tr("识别中");
    case WindowPhase::ready:
        return prefix + tr("字幕已就绪");
    case WindowPhase::noSpeech:
        return prefix + tr("无人声");
    case WindowPhase::gap:
        return prefix + tr("本段暂无字幕");
    case WindowPhase::failed:
        break;
    }
    return prefix + tr("出错");
}

QString UiText::wholeVideoStopReason(const WholeVideoPreparer &preparer)
{
    // Maintenance is known by its code and not by its stop reason, so it is tested first;
    // otherwise it would get the text of whatever reason came with it.
    if (preparer.stopCode() == QLatin1String(whole_video_code::kMaintenance))
        return maintenanceText();
    // A preparer without a stop reason is treated as `other` and gets the general service text.
    switch (preparer.stopReason().value_or(WholeVideoStop::other)) {
    case WholeVideoStop::network:
        return unstableNetwork();
    case WholeVideoStop::signIn:
        return tr("登录已失效，请重新登录");
    case WholeVideoStop::audio:
        return tr("读不出这个文件的音频");
    case WholeVideoStop::other:
        break;
    }
    return tr("服务暂时出错");
}

QString UiText::windowRetryReason(const QString &code)
{
    // Sorts a window's string code into the same network, sign-in and service texts that
    // wholeVideoStopReason() picks by enum. An unknown code gets the service text.
    if (code == QLatin1String("network_error") || code == QLatin1String("request_timeout"))
        return unstableNetwork();
    if (code == QLatin1String("unauthorized"))
        return tr("登录已失效，请重新登录");
    return tr("服务暂时出错");
}

QString UiText::wholeVideoStoppedDetail(const WholeVideoPreparer &preparer)
{
    const int64_t gaps = preparer.gaps();
    // With no gaps the count is left out, so the text does not end in a "0 missing" part.
    if (gaps < 1)
        return tr("{0}，已停止", {wholeVideoStopReason(preparer)});
    return tr("{0}，已停止 · 缺 {1} 段", {wholeVideoStopReason(preparer), gaps});
}

QString UiText::wholeVideoStopNotice(const WholeVideoPreparer &preparer)
{
    // Same split as wholeVideoStoppedDetail(), with progress added: a fraction of 0.427 and 3 gaps
    // read as 42% done with 3 segments missing.
    const int64_t gaps = preparer.gaps();
    if (gaps < 1)
        return tr("{0}，已停止：完成 {1}%。打开 App 可继续", {wholeVideoStopReason(preparer), percentOf(preparer)});
    return tr("{0}，已停止：完成 {1}%，缺 {2} 段。打开 App 可继续",
              {wholeVideoStopReason(preparer), percentOf(preparer), gaps});
}

QString UiText::wholeVideoDoneDetail(int64_t gaps)
{
    if (gaps == 0)
        return wholeVideoDone();
    return tr("整片字幕已翻译完成，{0} 段没有翻出", {gaps});
}

QString UiText::wholeVideoDoneText(const WholeVideoPreparer &preparer)
{
    // An early end of the audio comes before the gap count: when audioEnd() is set, the text tells
    // how far the translation got and does not mention gaps.
    if (const std::optional<double> &end = preparer.audioEnd())
        return tr("已翻译到 {0}，之后读不出这个文件的音频，可能没下载完整或已损坏", {_clock(*end)});
    return wholeVideoDoneDetail(preparer.gaps());
}

QString UiText::wholeVideoNotice(const WholeVideoPreparer &preparer, int64_t others)
{
    // While a pause is pending, the segment count gives way to the note that the current segment
    // is finished first.
    QString text = preparer.pausing()
        ? tr("整片 {0}% · 做完这一段后暂停", {percentOf(preparer)})
        : tr("整片 {0}% · 已完成 {1}/{2} 段", {percentOf(preparer), preparer.prepared(), preparer.total()});
    if (others >= 1)
        text += QStringLiteral(" · ") + tr("另有 {0} 个视频在翻译", {others});
    return text;
}

std::optional<QString> UiText::wholeVideoRowText(const WholeVideoPreparer *preparer, const QString &detail)
{
    // Takes a pointer because a row may have no preparer; it then gets no text from here.
    if (!preparer)
        return std::nullopt;
    switch (preparer->state()) {
    case WholeVideoState::done:
        // The caller's detail is used for paused and running alone. A finished row gets its own
        // full sentence, and a stopped row shows the reason for the stop in its place.
        return wholeVideoDoneText(*preparer);
    case WholeVideoState::stopped:
        return wholeVideoPercent(percentOf(*preparer)) + QStringLiteral(" · ") + wholeVideoStoppedDetail(*preparer);
    case WholeVideoState::paused:
    case WholeVideoState::running:
        break;
    }
    return wholeVideoPercent(percentOf(*preparer)) + QStringLiteral(" · ") + detail;
}

std::optional<QString> UiText::wholeVideoChip(const WholeVideoPreparer *preparer)
{
    if (!preparer)
        return std::nullopt;
    const int64_t percent = percentOf(*preparer);
    switch (preparer->state()) {
    case WholeVideoState::done:
        // A finished video needs no progress chip, so the result is empty just as it is without a
        // preparer.
        return std::nullopt;
    case WholeVideoState::running:
        // Pausing is not a state of its own: the preparer is still running while it finishes the
        // current segment, so the two are told apart here.
        return preparer->pausing() ? tr("正在暂停… {0}%", {percent}) : tr("提前翻译 {0}%", {percent});
    case WholeVideoState::paused:
        return tr("提前翻译已暂停 {0}%", {percent});
    case WholeVideoState::stopped:
        break;
    }
    return tr("提前翻译已停止 {0}%", {percent});
}

} // namespace vx
