/*
 * Recognises the service's maintenance reply and publishes it while the reply travels on to its
 * consumer unchanged. MaintenanceWatchClient::send passes the request to the inner client and
 * wraps the body of a 503 JSON reply in ObservedBody. The wrapper copies chunks as the consumer
 * pulls them, and parses the copy and sets the holder only when the stream ends. A body that is
 * not read to its end therefore publishes nothing.
 */
#include "protocol/maintenance.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace vx {

std::optional<QDateTime> MaintenanceInfo::parseEta(const QString &text)
{
    // Group 8 is the whole zone, either "Z" or an offset whose sign, hours and minutes are groups
    // 9 to 11.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]+))?(Z|([+-])([0-9]{2}):([0-9]{2}))")));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int year = match.captured(1).toInt();
    const int month = match.captured(2).toInt();
    const int day = match.captured(3).toInt();
    const int hour = match.captured(4).toInt();
    const int minute = match.captured(5).toInt();
    const int second = match.captured(6).toInt();
    // The day has no upper bound here because that depends on the month; a leap second, 60, is
    // refused.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    int offsetSeconds = 0;
    if (match.captured(8) != QLatin1String("Z")) {
        const int offsetHours = match.captured(10).toInt();
        const int offsetMinutes = match.captured(11).toInt();
        if (offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        // "+05:30" gives 19800 seconds. The offset is subtracted at the end, so 12:00+05:30
        // becomes 06:30 UTC.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (match.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    const QDate date(year, month, day);
    // The 30th of February is no date; QDate refuses it (and every other day a month lacks).
    if (!date.isValid())
        return std::nullopt;
    int millis = 0;
    // Padded and cut to three digits, not rounded: ".5" reads as 500 ms and ".1239" as 123 ms.
    if (const QString fraction = match.captured(7); !fraction.isEmpty())
        millis = (fraction + QStringLiteral("00")).left(3).toInt();
    const QDateTime local(date, QTime(hour, minute, second, millis), Qt::UTC);
    return local.addSecs(-offsetSeconds);
}

std::optional<MaintenanceInfo> MaintenanceInfo::parse(int64_t status, const Json *body)
{
    if (status != 503 || !body || !body->is_object())
        return std::nullopt;
    if (jsonString(*body, "error") != QLatin1String(kMaintenanceError))
        return std::nullopt;
    if (jsonString(*body, "service") != QLatin1String(kMaintenanceService))
        return std::nullopt;
    MaintenanceInfo info;
    // An unreadable eta does not void the notice; it only leaves the end time absent.
    if (const auto eta = jsonString(*body, "eta"))
        info.eta = parseEta(*eta);
    return info;
}

namespace {

bool isJsonContentType(const HttpHeaders &headers)
{
    const QByteArray value = headers.value("content-type").value_or(QByteArray());
    // Drops parameters and case, so "Application/JSON; charset=utf-8" matches; a missing header
    // does not.
    const QByteArray type = value.split(';').value(0).trimmed().toLower();
    return type == "application/json";
}

class ObservedBody final : public HttpBodyStream {
public:
    ObservedBody(std::unique_ptr<HttpBodyStream> inner, MaintenanceNotice *holder)
        : _inner(std::move(inner)), _holder(holder)
    {
    }

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        std::optional<QByteArray> chunk;
        try {
            chunk = co_await _inner->next();
        } catch (...) {
            // A broken stream leaves a partial copy, which must not be published if next() is
            // called again.
            _keeping = false;
            throw;
        }
        if (chunk) {
            if (_keeping) {
                // Going over the limit drops the copy for good, but the chunks still reach the
                // consumer. A total of exactly 16384 bytes is kept.
                if (_copy.size() + chunk->size() > kMaintenanceBodyLimit) {
                    _keeping = false;
                    _copy.clear();
                } else {
                    _copy.append(*chunk);
                }
            }
            co_return chunk;
        }
        if (_keeping) {
            // Cleared first, so another call after the end cannot publish twice.
            _keeping = false;
            publish();
        }
        co_return std::nullopt;
    }

private:
    void publish()
    {
        const auto body = tryParseJson(_copy);
        if (!body)
            return;
        if (auto notice = MaintenanceInfo::parse(503, &*body))
            _holder->setValue(std::move(notice));
    }

    std::unique_ptr<HttpBodyStream> _inner;
    // Not owned: the holder must outlive each stream that points to it.
    MaintenanceNotice *_holder;
    QByteArray _copy;
    bool _keeping = true;
};

QCoro::Task<HttpReply> watch(std::shared_ptr<HttpClient> inner, MaintenanceNotice *holder, HttpRequest request)
{
    HttpReply reply = co_await inner->send(std::move(request));
    if (reply.status == 503 && reply.body && isJsonContentType(reply.headers))
        reply.body = std::make_unique<ObservedBody>(std::move(reply.body), holder);
    co_return reply;
}

} // namespace

MaintenanceWatchClient::MaintenanceWatchClient(std::shared_ptr<HttpClient> inner, MaintenanceNotice &holder)
    : HttpClientLayer(std::move(inner)), _holder(&holder)
{
}

QCoro::Task<HttpReply> MaintenanceWatchClient::send(HttpRequest request)
{
    // The free coroutine holds its own reference to the inner client, so a pending request does
    // not need this layer to stay alive.
    return watch(_inner, _holder, std::move(request));
}

} // namespace vx
