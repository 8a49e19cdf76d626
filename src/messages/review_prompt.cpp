/*
 * Decides from playback analytics events when to request a store rating, stores the ask, makes the
 * request and reports the outcome. An event enters at observe, which passes it to _observe; there
 * the event, the rated mark and the earlier ask times must all allow an ask. The new ask time is
 * stored before the ask coroutine is spawned, so a second event during the delay already sees it.
 * After the delay, ask makes the request, turns the reply or exception into event properties,
 * stores the rated mark on success and hands the properties to the sender.
 */
#include "src/messages/review_prompt.h"

#include "base/error_type_name.h"
#include "base/metric_props.h"
#include "base/spawn.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "platform/package_identity/package_identity.h"
#include "src/store/preferences_store.h"

#include <QCoro/QCoroFuture>

#include <algorithm>

namespace vx {

namespace {

// Checks the stored type rather than convertibility, because QVariant would also turn a bool or a
// numeric text into a double.
bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Replaces every UTF-16 unit outside the kept set with "_", so "throw:Foo<int>" becomes
// "throw:Foo_int_". The length never shrinks before the final cut to kReviewCauseMax, so only an
// empty input gives "empty".
QString sanitisedCause(QString cause)
{
    for (QChar &c : cause) {
        const char16_t u = c.unicode();
        const bool kept = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
            || u == u'_' || u == u':' || u == u'.' || u == u'-';
        if (!kept)
            c = QLatin1Char('_');
    }
    if (cause.isEmpty())
        return QStringLiteral("empty");
    return cause.left(kReviewCauseMax);
}

} // namespace

QCoro::Task<QString> requestStoreReview(QPointer<BinaryMessenger> messenger)
{
    if (!messenger)
        throw ReviewChannelNotImplemented();
    MethodChannel channel(*messenger, QString::fromLatin1(kReviewChannel));
    auto call = channel.invokeMethod(QString::fromLatin1(kReviewRequestMethod));
    const MethodResult result = co_await std::move(call);
    switch (result.kind()) {
    case MethodResult::Kind::success:
        if (const QString *text = result.value().as<QString>())
            co_return *text;
        // A success whose value is not text is raised as an error, so callers only ever receive a
        // text or an exception.
        throw ReviewChannelError(QStringLiteral("bad_reply"));
    case MethodResult::Kind::error:
        throw ReviewChannelError(result.error().code);
    case MethodResult::Kind::notImplemented:
    case MethodResult::Kind::notAvailable:
        break;
    }
    throw ReviewChannelNotImplemented();
}

// Both limits must pass. With asks on days 0, 40 and 80, day 100 fails the 30-day gap and day 120
// fails because three asks lie within the window. On day 365 the first ask is exactly one window
// old and no longer counts, so an ask is due. An ask time later than `now` gives a negative age
// and also blocks.
bool reviewDue(const std::vector<int64_t> &asked, int64_t now)
{
    if (asked.empty())
        return true;
    const int64_t latest = *std::max_element(asked.begin(), asked.end());
    if (now - latest < kReviewGapMs)
        return false;
    const auto recent = std::count_if(asked.begin(), asked.end(), [now](int64_t t) { return now - t < kReviewWindowMs; });
    return recent < kReviewMaxAsksPerWindow;
}

// Puts "result" first in every case, which ask relies on when it reads the front entry. A "cause"
// is added only for "failed": the exception's kind, or the unrecognised reply itself, with "null"
// when there was no reply.
MetricProps reviewPromptProps(const std::optional<QString> &reply, std::exception_ptr error)
{
    QString result = QStringLiteral("failed");
    if (!error && reply == QStringLiteral("succeeded"))
        result = QStringLiteral("rated");
    else if (!error && reply == QStringLiteral("canceled_by_user"))
        result = QStringLiteral("canceled");
    if (result != QLatin1String("failed"))
        return {{QStringLiteral("result"), result}};
    QString cause;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ReviewChannelError &channelError) {
            cause = QStringLiteral("throw:ReviewChannelError:") + channelError.code;
        } catch (const ReviewChannelNotImplemented &) {
            cause = QStringLiteral("throw:ReviewChannelNotImplemented");
        } catch (...) {
            cause = QStringLiteral("throw:") + errorTypeName(std::current_exception());
        }
    } else {
        cause = reply.value_or(QStringLiteral("null"));
    }
    return {{QStringLiteral("result"), result}, {QStringLiteral("cause"), sanitisedCause(cause)}};
}

std::optional<QString> currentStoreReviewEntryUrl(const std::optional<AccountInfo> &)
{
    if (!packageIdentity()->isPackaged())
        return std::nullopt;
    return QStringLiteral("ms-windows-store://review/?ProductId=") + QString::fromLatin1(kStoreProductId);
}

