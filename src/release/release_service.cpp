/*
 * Keeps the client's remote configuration: restores the last one from the preferences store,
 * fetches newer documents over HTTP and answers questions from what it holds. The constructor
 * restores each piece through _cached, which can use texts that parseCache has already parsed on a
 * worker. A refresh joins the one in flight or starts _run, which leads through _refreshOnce to
 * the root document and then, one after another, to the slices in _fetchSlices. Accepted bodies go
 * to the _apply methods, which update the members and _docs and write the caches. The service may
 * be destroyed while a fetch is awaited, so a QPointer is tested after each await before members
 * are touched.
 */
#include "src/release/release_service.h"

#include "src/release/release_json.h"

#include "base/http_send.h"
#include "base/spawn.h"
#include "base/worker.h"
#include "src/store/preferences_store.h"
#include "src/webconfig/json_rules.h"
#include "src/webconfig/web_config.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vx {

using namespace release_json;


struct ParsedReleaseCache {
    // The outcome of parsing one stored text: either `value` is set, or it is null and `error`
    // holds the parser's message, which _cached throws again.
    struct Entry {
        QString text; // what was parsed: a value changed since is parsed again
        std::shared_ptr<const OrderedJson> value;
        std::string error;
    };
    // Keyed by preference name, the same key under which the text is stored.
    std::map<QString, Entry> entries;
};

namespace {

// A JSON body may still be an array or a number, so callers that need an object test for one
// themselves.
struct Fetched {
    bool ok = false; // status 200 and a JSON body
    OrderedJson body;
    QString failure; // why not, in a few words, when not ok
};

// Any failure (status, time-out, transport, body size, decoding) gives ok = false.
QCoro::Task<Fetched> fetchSlice(std::shared_ptr<HttpClient> http, QUrl configUrl, HttpHeaders headers, QString schema,
                                int64_t timeoutMs)
{
    HttpRequest request;
    request.method = "GET";
    request.url = webConfigUri(configUrl, schema);
    request.headers = std::move(headers);
    request.redirects = RedirectRule::SameOrigin;
    SendOptions options;
    // At least 1 ms, so a configured time-out of 0 or below still gives a positive deadline.
    options.deadline = std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 1));
    options.maxBodyBytes = kConfigMaxBodyBytes;
    Fetched fetched;
    try {
        const HttpResponse response = co_await sendRequest(std::move(http), std::move(request), options);
        if (response.status == 200) {
            // Up to 2 MiB of JSON: parsed on a worker, not on the UI thread.
            const QByteArray body = response.body;
            // The byte array is captured by value; Qt shares its data, so the worker holds its own
            // reference without copying the bytes.
            QFuture<OrderedJson> parsing = QtConcurrent::run([body] { return parseOrderedJson(body); });
            QCoro::Task<OrderedJson> parsed = awaitWorker(std::move(parsing));
            fetched.body = co_await std::move(parsed);
            // Set after the parse, so a body that does not decode leaves ok false.
            fetched.ok = true;
        } else {
            fetched.failure = QStringLiteral("status %1").arg(response.status);
        }
    } catch (const HttpBodyTooLarge &error) {
        fetched.failure = QStringLiteral("reply body larger than %1 bytes; reading stopped there").arg(error.limit);
    } catch (const HttpDeadlineExceeded &error) {
        fetched.failure = QStringLiteral("no whole reply within %1 ms").arg(error.deadline.count());
    } catch (const HttpTransportError &error) {
        fetched.failure = QStringLiteral("transport: %1").arg(error.message);
    } catch (const JsonParseError &error) {
        fetched.failure = QStringLiteral("reply is not JSON: %1").arg(QString::fromUtf8(error.what()));
    } catch (const std::exception &error) {
        // Handlers are tried in order, so the specific ones stand above this general one.
        // Something thrown that is not a std::exception passes through and is caught in _run.
        fetched.failure = QString::fromUtf8(error.what());
    }
    co_return fetched;
}

