// The player screen's texts: controls, captions and their status, caption sources and
// languages, whole-video preparation. The rest of UiText is in ui_text.cpp.
#include "src/i18n/ui_text.h"

#include "src/i18n/tr.h"

namespace vx {

QString UiText::playPause()
{
    return tr("播放/暂停");
}

// The ten seconds are part of the key, not an argument, so a different seek step needs a new key
// and table row.
QString UiText::seekTen()
{
    return tr("快退/快进 10 秒");
}

QString UiText::volume()
{
    return tr("音量");
}

QString UiText::mute()
{
    return tr("静音");
}

QString UiText::toggleCaptions()
{
    return tr("显示/隐藏字幕");
}

QString UiText::fullscreen()
{
    return tr("全屏");
}

QString UiText::exitFullscreen()
{
    return tr("退出全屏");
}

QString UiText::translationPanel()
{
    return tr("翻译面板");
}

QString UiText::more()
{
    return tr("更多");
}

QString UiText::speed()
{
    return tr("播放速度");
}

QString UiText::audioTrack()
{
    return tr("音轨");
}

QString UiText::aspect()
{
    return tr("画面");
}

QString UiText::aspectFill()
{
    return tr("裁剪填满");
}

QString UiText::aspectFit()
{
    return tr("适应");
}

QString UiText::aspectStretch()
{
    return tr("拉伸");
}

QString UiText::fileInfo()
{
    return tr("文件信息");
}

QString UiText::fileName()
{
    return tr("文件名");
}

QString UiText::fileSize()
{
    return tr("大小");
}

QString UiText::resolution()
{
    return tr("分辨率");
}

QString UiText::durationLabel()
{
    return tr("时长");
}

// Names the action, while captionsHidden reports its result. They stay separate keys because other
// languages may need different verb forms.
QString UiText::hideCaptions()
{
    return tr("隐藏字幕");
}

QString UiText::showCaptions()
{
    return tr("显示字幕");
}

QString UiText::captionsShown()
{
    return tr("字幕已显示");
}

QString UiText::captionsHidden()
{
    return tr("字幕已隐藏");
}

// The C key is written into the text, as T is in captionsHiddenHint; changing a shortcut means
// changing the key and its cell in every language.
QString UiText::captionsHiddenStatus()
{
    return tr("字幕已隐藏（按 C 显示）");
}

QString UiText::locked()
{
    return tr("已锁定，点按锁图标解锁");
}

QString UiText::startOver()
{
    return tr("从头播放");
}

QString UiText::playbackError()
{
    return tr("无法播放这个视频");
}

QString UiText::openSlow()
{
    return tr("视频加载太慢，可能是网络问题");
}

QString UiText::videoUndecodable()
{
    return tr("这台设备解不了这个视频的画面");
}

// Tells the user that sound and translation go on, so it fits only a failure limited to the
// picture; playbackError covers a video that cannot play at all.
QString UiText::videoUndecodableHint()
{
    return tr("声音和翻译照常。换成 H.264 编码的版本就能看到画面");
}

QString UiText::off()
{
    return tr("关");
}

QString UiText::startTranslation()
{
    return tr("开始翻译");
}

QString UiText::translating()
{
    return tr("翻译中");
}

QString UiText::loginToTranslate()
{
    return tr("登录后翻译");
}

QString UiText::fingerprinting()
{
    return tr("正在准备…");
}

QString UiText::statusIdentity()
{
    return tr("文件识别中…");
}

QString UiText::sampleCaptions()
{
    return tr("示例字幕 · 登录后可翻译任意视频");
}

// The same key that segmentStatus uses for a ready position, so rewording one without the other
// splits the two texts.
QString UiText::captionsReady()
{
    return tr("字幕已就绪");
}

QString UiText::detectingVideo()
{
    return tr("正在识别视频，请稍候再点翻译");
}

QString UiText::statusTranslating()
{
    return tr("正在翻译当前片段…");
}

QString UiText::statusExtracting()
{
    return tr("正在提取当前片段音频…");
}

QString UiText::statusUploading()
{
    return tr("正在上传音频…");
}

QString UiText::statusRecognizing()
{
    return tr("正在识别并翻译…");
}

QString UiText::statusNoSpeech()
{
    return tr("这段没有检测到人声，有人说话时会出字幕");
}

QString UiText::statusGap()
{
    return tr("本段暂无字幕");
}

// Promises another attempt when playback returns here or translation is restarted; the text has to
// change if the retry behaviour does.
QString UiText::statusFailed()
{
    return tr("这段字幕生成失败；播放位置回到这里或重新开始翻译时会再试");
}

QString UiText::localFileMissing()
{
    return tr("视频文件已被系统清理，请重新选择文件");
}

// Covers a file that was moved, deleted or is no longer accessible, whereas localFileMissing
// blames a cleanup by the system. Both end by asking for the file again.
QString UiText::localSourceUnavailable()
{
    return tr("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件");
}

QString UiText::audioRecognition()
{
    return tr("音频识别");
}

QString UiText::sidecarSubtitles()
{
    return tr("外挂字幕");
}

// The two format names are fixed in the key and do not follow a change in the accepted subtitle
// types.
QString UiText::importSubtitleFile()
{
    return tr("导入 SRT 或 VTT");
}

QString UiText::trackUnavailable()
{
    return tr("字幕文件不可用，请选择其他来源");
}

QString UiText::noAudioTrack()
{
    return tr("这个视频没有声音，无法翻译");
}

QString UiText::remoteNotTranslatable()
{
    return tr("这个来源暂不支持翻译");
}

// Worded as a switch already made to audio recognition, so it is true only once that source is in
// use. rememberedAudioMissing is the mirror case, ending on the video's subtitles.
QString UiText::rememberedTrackMissing()
{
    return tr("上次选的是视频字幕，这个视频没有，已改用音频识别");
}

QString UiText::rememberedAudioMissing()
{
    return tr("上次选的是音频识别，这个视频用不了，已改用视频字幕");
}

QString UiText::checkingSources()
{
    return tr("正在检查字幕来源");
}

QString UiText::translationSource()
{
    return tr("翻译来源");
}

QString UiText::sourceLanguage()
{
    return tr("视频语言");
}

QString UiText::subtitleLanguage()
{
    return tr("字幕语言");
}

QString UiText::sameLanguageHint()
{
    return tr("源语言和目标语言相同，译文可能与原文一样。");
}

QString UiText::autoDetectHint()
{
    return tr("自动识别在配乐、嘈杂内容上容易失败；已知语言时建议手动指定。");
}

QString UiText::targetLanguageQuestion()
{
    return tr("字幕翻译成哪种语言？");
}

QString UiText::targetLanguageChangeLater()
{
    return tr("之后可以随时在字幕面板里改。");
}

QString UiText::moreLanguages()
{
    return tr("更多语言");
}

// Also inserted into captionsHiddenHint, so a new label here reaches that hint without a second
// edit.
QString UiText::subtitlesSwitch()
{
    return tr("AI 字幕");
}

QString UiText::modeSource()
{
    return tr("原文");
}

QString UiText::modeTranslated()
{
    return tr("译文");
}

QString UiText::modeBilingual()
{
    return tr("双语");
}

QString UiText::subtitleSize()
{
    return tr("字号");
}

QString UiText::sourceSize()
{
    return tr("原文大小");
}

QString UiText::subtitlePosition()
{
    return tr("位置");
}

QString UiText::previewCue()
{
    return tr("字幕预览 · 拖动可移动，滚轮调大小");
}

QString UiText::missingSource()
{
    return tr("（此字幕未包含原文）");
}

QString UiText::subtitlesReady()
{
    return tr("字幕");
}

// Shares its key with subtitlesReady, so the two read alike in every language; wording them
// differently takes a second key and row.
QString UiText::subtitleSettings()
{
    return tr("字幕");
}

QString UiText::wholeVideo()
{
    return tr("整片提前翻译");
}

QString UiText::wholeVideoShort()
{
    return tr("整片翻译");
}

QString UiText::wholeVideoHint()
{
    return tr("提前准备整片字幕，观看时无需等待翻译");
}

// States that translation continues while minimized and that the computer will not sleep
// meanwhile; both must hold wherever this is shown.
QString UiText::wholeVideoDesktop()
{
    return tr("可以最小化窗口，翻译会继续；翻译期间电脑不会自动睡眠");
}

QString UiText::startWholeVideo()
{
    return tr("开始提前翻译");
}

QString UiText::pauseWholeVideo()
{
    return tr("暂停提前翻译");
}

QString UiText::resumeWholeVideo()
{
    return tr("继续提前翻译");
}

// A separate key from pauseWholeVideo, which names what is being paused; this one relies on its
// surroundings for that.
QString UiText::pauseShort()
{
    return tr("暂停");
}

QString UiText::retryWholeVideoGaps()
{
    return tr("重试缺的段");
}

// The quoted name is the text of translationTasks, but written out here and not inserted as an
// argument. Renaming that entry means editing this key and each translation too.
QString UiText::wholeVideoContinuesInBackground()
{
    return tr("整片翻译在后台继续，可在“翻译任务”中查看进度");
}

QString UiText::wholeVideoDone()
{
    return tr("整片字幕已翻译完成");
}

} // namespace vx
