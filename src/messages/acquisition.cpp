/*
 * Holds the survey's answer table, the service calls that report on it, and the prompt that
 * decides when to show it. Events enter through observe, which remembers the attempts that had a
 * first cue; when such a viewing ends or goes to the background, claim waits, checks again, asks
 * through the present callback and then shows. AcquisitionApi sends its three actions through
 * _post, which turns transport, status and reply failures into exception codes. _pending keeps a
 * second claim from starting beside a running one, and _shownThisRun blocks further offers once
 * the survey has been shown.
 */
#include "src/messages/acquisition.h"

#include "base/http_send.h"
#include "base/metric_props.h"
#include "base/spawn.h"
#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"

#include <QDebug>

#include <nlohmann/json.hpp>

#include <array>

namespace vx {

namespace {

// save reads the null question in the last two rows and sends an empty detail for them. The size
// is written out: an extra row without raising the 10 does not compile, and a missing one leaves a
// zeroed entry at the end.
constexpr std::array<AcquisitionSource, 10> kSources{{
    {"tiktok", u"TikTok", u"哪个账号或视频提到了我们？（选填）", u"比如博主名字或视频里讲了什么"},
    {"reddit", u"Reddit", u"哪个版块或帖子提到了我们？（选填）", u"比如 r/CDrama"},
    {"x", u"X", u"哪个账号或帖子提到了我们？（选填）", u"比如 @用户名"},
    {"youtube", u"YouTube", u"哪个频道或视频提到了我们？（选填）", u"比如频道名或视频标题"},
    {"xiaohongshu", u"小红书", u"哪篇笔记或哪位博主提到了我们？（选填）", u"比如博主名字"},
    {"search", u"搜索引擎（Google / Bing 等）", u"当时搜的是什么？（选填）", u"比如“土耳其剧 中文字幕”"},
    {"store", u"应用商店（Chrome / App Store 等）", u"在哪个商店搜的什么？（选填）",
     u"比如 Chrome 应用商店：视频翻译"},
    {"ai", u"AI 推荐（ChatGPT 等）", u"哪个 AI？问的是什么？（选填）", u"比如 ChatGPT：怎么给视频加字幕"},
    {"friend", u"朋友推荐", nullptr, nullptr},
    {"other", u"其他", nullptr, nullptr},
}};

// A reply without the key is no error: the request still counts as successful and the caller just
// gets no state.
std::optional<AcquisitionState> stateOf(const Json &reply)
{
    if (!reply.is_object())
        return std::nullopt;
    const auto it = reply.find("acquisition");
    if (it == reply.end())
        return std::nullopt;
    return AcquisitionState::fromJson(*it);
}

} // namespace

std::span<const AcquisitionSource> acquisitionSources()
{
    return kSources;
}

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the whole run; it is null for an unknown id.
const AcquisitionSource *acquisitionSource(const QString &id)
{
    for (const AcquisitionSource &source : kSources)
        if (id == QLatin1String(source.id))
            return &source;
    return nullptr;
}

std::optional<QString> acquisitionSourceLabel(const QString &id)
{
    const AcquisitionSource *source = acquisitionSource(id);
    if (!source)
        return std::nullopt;
    return vx::tr(QStringView(source->label));
}

QString clipAcquisitionText(const QString &text)
{
    // Each control character becomes one space and inner runs are not collapsed, so "a", two line
    // breaks and "b" come out with two spaces between the letters.
    QString cleaned = text;
    for (QChar &c : cleaned)
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    cleaned = cleaned.trimmed();
    // Count code points, not UTF-16 units: a surrogate pair is one character.
    qsizetype index = 0;
    int points = 0;
    // With 119 letters, then an emoji and more text, the loop stops after 120 points at index 121,
    // so the cut falls behind the whole pair. A lone surrogate counts as one point.
    while (index < cleaned.size() && points < kAcquisitionTextMax) {
        index += (cleaned.at(index).isHighSurrogate() && index + 1 < cleaned.size()
                  && cleaned.at(index + 1).isLowSurrogate())
            ? 2
            : 1;
        ++points;
    }
    // The cut can land just behind a space, hence the second trim.
    if (index < cleaned.size())
        cleaned = cleaned.left(index).trimmed();
    return cleaned;
}

// The base class is built before the members, so the message reads the code before it is moved
// away. "timeout" without a status gives "AcquisitionRequestException(timeout, null)".
AcquisitionRequestException::AcquisitionRequestException(QString code, std::optional<int> status)
    : std::runtime_error(QStringLiteral("AcquisitionRequestException(%1, %2)")
                             .arg(code, status ? QString::number(*status) : QStringLiteral("null"))
                             .toStdString())
    , code(std::move(code))
    , status(status)
{}

QString AcquisitionRequestException::text() const
{
    return QString::fromStdString(what());
}

void trackAcquisition(const AcquisitionTrack &track, const QString &step, const QString &trigger,
                      const std::optional<QString> &action, const AcquisitionRequestException *error)
{
    if (!track)
        return;
    try {
        MetricProps props{{QStringLiteral("step"), step}, {QStringLiteral("trigger"), trigger}};
        if (action)
            props.append({QStringLiteral("action"), *action});
        if (error) {
            props.append({QStringLiteral("code"), error->code});
            if (error->status)
                props.append({QStringLiteral("status"), *error->status});
        }
        track(QString::fromLatin1(kAcquisitionEvent), props);
    } catch (...) {
        // A failing event sink never costs the survey.
    }
}

AcquisitionApi::AcquisitionApi(AuthService &auth, std::chrono::milliseconds timeout) : _auth(&auth), _timeout(timeout)
{}

// The refresh is started but not awaited, so save and skip return without waiting for it. The
// account service may have gone during their request, hence the test.
void AcquisitionApi::refreshAccount()
{
    if (_auth)
        spawn(_auth->refreshAccount());
}

QCoro::Task<Json> AcquisitionApi::_post(OrderedJson body)
{
    // A destroyed account service counts as signed out, so past this check the pointer can be used
    // until the first wait.
    const std::optional<QString> token = _auth ? _auth->token() : std::nullopt;
    if (!token || token->isEmpty())
        throw AcquisitionRequestException(QStringLiteral("signed_out"), std::nullopt);
    // This copy turns null if the service is destroyed while the request is under way, which is
    // why the 401 branch tests it again.
    QPointer<AuthService> auth = _auth;
    HttpRequest request;
    request.method = "POST";
    QUrl url = auth->origin();
    url.setPath(QString::fromLatin1(kAcquisitionPath));
    url.setQuery(QString());
    request.url = url;
    request.headers = auth->clientHeaders();
    request.headers.set("Authorization", "Bearer " + token->toUtf8());
    request.headers.set("Content-Type", "application/json");
    request.body = toJsonBytes(body);
    SendOptions options;
    options.deadline = _timeout;
    options.maxBodyBytes = 256 * 1024;
    HttpResponse response;
    try {
        auto sending = sendRequest(auth->http(), std::move(request), options);
        response = co_await std::move(sending);
    } catch (const HttpDeadlineExceeded &) {
        // This handler has to stand before the catch-all, or a timeout would be reported as
        // "network". Neither carries a status, because no response is at hand.
        throw AcquisitionRequestException(QStringLiteral("timeout"), std::nullopt);
    } catch (...) {
        throw AcquisitionRequestException(QStringLiteral("network"), std::nullopt);
    }
    // Only this status also refreshes the account, so it is handled ahead of the general ones.
    // Further down, 404 becomes "http_4xx" and 503 "http_5xx", each with its number attached.
    if (response.status == 401) {
        if (auth)
            spawn(auth->refreshAccount());
        throw AcquisitionRequestException(QStringLiteral("unauthorized"), 401);
    }
    if (response.status == 400)
        throw AcquisitionRequestException(QStringLiteral("invalid"), 400);
    if (response.status != 200)
        throw AcquisitionRequestException(response.status < 500 ? QStringLiteral("http_4xx")
                                                                : QStringLiteral("http_5xx"),
                                          response.status);
    std::optional<Json> reply = tryParseJson(response.body);
    if (!reply)
        throw AcquisitionRequestException(QStringLiteral("bad_response"), 200);
    // Only a JSON true passes; 1 or "true" is a bad response. Callers may rely on getting an
    // object back.
    if (!reply->is_object() || !reply->contains("ok") || (*reply)["ok"] != Json(true))
        throw AcquisitionRequestException(QStringLiteral("bad_response"), response.status);
    co_return std::move(*reply);
}

QCoro::Task<AcquisitionPresentResult> AcquisitionApi::present()
{
    OrderedJson body = OrderedJson::object();
    body["action"] = "present";
    auto posting = _post(std::move(body));
    const Json reply = co_await std::move(posting);
    AcquisitionPresentResult result;
    // The contains test must come first, because indexing a const JSON object with an absent key
    // is undefined. A missing or non-boolean value means no prompt.
    result.showPrompt = reply.contains("showPrompt") && reply["showPrompt"] == Json(true);
    result.state = stateOf(reply);
    co_return result;
}

QCoro::Task<std::optional<AcquisitionState>> AcquisitionApi::save(QString source, QString wanted, QString detail)
{
    const AcquisitionSource *known = acquisitionSource(source);
    OrderedJson body = OrderedJson::object();
    body["action"] = "save";
    body["source"] = toStd(source);
    // An unknown source is still sent as given, but its detail is dropped like that of an answer
    // without a follow-up question.
    body["detail"] = (known && known->question) ? toStd(clipAcquisitionText(detail)) : std::string();
    body["wanted"] = toStd(clipAcquisitionText(wanted));
    auto posting = _post(std::move(body));
    const Json reply = co_await std::move(posting);
    // Reached only after a successful post, since _post throws on failure.
    refreshAccount();
    co_return stateOf(reply);
}

QCoro::Task<std::optional<AcquisitionState>> AcquisitionApi::skip()
{
    OrderedJson body = OrderedJson::object();
    body["action"] = "skip";
    auto posting = _post(std::move(body));
    const Json reply = co_await std::move(posting);
    refreshAccount();
    co_return stateOf(reply);
}

// --- AcquisitionPrompt --------------------------------------------------------------------

namespace {

// A value of another type, such as a number, is treated as absent rather than converted.
std::optional<QString> textProp(const MetricProps &props, QLatin1String key)
{
    const QVariant *value = findProp(props, key);
    if (!value || value->typeId() != QMetaType::QString)
        return std::nullopt;
    return value->toString();
}

} // namespace

AcquisitionPrompt::AcquisitionPrompt(AcquisitionPromptInputs inputs, QObject *parent)
    : QObject(parent), _inputs(std::move(inputs))
{
    if (!_inputs.clock)
        _inputs.clock = &systemClock();
}

void AcquisitionPrompt::observe(const QString &name, const MetricProps &props)
{
    try {
        _observe(name, props);
    } catch (...) {
        // The event's sender never hears of the survey's trouble.
    }
}

void AcquisitionPrompt::_observe(const QString &name, const MetricProps &props)
{
    const std::optional<QString> attempt = textProp(props, QLatin1String("attempt"));
    if (!attempt)
        return;
    if (name == QLatin1String("app_first_cue")) {
        if (_firstCues.size() > kAcquisitionFirstCueLimit)
            _firstCues.clear();
        _firstCues.insert(*attempt);
        return;
    }
    if (name != QLatin1String("app_viewing"))
        return;
    const std::optional<QString> trigger = textProp(props, QLatin1String("trigger"));
    const std::optional<QString> endReason = textProp(props, QLatin1String("endReason"));
    // An absent endReason differs from "switch" and so counts as a real end. An end with "switch"
    // falls through to the last branch and leaves the attempt remembered.
    const bool ended = trigger == QStringLiteral("end") && endReason != QStringLiteral("switch");
    bool hadCue = false;
    if (ended) {
        // An end uses the attempt up, whereas going to the background only looks it up, so the
        // same viewing can still lead to an offer when it ends later.
        hadCue = _firstCues.erase(*attempt) > 0;
    } else if (trigger == QStringLiteral("background")) {
        hadCue = _firstCues.count(*attempt) > 0;
    } else {
        return;
    }
    // These guards come after the erase, so an attempt that ends while a claim is running is spent
    // without an offer of its own.
    if (!hadCue || _shownThisRun || _pending)
        return;
    if (!_inputs.eligible || !_inputs.eligible())
        return;
    // A QCoro task starts running at the call, so the flag must be up before claim gets a chance
    // to lower it.
    _pending = true;
    spawn(claim(QPointer<AcquisitionPrompt>(this)));
}

// Static with a guarded pointer, because the prompt can be destroyed during any of the waits; self
// is tested after each one before it is used. Each return with the object alive lowers _pending
// first, or no later viewing could make an offer.
QCoro::Task<void> AcquisitionPrompt::claim(QPointer<AcquisitionPrompt> self)
{
    if (!self)
        co_return;
    Clock *clock = self->_inputs.clock;
    auto waiting = clock->sleep(self->_inputs.delayMs);
    co_await std::move(waiting);
    if (!self)
        co_return;
    try {
        // Without a foreground callback the application counts as being in front, while a missing
        // eligible callback means no offer.
        auto foreground = [&self] { return !self->_inputs.foreground || self->_inputs.foreground(); };
        if (self->_shownThisRun) {
            self->_pending = false;
            co_return;
        }
        // Both answers may have changed during the delay. When a foreground callback is set, a
        // claim begun by a background event gets past here only if the application is in front
        // again by then, after 600 ms by default.
        if (!(self->_inputs.eligible && self->_inputs.eligible()) || !foreground()) {
            self->_pending = false;
            co_return;
        }
        AcquisitionPresentResult presented;
        try {
            auto asking = self->_inputs.present();
            presented = co_await std::move(asking);
        } catch (const AcquisitionRequestException &error) {
            if (!self)
                co_return;
            // Only request failures are reported as an event; other exceptions reach the outer
            // handler, which just ends the claim.
            trackAcquisition(self->_inputs.track, QStringLiteral("failed"), QString::fromLatin1(kAcquisitionAfterCue),
                             QStringLiteral("present"), &error);
            self->_pending = false;
            co_return;
        }
        if (!self)
            co_return;
        if (!presented.showPrompt || self->_shownThisRun) {
            self->_pending = false;
            co_return;
        }
        // The request may have taken seconds, so the foreground is checked once more right before
        // showing.
        if (!foreground()) {
            self->_pending = false;
            co_return;
        }
        // Set before the wait, so the run already counts as served while the survey is open. It is
        // taken back when show reports false, and a later viewing can then try again.
        self->_shownThisRun = true;
        auto showing = self->_inputs.show();
        const bool shown = co_await std::move(showing);
        if (!self)
            co_return;
        if (!shown)
            self->_shownThisRun = false;
        self->_pending = false;
    } catch (...) {
        if (self)
            self->_pending = false;
    }
}

} // namespace vx