// Reduces the configuration address to scheme, host and port, the form in which ReleaseContext
// wants the service origin. User information is dropped too, so it cannot make the origin differ
// from a download address.
ReleaseContext releaseContext(const ReleaseServiceInputs &inputs)
{
    const QUrl origin
        = inputs.configUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    return ReleaseContext{inputs.platform, inputs.zipInstall,
                          origin.toString(QUrl::FullyEncoded | QUrl::StripTrailingSlash)};
}

} // namespace


// Replaces the whole path of the base address: a base ending in "/v2" does not keep that part.
// User information, unlike in releaseContext, is kept.
QUrl ReleaseService::configAddress(const QUrl &serviceBase)
{
    QUrl url = serviceBase.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    url.setPath(QString::fromLatin1(kClientConfigPath));
    return url;
}

// Starts from the defaults and then restores the caches; no request is sent here. _src is read
// from _inputs, not from the moved parameter, which relies on _inputs being declared before it in
// the class, since members are initialised in declaration order.
ReleaseService::ReleaseService(ReleaseServiceInputs inputs, std::shared_ptr<PreferencesStore> preferences,
                               std::shared_ptr<HttpClient> http, Clock &clock, QObject *parent)
    : ChangeNotifier(parent)
    , _inputs(std::move(inputs))
    , _src(_inputs.configUrl.toString(QUrl::FullyEncoded))
    , _prefs(std::move(preferences))
    , _http(std::move(http))
    , _clock(clock)
    , _docs(std::make_unique<Documents>())
    , _siteAdapt(SiteAdaptPolicy::defaults())
    , _adRules(AdRules::defaults())
    , _captionPresets(builtInCaptionPresets())
{
    // Derived from the defaults first, so the host list matches the policy even when _restore
    // finds no usable sites record.
    _blockedHosts = applyDeliveredAdLists(_siteAdapt.adHosts.add, _siteAdapt.adHosts.remove);
    _restore();
}

// Defined here, where Documents is a complete type, because the unique_ptr to it needs that to
// delete it.
ReleaseService::~ReleaseService() = default;

// Reads the stored texts on the calling thread and parses them on a worker. The result can be
// handed to the constructor as parsedCache, which spares it the parsing.
QCoro::Task<std::shared_ptr<const ParsedReleaseCache>> ReleaseService::parseCache(std::shared_ptr<PreferencesStore> preferences)
{
    // The texts are shared copies: the worker reads them while the UI thread goes on.
    std::vector<std::pair<QString, QString>> texts;
    // A record missing from this list still restores correctly, because _cached then parses it
    // itself, on the constructing thread.
    for (const char *name : {releasekeys::kRelease, releasekeys::kWeb, releasekeys::kSites, releasekeys::kAdRules,
                             releasekeys::kSwitches, releasekeys::kCaptionCapture, releasekeys::kMetadataTracks,
                             releasekeys::kMse}) {
        if (std::optional<QString> text = preferences->getString(key(name)))
            texts.emplace_back(key(name), std::move(*text));
    }
    QFuture<std::shared_ptr<const ParsedReleaseCache>> parsing = QtConcurrent::run([texts] {
        auto cache = std::make_shared<ParsedReleaseCache>();
        for (const auto &[name, text] : texts) {
            ParsedReleaseCache::Entry entry;
            entry.text = text;
            try {
                // A parse failure is noted in its entry instead of leaving the loop, so one
                // damaged record does not cost the others.
                entry.value = std::make_shared<const OrderedJson>(parseOrderedJson(text.toUtf8()));
            } catch (const JsonParseError &e) {
                entry.error = e.what();
            }
            cache->entries.emplace(name, std::move(entry));
        }
        return std::shared_ptr<const ParsedReleaseCache>(std::move(cache));
    });
    QCoro::Task<std::shared_ptr<const ParsedReleaseCache>> parsed = awaitWorker(std::move(parsing));
    co_return co_await std::move(parsed);
}

