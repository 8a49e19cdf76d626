// A media upstream on loopback for the gateway's tests: files from a folder or from memory,
// answered with byte ranges the way real servers do (206 with a total, 206 with "*", or Range
// ignored with 200), slow or refusing on demand, with a request count per path.
// Thread contract: UI thread only.
#pragma once

#include "net/http_server.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace vx::test {

class FakeUpstream {
public:
    enum class Ranges {
        withTotal, // 206 with "bytes a-b/total"
        starTotal, // 206 with "bytes a-b/*"
        ignored, // 200 with the whole file, whatever was asked
    };

    struct Behaviour {
        Ranges ranges = Ranges::withTotal;
        int delayMs = 0;
        // Answered in turn, one per request, before the file is served again (403, 410, 429, …).
        std::deque<int> statuses;
        // A 206 body this many bytes shorter than asked.
        int64_t shortBy = 0;
        // Never answers (the connection stays open).
        bool hang = false;
        // A 206 total other than the file's size.
        std::optional<int64_t> claimedTotal;
        // The next this many answers send their head and half their body, then fall silent
        // with the connection open.
        int stalls = 0;
        // Requests whose range starts in [holdFrom, holdTo) wait unanswered until `letGo`, so a
        // read that needs one of them is provably still running.
        std::optional<int64_t> holdFrom;
        int64_t holdTo = std::numeric_limits<int64_t>::max();
    };

    explicit FakeUpstream(QString folder = {});
    ~FakeUpstream();

    QUrl url(const QString &path) const;
    quint16 port() const;

    void setFile(const QString &path, QByteArray bytes);
    void setBehaviour(const QString &path, Behaviour behaviour);
    // The default for paths without their own behaviour.
    void setDefaultBehaviour(Behaviour behaviour) { _defaultBehaviour = std::move(behaviour); }

    int requests(const QString &path) const { return _counts.value(path); }
    int totalRequests() const { return _total; }
    // The "Range" headers asked of a path, in order ("" for none).
    QList<QByteArray> rangesAsked(const QString &path) const { return _ranges.value(path); }
    // The requests of `path` held now (see Behaviour::holdFrom).
    int held(const QString &path) const;
    // Answers the held requests of `path` that are still open, and holds no more of them.
    void letGo(const QString &path);

private:
    void handle(std::shared_ptr<net::HttpExchange> exchange);
    void answer(const std::shared_ptr<net::HttpExchange> &exchange, const QString &path, Behaviour &behaviour);
    void send(const std::shared_ptr<net::HttpExchange> &exchange, Behaviour &behaviour, int status,
              const net::HeaderList &headers, const QByteArray &body);

    QString _folder;
    QHash<QString, QByteArray> _files;
    QHash<QString, Behaviour> _behaviours;
    Behaviour _defaultBehaviour;
    QHash<QString, int> _counts;
    QHash<QString, QList<QByteArray>> _ranges;
    int _total = 0;
    std::vector<std::shared_ptr<net::HttpExchange>> _hanging;
    QHash<QString, std::vector<std::shared_ptr<net::HttpExchange>>> _held;
    std::vector<QCoro::Task<bool>> _stalledWrites;
    std::unique_ptr<net::HttpServer> _server;
};

} // namespace vx::test
