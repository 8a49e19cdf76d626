/*
 * Fetches one JSON document per language and caches the latest accepted one. read answers from the
 * cache while it is fresh, joins a running fetch for the same language, or starts a new one; fetch
 * stores an accepted reply, then wakes those waiting. Everything lives in a shared State, because
 * a fetch may still be running when the reader is destroyed. Only one document is held, so a reply
 * for another language replaces it.
 */
#include "src/store/situation_copy.h"

#include "base/clock.h"
#include "base/completer.h"
#include "base/http_send.h"
#include "base/json.h"
#include "base/spawn.h"
#include "src/i18n/tr.h"

#include <QStringDecoder>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <chrono>

namespace vx {

struct SituationCopyReader::State {
    QUrl serviceBase;
    HttpHeaders clientHeaders;
    std::shared_ptr<HttpClient> http;
    // Not owned: the clock has to outlive the reader and any fetch still running.
    Clock *clock;
    SituationCopy document;
    QString documentLocale;
    std::optional<int64_t> fetchedAtMicros;
    struct InFlight {
        QString locale;
        Completer<SituationCopy> done;
    };
    std::optional<InFlight> inFlight;

    SituationCopy peek(const QString &locale) const
    {
        // A document in another language counts as none, so callers never see text for the wrong
        // locale.
        return document && documentLocale == locale ? document : nullptr;
    }
};

namespace {

// The body as UTF-8, converted from the character set the content type names.
QByteArray utf8Body(const HttpResponse &response)
{
    const QByteArray type = response.headers.value("content-type").value_or(QByteArray());
    for (QByteArray part : type.split(';')) {
        part = part.trimmed();
        if (!part.toLower().startsWith("charset="))
            continue;
        QByteArray name = part.mid(8).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
            name = name.mid(1, name.size() - 2);
        QStringDecoder decoder(name.constData());
        // An unknown character set leaves the bytes as they are, and the JSON parser then decides;
        // UTF-8 needs no conversion.
        if (!decoder.isValid() || name.toLower() == "utf-8" || name.toLower() == "utf8")
            return response.body;
        return QString(decoder.decode(response.body)).toUtf8();
    }
    return response.body;
}

bool isAccepted(const Json &doc)
{
    if (!doc.is_object())
        return false;
    const auto ok = doc.find("ok");
    const auto items = doc.find("items");
    // The type is checked before get<bool>(), which would throw on a value that is not a boolean.
    return ok != doc.end() && ok->is_boolean() && ok->get<bool>() && items != doc.end() && items->is_object();
}

QCoro::Task<void> fetch(std::shared_ptr<SituationCopyReader::State> state, QString locale,
                        Completer<SituationCopy> done)
{
    try {
        QUrl url = state->serviceBase;
        QString path = url.path();
        // Avoids a double slash: a base path "/api/" gives "/api/v1/situation-copy".
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        url.setPath(path + QLatin1String(kSituationCopyPath));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("locale"), locale);
        url.setQuery(query);
        HttpRequest request;
        request.url = url;
        request.headers = state->clientHeaders;
        SendOptions options;
        options.deadline = std::chrono::milliseconds(kSituationCopyTimeoutMs);
        const HttpResponse response = co_await sendRequest(state->http, std::move(request), options);
        if (response.status == 200) {
            if (std::optional<Json> doc = tryParseJson(utf8Body(response)); doc && isAccepted(*doc)) {
                // Document, language and time change together, and only for an accepted reply.
                // After a failure the old time stays, so an expired document is requested again at
                // the next read.
                state->document = std::make_shared<const Json>(std::move(*doc));
                state->documentLocale = locale;
                state->fetchedAtMicros = state->clock->nowMicros();
            }
        }
    } catch (...) {
        // No connection, time-out, a broken body: the cache stays as it was.
    }
    // The entry may by now belong to a fetch for another language, which must stay joinable. It is
    // cleared before completing, so a resumed caller does not join a finished fetch.
    if (state->inFlight && state->inFlight->locale == locale)
        state->inFlight.reset();
    // Reached after a failure too, so nobody waits forever; the result is then the older document
    // for this language, or null.
    done.complete(state->peek(locale));
}

} // namespace

SituationCopyReader::SituationCopyReader(QUrl serviceBase, HttpHeaders clientHeaders, std::shared_ptr<HttpClient> http,
                                         Clock &clock)
    : _state(std::make_shared<State>())
{
    _state->serviceBase = std::move(serviceBase);
    _state->clientHeaders = std::move(clientHeaders);
    _state->http = std::move(http);
    _state->clock = &clock;
}

SituationCopyReader::~SituationCopyReader() = default;

SituationCopy SituationCopyReader::peek(const std::optional<QString> &locale) const
{
    return _state->peek(locale.value_or(currentUiLocale()));
}

QCoro::Task<SituationCopy> SituationCopyReader::read()
{
    // Keeps the state alive across the wait below, during which the reader itself may be
    // destroyed.
    std::shared_ptr<State> state = _state;
    const QString locale = currentUiLocale();
    // The limit is exclusive: at an age of exactly 3,600,000,000 microseconds a new fetch is due.
    if (SituationCopy cached = state->peek(locale); cached && state->fetchedAtMicros
        && state->clock->nowMicros() - *state->fetchedAtMicros < kSituationCopyFreshMicros)
        co_return cached;
    Completer<SituationCopy> done;
    if (state->inFlight && state->inFlight->locale == locale) {
        done = state->inFlight->done;
    } else {
        // Registered before fetch is called, since the coroutine starts at once and clears this
        // entry when it ends.
        state->inFlight = State::InFlight{locale, done};
        spawn(fetch(state, locale, done));
    }
    co_return co_await done.future();
}

} // namespace vx