// ---- start ----------------------------------------------------------------------------------

std::optional<OrderedJson> ReleaseService::_cached(const char *name) const
{
    // The store is read again even when a parsed copy exists, since the value may have been
    // rewritten or removed after parseCache ran.
    const std::optional<QString> stored = _prefs->getString(key(name));
    if (!stored)
        return std::nullopt;
    OrderedJson object;
    const ParsedReleaseCache::Entry *ahead = nullptr;
    if (const ParsedReleaseCache *parsed = _inputs.parsedCache.get()) {
        const auto found = parsed->entries.find(key(name));
        if (found != parsed->entries.end())
            ahead = &found->second;
    }
    if (ahead && ahead->text == *stored) {
        // Throws the worker's failure again, so a caller sees the same kind of error as from
        // parsing on the spot. The position was not kept, hence 0.
        if (!ahead->value)
            throw JsonParseError(ahead->error, 0);
        object = *ahead->value;
    } else {
        object = parseOrderedJson(stored->toUtf8());
    }
    const OrderedJson *src = member(object, "src");
    // A record for another configuration address counts as absent. It is not removed here; the
    // next write under the same name replaces it.
    if (!object.is_object() || !src || textOf(*src) != _src)
        return std::nullopt;
    return object;
}

void ReleaseService::_restore()
{
    // Each piece on its own: one unreadable value leaves that piece at its default only.
    const auto guarded = [](auto step) {
        // Each step runs inside its own try block, so an early return or an exception ends that
        // step and the next one still runs.
        try {
            step();
        } catch (const std::exception &) {}
    };
    guarded([&] {
        const std::optional<OrderedJson> web = _cached(releasekeys::kWeb);
        if (!web)
            return;
        // The late values are filled in before the envelope is built, because _withLateFields
        // below reads them from _docs.
        _docs->late.webBuiltins = optionalMember(*web, "webBuiltins");
        _docs->late.identityFallbackMs = optionalMember(*web, "identityFallbackMs");
        _docs->late.prepStallMs = optionalMember(*web, "prepStallMs");
        _docs->late.demoSlowMs = optionalMember(*web, "demoSlowMs");
        _docs->late.lateGateway = optionalMember(*web, "lateGateway");
        _docs->late.lateSource = optionalMember(*web, "lateSource");
        _webSpeed = WebSpeedPolicy::parse(memberOrNull(*web, "speed"));
        _docs->envelope = _withLateFields(webConfigEnvelope(*web));
    });
    guarded([&] {
        const std::optional<OrderedJson> sites = _cached(releasekeys::kSites);
        if (!sites || textOf(memberOrNull(*sites, "schema")) != QLatin1String(slice::kSites))
            return;
        // Goes through _useSiteAdapt, which also rebuilds the blocked hosts, and not through
        // _applySites, which would write the record back.
        if (std::optional<SiteAdaptPolicy> policy = SiteAdaptPolicy::parse(memberOrNull(*sites, "appSites")))
            _useSiteAdapt(std::move(*policy));
    });
    guarded([&] {
        // A value stored under this key is not read, just dropped at start.
        if (_prefs->containsKey(key(releasekeys::kProtected)))
            _prefs->remove(key(releasekeys::kProtected));
    });
    guarded([&] {
        const std::optional<OrderedJson> rules = _cached(releasekeys::kAdRules);
        if (!rules)
            return;
        // Rules that no longer parse leave the defaults set by the constructor.
        if (std::optional<AdRules> parsed = AdRules::parse(memberOrNull(*rules, "appAdRules")))
            _adRules = std::move(*parsed);
    });
    guarded([&] { restoreHomeSites(_homeSites, *_prefs, _src); });
    guarded([&] {
        const std::optional<OrderedJson> switches = _cached(releasekeys::kSwitches);
        if (!switches)
            return;
        for (auto it = switches->begin(); it != switches->end(); ++it) {
            // "src" is the record's address tag, not a switch. Copied into rawSwitches, it would
            // reach the switch parser and be written back as if it were one.
            if (it.key() != "src")
                _docs->rawSwitches[it.key()] = it.value();
        }
        _switches = SiteSwitches::parse(_docs->rawSwitches);
    });
    guarded([&] {
        // A record holding null gives a present optional with a JSON null inside, which differs
        // from the empty optional of a service that found no record.
        if (const std::optional<OrderedJson> capture = _cached(releasekeys::kCaptionCapture))
            _docs->captionCapture = memberOrNull(*capture, "captionCapture");
    });
    guarded([&] {
        const std::optional<OrderedJson> tracks = _cached(releasekeys::kMetadataTracks);
        if (!tracks)
            return;
        // Stored sites pass the same check as fetched ones, so a record that no longer satisfies
        // it leaves the empty list.
        if (std::optional<OrderedJson> sites = metadataTrackSitesOf(memberOrNull(*tracks, "sites")))
            _docs->metadataTrackSites = std::move(*sites);
    });
    guarded([&] {
        const std::optional<OrderedJson> mse = _cached(releasekeys::kMse);
        if (!mse)
            return;
        // Besides serving callers, the restored capture supplies the worker sites to _applyMse
        // when the worker slice cannot be fetched.
        _docs->mseCapture = memberOrNull(*mse, "mseCapture");
        _docs->mseBufferRaw = optionalMember(*mse, "mseBuffer");
        _mseBuffer = MseBufferPolicy::parse(memberOrNull(*mse, "mseBuffer"));
    });
    guarded([&] {
        const std::optional<OrderedJson> cached = _cached(releasekeys::kRelease);
        if (!cached)
            return;
        // Only "app" is cached: the lane count and watch prefetch wait for a fetch.
        if (std::optional<AppRelease> release = AppRelease::parse(*cached, releaseContext(_inputs)))
            _release = std::move(*release);
    });
}

