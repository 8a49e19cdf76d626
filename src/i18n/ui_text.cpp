/*
 * Builds interface texts by looking up literal Chinese keys with tr at each call, except for the
 * maintenance notice. Nothing is cached here, so a widget has to ask again after a language
 * change. A key must match its table row character for character, punctuation and placeholders
 * included; otherwise users of every language see the Chinese key. Values go in as numbered
 * arguments, so a translation can place them in its own word order.
 */
#include "src/i18n/ui_text.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"

#include <algorithm>
#include <cmath>

namespace vx {

QString UiText::library()
{
    return tr("媒体库");
}

QString UiText::openLocal()
{
    return tr("打开本地视频");
}

QString UiText::continueWatching()
{
    return tr("继续观看");
}

QString UiText::remove()
{
    return tr("移除");
}

QString UiText::chooseFile()
{
    return tr("选择文件");
}

// The format names are prose inside the key, so a change in what can be opened does not reach this
// text by itself.
QString UiText::dropFormats()
{
    return tr("MKV、MP4、TS、AVI 等常见格式都能播放，边看边出双语字幕");
}

QString UiText::dropAnywhere()
{
    return tr("把视频拖到窗口任意位置");
}

QString UiText::pickFileFailed()
{
    return tr("没能读取所选文件，请重试或换一个文件");
}

QString UiText::pickNotMediaFile()
{
    return tr("这个文件不是视频或音频，请选择视频或音频文件");
}

QString UiText::translationTasks()
{
    return tr("翻译任务");
}

QString UiText::noTranslationTasks()
{
    return tr("没有进行中的整片翻译");
}

QString UiText::settings()
{
    return tr("设置");
}

QString UiText::about()
{
    return tr("关于");
}

QString UiText::contactSupport()
{
    return tr("联系支持");
}

QString UiText::shortcuts()
{
    return tr("快捷键");
}

QString UiText::checkForUpdates()
{
    return tr("检查更新");
}

QString UiText::accountPage()
{
    return tr("账户");
}

QString UiText::desktopShortcut()
{
    return tr("在桌面创建快捷方式");
}

QString UiText::desktopShortcutHint()
{
    return tr("从桌面直接打开 Veltrano");
}

QString UiText::desktopShortcutExists()
{
    return tr("桌面上已有快捷方式，点此可重新创建");
}

QString UiText::desktopShortcutOffer()
{
    return tr("要在桌面添加 Veltrano 快捷方式吗？");
}

QString UiText::createAction()
{
    return tr("创建");
}

QString UiText::desktopShortcutCreated()
{
    return tr("已在桌面创建快捷方式");
}

QString UiText::desktopShortcutFailed()
{
    return tr("没能在桌面创建快捷方式");
}

QString UiText::autoTranslate()
{
    return tr("打开视频后自动翻译");
}

QString UiText::appearance()
{
    return tr("外观");
}

QString UiText::appearanceLight()
{
    return tr("浅色");
}

QString UiText::appearanceDark()
{
    return tr("深色");
}

QString UiText::followSystem()
{
    return tr("跟随系统");
}

QString UiText::uiLanguage()
{
    return tr("界面语言");
}

// A different key from the one in accountPage, so a language may word the two differently.
QString UiText::account()
{
    return tr("账号");
}

QString UiText::newVersionBadge()
{
    return tr("有新版本");
}

QString UiText::signIn()
{
    return tr("登录 / 注册");
}

QString UiText::signInOffline()
{
    return tr("连不上 Veltrano，请检查网络连接后重试。");
}

QString UiText::serviceUnreachable()
{
    return tr("连不上 Veltrano，网络恢复后字幕会继续");
}

QString UiText::unstableNetwork()
{
    return tr("网络不稳定");
}

QString UiText::serviceReachedAgain()
{
    return tr("已重新连上 Veltrano");
}

QString UiText::retry()
{
    return tr("重试");
}

QString UiText::signInFailed()
{
    return tr("登录没有完成，请重试");
}

QString UiText::cancelSignIn()
{
    return tr("取消登录");
}

QString UiText::signedInAs()
{
    return tr("已登录");
}

QString UiText::signOut()
{
    return tr("退出登录");
}

QString UiText::deleteAccount()
{
    return tr("删除账号");
}

QString UiText::continueToDelete()
{
    return tr("前往删除");
}

QString UiText::update()
{
    return tr("更新");
}

QString UiText::updateNow()
{
    return tr("立即更新");
}

QString UiText::later()
{
    return tr("以后再说");
}

QString UiText::view()
{
    return tr("查看");
}

QString UiText::gotIt()
{
    return tr("知道了");
}

QString UiText::upToDate()
{
    return tr("已是最新版本");
}

QString UiText::updateCheckFailed()
{
    return tr("检查更新失败，请检查网络后重试");
}

QString UiText::updateRequired()
{
    return tr("需要更新才能继续使用");
}

QString UiText::rateInStore()
{
    return tr("在商店评价");
}

QString UiText::rateInStoreHint()
{
    return tr("给我们加个油");
}

QString UiText::termsOfService()
{
    return tr("用户协议");
}

QString UiText::privacyPolicy()
{
    return tr("隐私政策");
}

QString UiText::faq()
{
    return tr("常见问题");
}

QString UiText::signInHint()
{
    return tr("登录后即可翻译视频");
}

QString UiText::deleteAccountDetail()
{
    return tr("删除账号会永久移除账号及其个人数据，且无法撤销。删除需在 Veltrano 网站的账户页面完成。");
}

QString UiText::captionsHiddenHint()
{
    // The switch's label is looked up first and put in for {0}, so the hint names the switch
    // exactly as subtitlesSwitch does in the current language.
    return tr("翻译仍在进行。") + QLatin1Char('\n')
        + tr("要停止翻译，按 T 打开翻译面板，关掉「{0}」", {subtitlesSwitch()});
}

QString UiText::resumedFrom(const QString &positionClock)
{
    return tr("已从 {0} 继续播放", {positionClock});
}

QString UiText::audioEndedAt(double seconds)
{
    // TrArg takes no floating-point value, so the position becomes clock text first: 303.9 is
    // inserted as "05:03".
    return tr("这个文件从 {0} 起读不出音频，可能没下载完整或已损坏", {_clock(seconds)});
}

QString UiText::leadOfPlayback(const QString &lead)
{
    return tr("领先播放 {0}", {lead});
}

QString UiText::wholeVideoPercent(int64_t percent)
{
    return tr("整片 {0}%", {percent});
}

QString UiText::newVersion(const QString &version)
{
    return tr("发现新版本 {0}", {version});
}

QString UiText::fixesLastFailure(const QString &version)
{
    return tr("新版本 {0} 已修复刚才的翻译失败", {version});
}

QString UiText::fixesMissingSubtitles(const QString &version)
{
    return tr("新版本 {0} 已修复部分字幕缺失", {version});
}

QString UiText::staleAccount(const QString &date)
{
    return tr("暂时连不上，下面是 {0} 的数据", {date});
}

QString UiText::loginPortInUse(int port)
{
    // The two adjacent literals form one key, so editing either half changes it. {0} occurs twice
    // and the one argument fills both, which keeps the sentence and the command on the same port.
    return tr("登录需要用到本机端口 {0}，但它正被占用：可能是另一个 Veltrano 窗口还在等浏览器登录，也可能是其他程序。"
              "请关闭其他 Veltrano 窗口，或在终端运行“ss -ltnp | grep {0}”找出占用这个端口的程序并关闭它，然后重新登录。",
              {port});
}

QString UiText::updateRequiredDetail(const QString &current, const QString &minimum)
{
    // An empty minimum needs the key without {1}; the first one would leave a hole where the
    // version belongs.
    if (!minimum.isEmpty())
        return tr("当前版本 {0} 已停止支持，请更新到 {1} 或更高版本。", {current, minimum});
    return tr("当前版本 {0} 已停止支持，请更新到最新版本。", {current});
}

QString UiText::leadBy(int64_t seconds)
{
    // Integer division rounds down: 59 stays in seconds, 60 and 119 both read as 1 minute. A
    // negative lead takes the seconds branch and keeps its sign.
    if (seconds >= 60)
        return tr("领先 {0} 分钟", {seconds / 60});
    return tr("领先 {0} 秒", {seconds});
}

QString UiText::segmentStatus(SegmentStatus status)
{
    switch (status) {
    case SegmentStatus::ready:
        return tr("字幕已就绪");
    case SegmentStatus::pending:
        return tr("正在生成字幕…");
    // Shares the final return with values outside the enumeration, so every path yields a text.
    case SegmentStatus::none:
        break;
    }
    return tr("字幕尚未生成");
}

QString UiText::maintenanceText()
{
    // Bypasses the table: a code beginning with "zh" gets the Chinese sentence, every other
    // language the English one.
    return currentUiLocale().startsWith(QLatin1String("zh"))
        ? QStringLiteral("服务正在维护，请稍后重试。")
        : QStringLiteral("Maintenance in progress. Please try again later.");
}

QString UiText::_clock(double seconds)
{
    // A double far beyond any media length would overflow the microsecond count; clamp first.
    constexpr double kMaxSeconds = 1e12;
    // The finite check comes before the clamp because std::clamp returns NaN unchanged, and
    // converting NaN to int64_t is undefined. Infinity therefore reads as 00:00, not as the upper
    // bound. The bound of 1e12 s is 1e18 microseconds, below the int64_t limit of about 9.2e18.
    const double whole = std::isfinite(seconds) ? std::clamp(std::floor(seconds), 0.0, kMaxSeconds) : 0.0;
    return formatDuration(std::chrono::seconds(int64_t(whole)));
}

} // namespace vx
