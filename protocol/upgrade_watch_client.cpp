/*
 * Sends a request through the inner client and looks inside a 426 reply before the caller does.
 * send hands over to the coroutine watch, which collects the body chunk by chunk and gives a
 * complete one to reportUpgrade. Because a stream can be read just once, watch then puts a new
 * stream in reply.body that starts again at the first byte: a buffered one for a complete body, a
 * ResumedBodyStream otherwise.
 */
#include "protocol/upgrade_watch_client.h"

#include "base/json.h"

#include <nlohmann/json.hpp>

namespace vx {
namespace {

// Bytes already taken from a stream, then the rest of it (or the failure that stopped it).
class ResumedBodyStream final : public HttpBodyStream {
public:
    ResumedBodyStream(QByteArray prefix, std::unique_ptr<HttpBodyStream> rest, std::exception_ptr failure)
        : _prefix(std::move(prefix)), _rest(std::move(rest)), _failure(std::move(failure))
    {}

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // The exchange leaves _prefix empty, so the following call moves on to the failure or the
        // rest.
        if (!_prefix.isEmpty())
            co_return std::exchange(_prefix, QByteArray());
        // Raised once, after the bytes that came before it. watch passes no rest along with a
        // failure, so a further call reports the end of the stream.
        if (_failure)
            std::rethrow_exception(std::exchange(_failure, nullptr));
        if (!_rest)
            co_return std::nullopt;
        co_return co_await _rest->next();
    }

private:
    QByteArray _prefix;
    std::unique_ptr<HttpBodyStream> _rest;
    std::exception_ptr _failure;
};

void reportUpgrade(const QByteArray &body, const UpgradeWatchClient::UpgradeHook &hook)
{
    const std::optional<Json> document = tryParseJson(body);
    if (!document || !document->is_object()
        || jsonString(*document, "error") != QString::fromLatin1(kUpgradeRequiredError))
        return;
    const auto member = document->find("minVersion");
    // A "minVersion" of another type, null included, drops the whole report, while an absent one
    // still calls the hook with nullopt.
    if (member != document->end() && !member->is_string())
        return;
    std::optional<QString> minVersion;
    if (member != document->end())
        minVersion = fromStd(member->get_ref<const std::string &>());
    if (hook)
        hook(minVersion);
}

QCoro::Task<HttpReply> watch(std::shared_ptr<HttpClient> inner, HttpRequest request,
                             UpgradeWatchClient::UpgradeHook hook)
{
    HttpReply reply = co_await inner->send(std::move(request));
    if (reply.status != kUpgradeRequiredStatus || !reply.body)
        co_return reply;

    QByteArray body;
    bool complete = false;
    std::exception_ptr failure;
    try {
        // The size is tested before the next read, so a body of exactly 16384 bytes gets one more
        // read that can find its end. The last chunk may carry the buffer past the limit.
        while (body.size() <= kUpgradeBodyLimit) {
            std::optional<QByteArray> chunk = co_await reply.body->next();
            if (!chunk) {
                complete = true;
                break;
            }
            body += *chunk;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!complete) {
        // Too large to be the upgrade document, or cut short: hand on what came and the rest.
        reply.body
            = std::make_unique<ResumedBodyStream>(std::move(body), failure ? nullptr : std::move(reply.body), failure);
        co_return reply;
    }
    try {
        reportUpgrade(body, hook);
    } catch (...) {
        // A failing hook must not cost the caller its reply.
    }
    // Taken before the next line moves the bytes out of body.
    reply.contentLength = body.size();
    reply.body = std::make_unique<BufferedBodyStream>(std::move(body));
    co_return reply;
}

} // namespace

UpgradeWatchClient::UpgradeWatchClient(std::shared_ptr<HttpClient> inner, UpgradeHook onUpgradeRequired)
    : HttpClientLayer(std::move(inner)), _onUpgradeRequired(std::move(onUpgradeRequired))
{}

QCoro::Task<HttpReply> UpgradeWatchClient::send(HttpRequest request)
{
    // watch takes its arguments by value, so the running coroutine holds its own client pointer
    // and hook and does not depend on this object.
    return watch(_inner, std::move(request), _onUpgradeRequired);
}

} // namespace vx