// ---- refresh --------------------------------------------------------------------------------

QCoro::Task<bool> ReleaseService::refresh(std::optional<std::chrono::milliseconds> minInterval)
{
    // A caller arriving during a refresh shares its result, and its own minInterval is not looked
    // at.
    if (_inFlight) {
        CompleterFuture<bool> pending = _inFlight->future();
        co_return co_await pending;
    }
    Completer<bool> done;
    // Set before _run is spawned: _run resets _inFlight when it ends, which can happen before
    // spawn returns if no fetch is needed. Set afterwards, it would stay behind, and later calls
    // would join a refresh that had already finished.
    _inFlight = done;
    CompleterFuture<bool> result = done.future();
    spawn(_run(minInterval, done));
    co_return co_await result;
}

// Takes `done` by value, so the waiting callers get their answer even if the service is destroyed
// during the refresh.
QCoro::Task<void> ReleaseService::_run(std::optional<std::chrono::milliseconds> minInterval, Completer<bool> done)
{
    QPointer<ReleaseService> self(this);
    bool ok = false;
    try {
        ok = co_await _refreshOnce(minInterval);
    } catch (...) {
        // An unexpected failure is a failed refresh for the callers, and a report for us.
        reportSpawnError(std::current_exception());
        ok = false;
    }
    // Cleared before `done` is completed, so a caller resumed by the result can start a new
    // refresh instead of joining this one.
    if (self)
        self->_inFlight.reset();
    done.complete(ok);
}

