/*
 * Gathers what identifies this installation and its host, and turns it into a request header value
 * and a set of metric properties. DeviceIdentityLoader::load starts loadIdentity once, which reads
 * or makes an installation id, asks the host for its identity, and sums up both in a
 * ClientDeviceIdentity. scopedDeviceIdentity stands between the host's answer and the result, so
 * only a checked and hashed value gets through. A failed step leaves a code and does not keep the
 * host from being asked, so the result can hold both identities, one or none.
 */
#include "protocol/device_identity.h"

#include "base/json.h"
#include "base/with_timeout.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vx {
namespace {

// Gives 32 hex digits, within the 16 to 64 that isInstallationId accepts, so an id made here
// passes the check when it is read back.
constexpr int kInstallationIdBytes = 16;
// A longer load is reported as this value.
constexpr int64_t kElapsedMaxMs = 60000;

const QString kAvailable = QStringLiteral("available");
// This word and the next are also compared with the host's own "availability" member, so changing
// them changes what is understood from the host.
const QString kUnsupported = QStringLiteral("unsupported");
const QString kUnavailable = QStringLiteral("unavailable");

// hasMatch finds a match anywhere in the text, so each pattern must carry its own anchors. The
// patterns end in \z rather than $, since $ would also accept a trailing line feed.
bool matches(const char *pattern, const QString &text)
{
    return QRegularExpression(QString::fromLatin1(pattern)).match(text).hasMatch();
}

// A member of the answer as text: "" when absent, nothing when present with another type.
std::optional<QString> textMember(const QVariantMap &answer, const char *key)
{
    const auto it = answer.find(QString::fromLatin1(key));
    // An answer without "publisher" can thus still pass under the unpackaged scope, which wants it
    // empty, while a missing kind, scope, source or value is refused by the caller's checks.
    if (it == answer.end())
        return QString();
    if (it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

QByteArray secureRandomBytes(int count)
{
    // The buffer starts with undefined content; the loop sets each byte, 0 to 255, from the
    // operating system's generator.
    QByteArray bytes(count, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    return bytes;
}

// Shared by toJson and header, so an entry has the same members in the same order in both.
OrderedJson entryJson(const DeviceIdentityEntry &entry)
{
    return OrderedJson{{"kind", toStd(entry.kind)},
                       {"scope", toStd(entry.scope)},
                       {"source", toStd(entry.source)},
                       {"id", toStd(entry.id)}};
}

} // namespace

bool isInstallationId(const QString &id)
{
    return matches("^[a-f0-9]{16,64}\\z", id);
}

QByteArray DeviceIdentityEntry::toJson() const
{
    return toJsonBytes(entryJson(*this));
}

// Gives up at the first failed check, then hashes the value together with its kind, scope and
// publisher, so the same value under two publishers gives two different ids. The source is checked
// and reported but is not part of the hash.
std::optional<DeviceIdentityEntry> scopedDeviceIdentity(const std::optional<QVariantMap> &answer)
{
    if (!answer)
        return std::nullopt;
    const auto kind = textMember(*answer, "kind");
    const auto scope = textMember(*answer, "scope");
    const auto source = textMember(*answer, "source");
    const auto value = textMember(*answer, "value");
    const auto publisher = textMember(*answer, "publisher");
    if (!kind || !scope || !source || !value || value->isEmpty() || !publisher)
        return std::nullopt;
    // Lower-casing before both the check and the hash makes "AB0F" and "ab0f" give the same id.
    const QString lowered = value->toLower();
    if (*kind != QLatin1String("windows"))
        return std::nullopt;
    const bool knownSource
        = *source == QLatin1String("tpm") || *source == QLatin1String("uefi") || *source == QLatin1String("registry");
    // An even length means whole bytes: "ab0f" passes and "abc" does not.
    if (!knownSource || !matches("^[a-f0-9]{2,256}\\z", lowered) || lowered.size() % 2 != 0)
        return std::nullopt;
    const bool unpackaged = *scope == QLatin1String("windows-unpackaged") && publisher->isEmpty();
    const bool publisherScope = *scope == QLatin1String("windows-publisher") && matches("^[a-z0-9]{1,64}\\z", *publisher);
    if (!unpackaged && !publisherScope)
        return std::nullopt;
    // The hash covers these exact bytes, so a change to the order, the leading 1 or the compact
    // form would change the ids. As JSON strings the parts keep their borders: "ab", "c" and "a",
    // "bc" hash differently.
    const OrderedJson digestInput
        = OrderedJson::array({1, toStd(*kind), toStd(*scope), toStd(*publisher), toStd(lowered)});
    const QByteArray digest = QCryptographicHash::hash(toJsonBytes(digestInput), QCryptographicHash::Sha256).toHex();
    return DeviceIdentityEntry{*kind, *scope, *source, QString::fromLatin1(digest)};
}

std::optional<QString> ClientDeviceIdentity::header() const
{
    OrderedJson identities = OrderedJson::array();
    if (primary)
        identities.push_back(entryJson(*primary));
    if (installationId) {
        identities.push_back(entryJson({QStringLiteral("installation"), QStringLiteral("app-installation"),
                                        QStringLiteral("preferences"), *installationId}));
    }
    if (identities.empty())
        return std::nullopt;
    const OrderedJson document{{"version", 1}, {"usage", true}, {"identities", std::move(identities)}};
    // Base64 output is plain ASCII, so fromLatin1 loses nothing.
    return QString::fromLatin1(
        toJsonBytes(document).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Reports one identity, the host's if there is one, and leaves the ids themselves out. Without a
// host identity the installation words are used even when no installation id was had; the
// availability tells these two cases apart.
MetricProps ClientDeviceIdentity::observation() const
{
    MetricProps props;
    if (primary) {
        props.append({QStringLiteral("kind"), primary->kind});
        props.append({QStringLiteral("scope"), primary->scope});
        props.append({QStringLiteral("source"), primary->source});
    } else {
        props.append({QStringLiteral("kind"), QStringLiteral("installation")});
        props.append({QStringLiteral("scope"), QStringLiteral("app-installation")});
        props.append({QStringLiteral("source"), QStringLiteral("preferences")});
    }
    props.append({QStringLiteral("availability"), availability});
    props.append({QStringLiteral("primaryAvailability"), primaryAvailability});
    if (failureCode)
        props.append({QStringLiteral("failureCode"), *failureCode});
    // The cast picks one QVariant constructor: where int64_t is `long`, passing it directly would
    // be ambiguous.
    props.append({QStringLiteral("elapsedMs"), QVariant(qint64(elapsedMs))});
    return props;
}

DeviceIdentityLoader::DeviceIdentityLoader(ReadInstallation read, WriteInstallation write, ResolveNative resolve,
                                           RandomBytes random, std::chrono::milliseconds stepTimeout)
    : _read(std::move(read))
    , _write(std::move(write))
    , _resolve(std::move(resolve))
    , _random(random ? std::move(random) : RandomBytes(secureRandomBytes))
    , _stepTimeout(stepTimeout)
{}

namespace {

struct LoadSteps {
    DeviceIdentityLoader::ReadInstallation read;
    DeviceIdentityLoader::WriteInstallation write;
    DeviceIdentityLoader::ResolveNative resolve;
    DeviceIdentityLoader::RandomBytes random;
    std::chrono::milliseconds timeout;
};

// Runs one step under the time-out; the step's own failures come through as they are.
template<typename T>
QCoro::Task<T> bounded(std::function<QCoro::Task<T>()> step, std::chrono::milliseconds timeout)
{
    // `step` is a by-value parameter, so the function object and its captures stay in this
    // coroutine's frame while the task is awaited.
    QCoro::Task<T> task = step();
    co_return co_await withTimeout(std::move(task), timeout);
}

// A free coroutine that owns copies of everything it uses: the loader may go away meanwhile.
QCoro::Task<void> loadIdentity(LoadSteps steps, Completer<ClientDeviceIdentity> done)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    ClientDeviceIdentity result;
    // Keeps the first code only: if the read times out and the host call then throws, the result
    // still says "timeout".
    const auto fail = [&result](const char *code) {
        if (!result.failureCode)
            result.failureCode = QString::fromLatin1(code);
    };

    // 1. The installation id.
    std::optional<QString> stored;
    // Stays false when the read fails, and then no new id is made: a good id may be stored
    // already, and a write would replace it.
    bool readOk = false;
    try {
        // Named tasks: g++ 12 mishandles temporaries built inside a co_await expression.
        auto reading = bounded<std::optional<QString>>(steps.read, steps.timeout);
        stored = co_await std::move(reading);
        readOk = true;
    } catch (const TimeoutError &) {
        fail("timeout");
    } catch (...) {
        fail("read_failed");
    }
    if (readOk) {
        // Stored text that is not a valid id is treated like none and is replaced.
        if (stored && isInstallationId(*stored)) {
            result.installationId = stored;
        } else {
            std::optional<QString> made;
            try {
                const QByteArray bytes = steps.random(kInstallationIdBytes);
                // Fewer bytes would make a shorter id with less randomness, so this counts as a
                // failure, just like a throw from the source.
                if (bytes.size() != kInstallationIdBytes)
                    throw std::runtime_error("short random read");
                made = QString::fromLatin1(bytes.toHex());
            } catch (...) {
                fail("random_failed");
            }
            if (made) {
                try {
                    const QString id = *made;
                    std::function<QCoro::Task<bool>()> write = [&steps, id] { return steps.write(id); };
                    auto writing = bounded<bool>(write, steps.timeout);
                    // The id is used only once it is reported as stored; an id that was not kept
                    // would be a different one at the next start.
                    if (co_await std::move(writing))
                        result.installationId = made;
                    else
                        fail("write_failed");
                } catch (const TimeoutError &) {
                    fail("timeout");
                } catch (...) {
                    fail("write_failed");
                }
            }
        }
    }

    // 2. The host's identity.
    try {
        auto resolving = bounded<std::optional<QVariantMap>>(steps.resolve, steps.timeout);
        const std::optional<QVariantMap> answer = co_await std::move(resolving);
        result.primary = scopedDeviceIdentity(answer);
        // A valid answer is "available" whatever this member says. Otherwise "unsupported" is
        // passed on and is no failure, "unavailable" gives "native_failed", no answer at all
        // counts as unavailable but sets no code, and anything else gives "invalid_result".
        const QString availability = answer ? answer->value(QStringLiteral("availability")).toString() : QString();
        if (result.primary)
            result.primaryAvailability = kAvailable;
        else if (availability == kUnsupported)
            result.primaryAvailability = kUnsupported;
        else
            result.primaryAvailability = kUnavailable;
        if (!result.primary && availability == kUnavailable)
            fail("native_failed");
        else if (answer && availability != kUnsupported && !result.primary)
            fail("invalid_result");
    } catch (const TimeoutError &) {
        result.primary.reset();
        result.primaryAvailability = kUnavailable;
        fail("timeout");
    } catch (...) {
        result.primary.reset();
        result.primaryAvailability = kUnavailable;
        fail("native_failed");
    }

    // 3. The result.
    result.elapsedMs = std::clamp<int64_t>(stopwatch.elapsed(), 0, kElapsedMaxMs);
    // One identity is enough, so the whole can be available while failureCode still names a step
    // that failed.
    if (result.primary || result.installationId)
        result.availability = kAvailable;
    else
        result.availability = result.failureCode ? kUnavailable : kUnsupported;
    done.complete(std::move(result));
}

} // namespace

// _result is set before loadIdentity begins, so a call made while the steps run finds the future
// and waits on it instead of starting a second load.
QCoro::Task<ClientDeviceIdentity> DeviceIdentityLoader::load()
{
    if (!_result) {
        Completer<ClientDeviceIdentity> done;
        _result = done.future();
        // The returned task is dropped: a QCoro task starts at once and runs on without its
        // handle, and `done` delivers the result.
        loadIdentity(LoadSteps{_read, _write, _resolve, _random, _stepTimeout}, done);
    }
    // A local copy, so that the wait does not depend on the loader's member.
    CompleterFuture<ClientDeviceIdentity> future = *_result;
    co_return co_await future;
}

} // namespace vx