ReviewPrompt::ReviewPrompt(std::shared_ptr<PreferencesStore> preferences, Request request, Send send, Clock &clock,
                           int64_t delayMs, QObject *parent)
    : QObject(parent), _preferences(std::move(preferences)), _request(std::move(request)), _send(std::move(send)),
      _clock(clock), _delayMs(delayMs)
{}

std::vector<int64_t> ReviewPrompt::askTimes() const
{
    std::vector<int64_t> times;
    const QString listKey = QString::fromLatin1(kReviewAskedTimesKey);
    // Once the list key exists it alone counts, even if none of its entries parse; the single key
    // is not consulted as well. An entry that is not an integer is skipped by itself.
    if (_preferences->containsKey(listKey)) {
        for (const QString &text : _preferences->getStringList(listKey).value_or(QStringList())) {
            bool ok = false;
            const qlonglong value = text.toLongLong(&ok);
            if (ok)
                times.push_back(value);
        }
        return times;
    }
    if (const std::optional<int64_t> legacy = _preferences->getInt(QString::fromLatin1(kReviewAskedAtKey)))
        times.push_back(*legacy);
    return times;
}

void ReviewPrompt::observe(const QString &name, const MetricProps &props)
{
    try {
        _observe(name, props);
    } catch (...) {
        // Asking for a rating is never worth an event sender's trouble.
    }
}

void ReviewPrompt::_observe(const QString &name, const MetricProps &props)
{
    if (name != QLatin1String("app_playback"))
        return;
    const QVariant *trigger = findProp(props, QLatin1String("trigger"));
    const QVariant *translated = findProp(props, QLatin1String("translated"));
    const QVariant *seconds = findProp(props, QLatin1String("translatedSeconds"));
    if (!trigger || trigger->typeId() != QMetaType::QString || trigger->toString() != QLatin1String("end"))
        return;
    if (!translated || translated->typeId() != QMetaType::Bool || !translated->toBool())
        return;
    // The threshold is inclusive: 120 seconds passes and 119.9 does not.
    if (!seconds || !isNumber(*seconds) || seconds->toDouble() < kReviewMinTranslatedSeconds)
        return;
    if (_preferences->containsKey(QString::fromLatin1(kReviewRatedAtKey)))
        return;
    const int64_t now = _clock.nowMs();
    const std::vector<int64_t> asked = askTimes();
    if (!reviewDue(asked, now))
        return;
    // Drops the times that reviewDue would no longer count, using the same window test. Since
    // reviewDue has just allowed the ask, at most two old times remain and the stored list never
    // exceeds three.
    QStringList kept;
    for (int64_t t : asked)
        if (now - t < kReviewWindowMs)
            kept << QString::number(t);
    kept << QString::number(now);
    // Stored before the request is made, so an ask that later fails or is cancelled still uses up
    // its place in the window and starts the 30-day gap.
    _preferences->setStringList(QString::fromLatin1(kReviewAskedTimesKey), kept);
    _preferences->setInt(QString::fromLatin1(kReviewAskedAtKey), now);
    spawn(ask(QPointer<ReviewPrompt>(this)));
}

// Static and given a QPointer because the prompt may be destroyed while the coroutine is
// suspended. After every co_await `self` must be tested again before any member is touched.
QCoro::Task<void> ReviewPrompt::ask(QPointer<ReviewPrompt> self)
{
    if (!self)
        co_return;
    auto waiting = self->_clock.sleep(self->_delayMs);
    co_await std::move(waiting);
    if (!self)
        co_return;
    ++self->_requests;
    MetricProps props;
    try {
        // Without a request function, the null messenger makes requestStoreReview throw
        // ReviewChannelNotImplemented, so that case is reported through the same catch as a failed
        // call.
        auto request = self->_request ? self->_request() : requestStoreReview(nullptr);
        const QString reply = co_await std::move(request);
        props = reviewPromptProps(reply);
    } catch (...) {
        props = reviewPromptProps(std::nullopt, std::current_exception());
    }
    if (!self)
        co_return;
    // The rated mark is written and its save awaited before the event is sent. From then on
    // _observe stops at this key, whatever the ask times say.
    if (!props.isEmpty() && props.front().second.toString() == QLatin1String("rated")) {
        self->_preferences->setInt(QString::fromLatin1(kReviewRatedAtKey), self->_clock.nowMs());
        try {
            auto saving = self->_preferences->saved();
            co_await saving;
        } catch (...) {
            // A failed write only means the user may be asked once more.
        }
        if (!self)
            co_return;
    }
    try {
        if (self->_send)
            self->_send(props);
    } catch (...) {
    }
}

} // namespace vx