// Answers true when the root document was applied or the last success is recent enough, and false
// on a failure or during the pause after one. The outcome of the slices does not change the
// answer.
QCoro::Task<bool> ReleaseService::_refreshOnce(std::optional<std::chrono::milliseconds> minInterval)
{
    QPointer<ReleaseService> self(this);
    // Taken from the envelope held now, restored or fetched, so intervals delivered by this
    // refresh first count in the next one.
    const RuntimePolicy policy = runtimePolicy();
    const int64_t intervalMs
        = minInterval ? int64_t(minInterval->count()) : int64_t(policy.number(policy::refresh::appIntervalMs));
    const int64_t backoffMs = int64_t(policy.number(policy::refresh::failureBackoffMs));
    const int64_t timeoutMs = int64_t(policy.number(policy::refresh::appTimeoutMs));

    // Monotonic time, so a change of the wall clock neither stretches nor cuts the waits.
    const int64_t now = _clock.monotonicMs();
    // The failure pause comes first and holds whatever minInterval says. With a pause of 60000 ms
    // and a failure at 100000, a call at 130000 finds 30000 elapsed and answers false without a
    // request.
    if (_lastFailureMs && now - *_lastFailureMs < backoffMs)
        co_return false;
    // A minInterval of 0 always goes on to fetch, as the elapsed time is never below 0.
    if (_lastSuccessMs && now - *_lastSuccessMs < intervalMs)
        co_return true;

    Fetched root
        = co_await fetchSlice(_http, _inputs.configUrl, _inputs.headers, QString::fromLatin1(slice::kRoot), timeoutMs);
    if (!self)
        co_return false;
    std::optional<AppRelease> release;
    if (root.ok && root.body.is_object())
        release = AppRelease::parse(root.body, releaseContext(_inputs));
    // Covers a failed fetch, a body that is not an object and one that AppRelease::parse refuses.
    // The held configuration and the caches stay untouched, and listeners are not notified.
    if (!release) {
        _lastFailure = root.ok ? QStringLiteral("reply is not a release document") : root.failure;
        _succeeded = false;
        // Read from the clock again, so the pause runs from the end of the failed fetch, not from
        // its start.
        _lastFailureMs = _clock.monotonicMs();
        co_return false;
    }

    _applyRoot(root.body, std::move(*release));
    _lastFailure.clear();
    _succeeded = true;
    _lastFailureMs.reset();
    // Recorded before the slices are fetched: a slice that fails is not retried until the interval
    // has passed and the root is fetched again.
    _lastSuccessMs = _clock.monotonicMs();
    // A missing or null "app" removes the record, so a release that was withdrawn does not return
    // at the next start.
    if (const OrderedJson *app = member(root.body, "app"); app && !app->is_null())
        _writeCache(releasekeys::kRelease, OrderedJson{{"app", *app}});
    else
        _prefs->remove(key(releasekeys::kRelease));
    // Listeners learn of the root document without waiting for the slices. One of them may destroy
    // the service, hence the test that follows.
    notifyChanged();
    if (!self)
        co_return true;

    co_await _fetchSlices(timeoutMs);
    if (!self)
        co_return true;
    // One notification covers the changes from the slices together.
    notifyChanged();
    co_return true;
}

