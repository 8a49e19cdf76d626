// vxdev gateway: a media gateway over remote sources, for pointing libmpv, curl or the extractor
// at it. Prints {"url": …} per source, then the gateway's counters and how far each source's
// opening got ("open", in the order of the sources) as a line every few seconds and whenever a
// request was served, until interrupted.
//   vxdev gateway --source URL [--kind media|index.m3u8] [--block-kib N] [--cache-mib N] [--hosts FILE]
//                 [--source URL …] …
// --hosts: names resolved from FILE ("address name" lines, as in /etc/hosts; a name may have many
// addresses) before the system resolver, for upstreams whose names have many addresses.
#include "tools/vxdev/vxdev.h"

#include "base/json.h"
#include "base/spawn.h"
#include "gateway/gateway_registration.h"
#include "gateway/media_gateway.h"
#include "gateway/native_transport.h"
#include "protocol/runtime_policy.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <csignal>

namespace vx::dev {

namespace {

constexpr int kStatsIntervalMs = 2000;

// Event properties are texts, booleans, whole numbers or none.
OrderedJson jsonOf(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
        return value.toDouble();
    default:
        return toStd(value.toString());
    }
}

using HostTable = QHash<QString, QList<QHostAddress>>;

// "address name…" lines; '#' starts a comment. None when the file cannot be read.
std::optional<HostTable> readHosts(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    HostTable table;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const qsizetype comment = raw.indexOf('#');
        const QList<QByteArray> words = (comment < 0 ? raw : raw.left(comment)).simplified().split(' ');
        QHostAddress address;
        if (words.size() < 2 || !address.setAddress(QString::fromLatin1(words.first())))
            continue;
        for (qsizetype i = 1; i < words.size(); ++i)
            table[QString::fromLatin1(words.at(i)).toLower()].append(address);
    }
    return table;
}

QCoro::Task<QList<QHostAddress>> given(QList<QHostAddress> addresses)
{
    co_return addresses;
}

HostResolver tableResolver(HostTable table)
{
    return [table = std::move(table), system = systemResolver()](QString host) -> QCoro::Task<QList<QHostAddress>> {
        if (const auto known = table.constFind(host.toLower()); known != table.cend())
            return given(known.value());
        return system(std::move(host));
    };
}

struct SourceArg {
    QUrl url;
    QString kind = QStringLiteral("media");
};

// `registered` receives the gateway address of each source.
QCoro::Task<void> startAndPrint(std::shared_ptr<MediaGateway> gateway, std::vector<SourceArg> sources,
                                std::optional<int64_t> blockKiB, std::optional<HostTable> hosts,
                                std::vector<QUrl> *registered, int *status)
{
    try {
        const auto started = gateway->start();
        co_await started;
    } catch (const std::exception &error) {
        *status = failEvent(QString::fromUtf8(error.what()));
        QCoreApplication::exit(*status);
        co_return;
    }
    const RuntimePolicy policy;
    int index = 0;
    for (const SourceArg &source : sources) {
        GatewaySourceOptions options = gatewaySourceOptions(QStringLiteral("src%1").arg(++index), source.url, policy);
        if (blockKiB)
            options.blockSize = *blockKiB * 1024;
        if (hosts) {
            options.transport = std::make_shared<NativeTransport>(gatewayUpstreamClient(), source.url, systemClock(),
                                                                  tableResolver(*hosts));
        }
        const QUrl url = registerGatewaySource(*gateway, std::move(options), source.url, source.kind);
        registered->push_back(url);
        OrderedJson line = OrderedJson::object();
        line["url"] = toStd(url.toString(QUrl::FullyEncoded));
        line["source"] = toStd(source.url.toString());
        line["kind"] = toStd(source.kind);
        printEvent(line);
    }
}

