// What the analytics pipeline hands its observer, kept for tests, and an HTTP client that never
// reaches anything, so batches stay unsent unless a test flushes.
#pragma once

#include "base/http_client.h"
#include "base/metrics.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

namespace vx::test {

struct RecordedEvent {
    QString name;
    MetricProps props;

    QVariant operator[](const char *key) const
    {
        for (const auto &[name, value] : props) {
            if (name == QLatin1String(key))
                return value;
        }
        return {};
    }
    bool has(const char *key) const { return (*this)[key].isValid(); }
    QStringList keys() const
    {
        QStringList out;
        for (const auto &entry : props)
            out << entry.first;
        return out;
    }
};

class SilentHttpClient final : public HttpClient {
public:
    QCoro::Task<HttpReply> send(HttpRequest) override
    {
        throw HttpTransportError(QStringLiteral("offline"), QUrl());
        co_return HttpReply{};
    }
    void close() override {}
};

} // namespace vx::test