// Fetches the slices strictly one after another, each with its own time-out, and callers of
// refresh wait until the last is done. With 8000 ms each, ten unanswered requests would take about
// 80 seconds.
QCoro::Task<void> ReleaseService::_fetchSlices(int64_t timeoutMs)
{
    QPointer<ReleaseService> self(this);
    // Each slice stands alone: a failure skips it, and the next one is fetched.
    const auto fetchNamed = [this](const char *schema, int64_t timeout) {
        // fetchSlice takes its arguments by value, so a request under way does not read the
        // service's members.
        return fetchSlice(_http, _inputs.configUrl, _inputs.headers, QString::fromLatin1(schema), timeout);
    };

    Fetched sites = co_await fetchNamed(slice::kSites, timeoutMs);
    if (!self)
        co_return;
    if (sites.ok && sites.body.is_object())
        _applySites(sites.body);

    Fetched mse = co_await fetchNamed(slice::kMse, timeoutMs);
    if (!self)
        co_return;
    if (mse.ok && mse.body.is_object()) {
        // Requested just when the mse slice has arrived, since the worker sites have no use except
        // to be merged into it.
        Fetched workers = co_await fetchNamed(slice::kMseWorkers, timeoutMs);
        if (!self)
            co_return;
        _applyMse(mse.body, workers.ok ? std::optional<OrderedJson>(workers.body) : std::nullopt);
    }

    Fetched capture = co_await fetchNamed(slice::kCaptionCapture, timeoutMs);
    if (!self)
        co_return;
    if (capture.ok && capture.body.is_object())
        _applyCaptionCapture(capture.body);

    Fetched tracks = co_await fetchNamed(slice::kMetadataTracks, timeoutMs);
    if (!self)
        co_return;
    if (tracks.ok && tracks.body.is_object())
        _applyMetadataTracks(tracks.body);

    Fetched coverage = co_await fetchNamed(slice::kTrackSwitches, timeoutMs);
    if (!self)
        co_return;
    // This slice and the source chain slice below share rawSwitches but name different members, so
    // neither erases the other's.
    if (coverage.ok && coverage.body.is_object())
        _applySwitchMembers(coverage.body, {"trackCoverage", "drmGuard"});

    Fetched chain = co_await fetchNamed(slice::kSourceChain, timeoutMs);
    if (!self)
        co_return;
    if (chain.ok && chain.body.is_object())
        _applySwitchMembers(chain.body, {"sourceChain"});

    Fetched late = co_await fetchNamed(slice::kLate, timeoutMs);
    if (!self)
        co_return;
    // No test for an object here: _applyLate takes any JSON body and treats one that is not an
    // object as having no values.
    if (late.ok)
        _applyLate(late.body);

    Fetched demo = co_await fetchNamed(slice::kDemo, timeoutMs);
    if (!self)
        co_return;
    if (demo.ok)
        _applyDemo(demo.body);

    Fetched speed = co_await fetchNamed(slice::kSpeed, timeoutMs);
    if (!self)
        co_return;
    if (speed.ok) {
        // The speed policy has no record of its own, so the shared web record is written again to
        // keep it for the next start.
        _webSpeed = WebSpeedPolicy::parse(speed.body);
        _writeWebConfig();
    }
}

// ---- questions ------------------------------------------------------------------------------

const OrderedJson &ReleaseService::policyEnvelope() const
{
    // Refers to the live envelope, which a refresh replaces in place. Copy what must stay the same
    // across an await, and do not keep pointers to its members.
    return _docs->envelope;
}

const OrderedJson &ReleaseService::rawSwitches() const
{
    // The switches as delivered, merged from several documents; _switches is the parsed form of
    // the same object.
    return _docs->rawSwitches;
}

const std::optional<OrderedJson> &ReleaseService::mseCapture() const
{
    return _docs->mseCapture;
}

const std::optional<OrderedJson> &ReleaseService::captionCapture() const
{
    return _docs->captionCapture;
}

const OrderedJson &ReleaseService::metadataTrackSites() const
{
    return _docs->metadataTrackSites;
}

const std::optional<OrderedJson> &ReleaseService::demoSlowMs() const
{
    // Has its own accessor because this value is not folded into the envelope.
    return _docs->late.demoSlowMs;
}

// Converts the whole envelope on each call. Code that reads several numbers should keep the
// result, as _refreshOnce does, which also makes the numbers come from one state.
RuntimePolicy ReleaseService::runtimePolicy() const
{
    return RuntimePolicy(Json(_docs->envelope));
}

UpdateNeed ReleaseService::need() const
{
    // Once upgradeRequired has been called, this outranks the version comparison, even when no
    // release is known.
    if (_upgrade)
        return UpdateNeed::required;
    return updateNeed(_inputs.appVersion, _release.platformRelease);
}

std::vector<Announcement> ReleaseService::due(int64_t nowMs) const
{
    return dueAnnouncements(_release, nowMs, _inputs.platform, seenAnnouncements(), _inputs.appVersion);
}