// The gateway's counters, and the open diagnostics of each source at `urls`.
OrderedJson countersOf(MediaGateway &gateway, const std::vector<QUrl> &urls)
{
    OrderedJson line = OrderedJson::object();
    line["stats"] = gateway.stats().toJson();
    OrderedJson open = OrderedJson::array();
    for (const QUrl &url : urls) {
        OrderedJson props = OrderedJson::object();
        for (const auto &[key, value] : gateway.sources().openDiagnostics(url).value_or(MetricProps()))
            props[toStd(key)] = jsonOf(value);
        open.push_back(props);
    }
    line["open"] = open;
    return line;
}

int gatewayCommand(const QStringList &args)
{
    std::vector<SourceArg> sources;
    std::optional<int64_t> blockKiB;
    std::optional<int64_t> cacheMiB;
    std::optional<HostTable> hosts;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--source") && hasValue) {
            SourceArg source;
            source.url = QUrl(args.at(++i), QUrl::StrictMode);
            const QString scheme = source.url.scheme();
            if (!source.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
                return failEvent(QStringLiteral("--source needs an http or https address"));
            sources.push_back(source);
        } else if (arg == QLatin1String("--kind") && hasValue && !sources.empty()) {
            const QString kind = args.at(++i);
            if (kind != QLatin1String("media") && !kind.endsWith(QLatin1String(".m3u8")))
                return failEvent(QStringLiteral("--kind is media or index.m3u8"));
            sources.back().kind = kind;
        } else if (arg == QLatin1String("--cache-mib") && hasValue) {
            bool ok = false;
            const int64_t value = args.at(++i).toLongLong(&ok);
            if (!ok || value < 1 || value > 4096)
                return failEvent(QStringLiteral("--cache-mib is a whole number from 1 to 4096"));
            cacheMiB = value;
        } else if (arg == QLatin1String("--hosts") && hasValue) {
            hosts = readHosts(args.at(++i));
            if (!hosts)
                return failEvent(QStringLiteral("--hosts names a file that cannot be read"));
        } else if (arg == QLatin1String("--block-kib") && hasValue) {
            bool ok = false;
            const int64_t value = args.at(++i).toLongLong(&ok);
            if (!ok || value < 1 || value > 65536)
                return failEvent(QStringLiteral("--block-kib is a whole number from 1 to 65536"));
            blockKiB = value;
        } else {
            return failEvent(QStringLiteral(
                "usage: vxdev gateway --source URL [--kind media|index.m3u8] [--block-kib N] [--cache-mib N] "
                "[--hosts FILE] [--source URL ...]"));
        }
    }
    if (sources.empty())
        return failEvent(QStringLiteral("at least one --source is needed"));

    const auto gateway = MediaGateway::create([](const QString &name, const MetricProps &props) {
        OrderedJson line = OrderedJson::object();
        line["event"] = toStd(name);
        for (const auto &[key, value] : props)
            line[toStd(key)] = jsonOf(value);
        printEvent(line);
    });
    if (cacheMiB) {
        gateway->cache().setLimit(*cacheMiB * 1024 * 1024);
        gateway->memory().setLimit(*cacheMiB * 1024 * 1024 + gateway->memory().room());
    }
    int status = 0;
    std::vector<QUrl> urls;
    startAndPrint(gateway, sources, blockKiB, hosts, &urls, &status);

    // Counters as a line: now and then, and after a change, so a reader sees each served request.
    QTimer ticker;
    std::string last;
    QObject::connect(&ticker, &QTimer::timeout, [gateway, &last, &urls] {
        OrderedJson line = countersOf(*gateway, urls);
        line["heldBytes"] = gateway->memory().heldBytes();
        const std::string text = line.dump();
        if (text == last)
            return;
        last = text;
        printEvent(line);
    });
    ticker.start(kStatsIntervalMs);
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    const int exitCode = QCoreApplication::exec();
    printEvent(countersOf(*gateway, urls));
    return status != 0 ? status : exitCode;
}

const Register gateway("gateway", gatewayCommand);

} // namespace

} // namespace vx::dev
