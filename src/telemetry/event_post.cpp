/*
 * Races one HTTP exchange against a sleep on the clock and returns the result of whichever
 * finishes first. Both sides start without being awaited and share one Completer, so the first to
 * complete it settles the outcome and the later one changes nothing. A failed exchange and a
 * passed deadline give the same empty outcome.
 */
#include "src/telemetry/event_post.h"

#include "base/completer.h"
#include "base/http_send.h"

namespace vx {

namespace {

using Outcome = std::optional<EventPostAnswer>;

QCoro::Task<void> exchangeInto(std::shared_ptr<HttpClient> client, HttpRequest request, int64_t maxBodyBytes,
                               Completer<Outcome> done)
{
    try {
        HttpReply reply = co_await client->send(std::move(request));
        EventPostAnswer answer;
        answer.status = reply.status;
        answer.headers = reply.headers;
        // A cap of 0 or less leaves the body unread; status and headers are still returned.
        if (maxBodyBytes > 0 && reply.body) {
            try {
                answer.body = co_await readBody(*reply.body, maxBodyBytes, reply.status, reply.headers);
            } catch (const HttpBodyTooLarge &) {
                // An over-long body still counts as an answer: status and headers stay, and body
                // stays empty because its assignment never happened.
                answer.bodyTooLong = true;
            }
        }
        // Dropping the body stream ends whatever is left of the transfer unread.
        reply.body.reset();
        done.complete(Outcome(std::move(answer)));
    } catch (...) {
        done.complete(Outcome());
    }
}

QCoro::Task<void> expireInto(Clock &clock, int64_t ms, Completer<Outcome> done, std::shared_ptr<AbortSignal> abort)
{
    // The sleep runs its full length even after an early answer; its late completion then loses
    // and nothing is aborted.
    co_await clock.sleep(ms);
    // Decide first, then abort: the abort's own failure must not win the race.
    if (done.complete(Outcome()))
        abort->abort();
}

} // namespace

QCoro::Task<std::optional<EventPostAnswer>> postEvent(std::shared_ptr<HttpClient> client, HttpRequest request,
                                                      Clock &clock, int64_t deadlineMs, int64_t maxBodyBytes)
{
    auto abort = std::make_shared<AbortSignal>();
    request.abort = abort;
    Completer<Outcome> done;
    expireInto(clock, deadlineMs, done, abort);
    exchangeInto(std::move(client), std::move(request), maxBodyBytes, done);
    co_return co_await done.future();
}

std::optional<QString> eventToken(const std::function<std::optional<QString>()> &tokenGetter)
{
    if (!tokenGetter)
        return std::nullopt;
    try {
        std::optional<QString> token = tokenGetter();
        if (token && token->isEmpty())
            return std::nullopt;
        return token;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace vx