QSet<QString> ReleaseService::seenAnnouncements() const
{
    // Read from the store on each call, so an id added there counts at once. A missing list gives
    // an empty set.
    const QStringList ids = _prefs->getStringList(key(releasekeys::kSeenAnnouncements)).value_or(QStringList());
    return QSet<QString>(ids.begin(), ids.end());
}

// Not const, because reading may convert an older layout and write it back.
OptionalPromptState ReleaseService::promptState()
{
    const std::optional<QString> version = _prefs->getString(key(releasekeys::kPromptedLatest));
    const std::optional<int64_t> count = _prefs->getInt(key(releasekeys::kPromptCount));
    // A present count marks the current layout, and without a version there is nothing to convert;
    // in both cases the stored values are returned as they are, with a missing count read as 0.
    if (!version || version->isEmpty() || count) {
        OptionalPromptState state;
        if (version && !version->isEmpty())
            state.version = version;
        state.count = count.value_or(0);
        state.snoozeUntilMs = _prefs->getInt(key(releasekeys::kSnoozeUntil));
        return state;
    }
    // A version stored without its count (an older layout): counted as one prompt shown now.
    const OptionalPromptState migrated = afterOptionalPrompt(OptionalPromptState{}, *version, _clock.nowMs());
    // Stored at once, so the next call finds a count. Otherwise each call would convert again and
    // start the snooze from a later time.
    _storePromptState(migrated);
    return migrated;
}

bool ReleaseService::optionalPromptDueAt(int64_t nowMs)
{
    // Tested before promptState is called, so its conversion and write happen just when a prompt
    // is possible at all.
    if (need() != UpdateNeed::optional || !_release.platformRelease || _manualCheck)
        return false;
    return optionalPromptDue(promptState(), _release.platformRelease->latest, nowMs);
}

// Counts one prompt for the latest release, so it must be called once for each prompt shown; a
// second call would count as another prompt and move the snooze on.
void ReleaseService::markOptionalPrompted(int64_t nowMs)
{
    if (!_release.platformRelease)
        return;
    _storePromptState(afterOptionalPrompt(promptState(), _release.platformRelease->latest, nowMs));
}

void ReleaseService::_storePromptState(const OptionalPromptState &state)
{
    // An absent version is stored as empty text, which promptState reads back as none.
    _prefs->setString(key(releasekeys::kPromptedLatest), state.version.value_or(QString()));
    _prefs->setInt(key(releasekeys::kPromptCount), state.count);
    // An absent snooze removes the key; leaving it would bring an earlier snooze time back at the
    // next read.
    if (state.snoozeUntilMs)
        _prefs->setInt(key(releasekeys::kSnoozeUntil), *state.snoozeUntilMs);
    else
        _prefs->remove(key(releasekeys::kSnoozeUntil));
}

std::optional<UpdateFix> ReleaseService::fixFor(const QString &code, const std::optional<QString> &source,
                                                const std::optional<QString> &reason) const
{
    // When an update is required anyway, no fix is offered for a single failure.
    if (need() == UpdateNeed::required)
        return std::nullopt;
    const std::optional<QString> latest
        = _release.platformRelease ? std::optional<QString>(_release.platformRelease->latest) : std::nullopt;
    return failureUpdateFix(_release.updateFixes, code, _inputs.appVersion, latest, reason, source);
}

// Makes need() answer required from now on. The flag and the minimum version are kept in memory
// and not written to the store; a later call replaces the minimum, even with none.
void ReleaseService::upgradeRequired(const std::optional<QString> &minimumVersion)
{
    _upgrade = true;
    _minimumVersion = minimumVersion;
    notifyChanged();
}

std::optional<AdaptivePrefetch> ReleaseService::watchPrefetch() const
{
    // A failed refresh clears _succeeded and so withholds the prefetch of the last good release
    // until a refresh succeeds again.
    if (!_succeeded || !_release.watchPrefetch)
        return std::nullopt;
    return _release.watchPrefetch->fresh();
}

} // namespace vx
