// The release service's handling of fetched documents: each slice applied to what the service
// answers, and the caches written for the next start.
#include "src/release/release_service.h"

#include "src/release/release_json.h"
#include "src/store/preferences_store.h"
#include "src/webconfig/json_rules.h"
#include "src/webconfig/web_config.h"

#include <nlohmann/json.hpp>

namespace vx {

using namespace release_json;

// ---- applying documents ---------------------------------------------------------------------

void ReleaseService::_applyRoot(const OrderedJson &document, AppRelease release)
{
    _release = std::move(release);
    // The root document carries none of the late slice's values, so those already held are folded
    // into the new envelope. Without this step a root refresh would drop them until the late slice
    // arrives again.
    _docs->envelope = _withLateFields(webConfigEnvelope(document));

    // Three outcomes: rules that parse replace the held ones and are cached in raw form, rules
    // that do not parse leave both memory and cache as they were, and a missing member returns to
    // the defaults and forgets the cache.
    if (const OrderedJson *rules = member(document, "appAdRules")) {
        if (std::optional<AdRules> parsed = AdRules::parse(*rules)) {
            _adRules = std::move(*parsed);
            _writeCache(releasekeys::kAdRules, OrderedJson{{"appAdRules", *rules}});
        }
    } else {
        _adRules = AdRules::defaults();
        _prefs->remove(key(releasekeys::kAdRules));
    }

    readHomeSites(_homeSites, *_prefs, _src, memberOrNull(document, "homeSites"));
    readClipShare(_clipShare, memberOrNull(document, "clipShare"));

    // The root document owns just these two switches; those that come from other slices stay in
    // rawSwitches.
    _applySwitchMembers(document, {"sites", "siteCaptionHide"});
    _writeWebConfig();
}

// A missing "appSites" withdraws the policy and its cache. One that is too large or does not parse
// is ignored instead, so the last good policy stays in use and in the cache.
void ReleaseService::_applySites(const OrderedJson &body)
{
    const OrderedJson *appSites = member(body, "appSites");
    if (!appSites) {
        _useSiteAdapt(SiteAdaptPolicy::defaults());
        _prefs->remove(key(releasekeys::kSites));
        return;
    }
    if (jsonByteSize(*appSites) > kSiteAdaptMaxBytes)
        return;
    std::optional<SiteAdaptPolicy> policy = SiteAdaptPolicy::parse(*appSites);
    if (!policy)
        return;
    _useSiteAdapt(std::move(*policy));
    OrderedJson record = OrderedJson::object();
    // _restore ignores a record whose schema differs from slice::kSites, so changing that constant
    // retires the records already stored.
    record["schema"] = slice::kSites;
    record["appSites"] = *appSites;
    _writeCache(releasekeys::kSites, std::move(record));
}

// The blocked hosts are derived from the policy's ad host lists, so the two are replaced together
// here; setting _siteAdapt alone would leave the old hosts in force.
void ReleaseService::_useSiteAdapt(SiteAdaptPolicy policy)
{
    _siteAdapt = std::move(policy);
    _blockedHosts = applyDeliveredAdLists(_siteAdapt.adHosts.add, _siteAdapt.adHosts.remove);
}

// Merges two slices: the capture settings from `body` and the worker sites from `workerBody`. With
// no worker body, the worker sites are taken from the capture already held, so a failed worker
// fetch does not lose them.
void ReleaseService::_applyMse(const OrderedJson &body, const std::optional<OrderedJson> &workerBody)
{
    _captionPresets = normalizeCaptionPresets(memberOrNull(body, "captionPresets")).value_or(builtInCaptionPresets());

    OrderedJson workerSites;
    if (workerBody)
        workerSites = mseWorkerSitesOf(memberOrNull(*workerBody, "mseCapture"));
    else
        workerSites = mseWorkerSitesOf(_docs->mseCapture.value_or(OrderedJson()));
    // The size is measured after the merge, since the worker sites count towards it. An object
    // over the limit leaves the old capture in place; a result that is not an object is stored
    // without measuring.
    const OrderedJson capture = withMseWorkerSites(memberOrNull(body, "mseCapture"), workerSites);
    if (!capture.is_object() || jsonByteSize(capture) <= kMseCaptureMaxBytes)
        _docs->mseCapture = capture;

    _docs->mseBufferRaw = optionalMember(body, "mseBuffer");
    _mseBuffer = MseBufferPolicy::parse(memberOrNull(body, "mseBuffer"));

    // Built from what is held, not from `body`, so a capture refused for its size leaves the
    // earlier one in the cache. The caption presets are not part of the record: a restart begins
    // with the built-in ones.
    OrderedJson record = OrderedJson::object();
    record["mseCapture"] = _docs->mseCapture.value_or(OrderedJson());
    if (_docs->mseBufferRaw && _docs->mseBufferRaw->is_object() && _docs->mseBufferRaw->size() <= kMseBufferMaxMembers)
        record["mseBuffer"] = *_docs->mseBufferRaw;
    _writeCache(releasekeys::kMse, std::move(record));
}

// A missing member clears the held value and is cached as null; a value that is not an object, or
// is too large, changes nothing.
void ReleaseService::_applyCaptionCapture(const OrderedJson &body)
{
    const OrderedJson *value = member(body, "captionCapture");
    if (value && (!value->is_object() || jsonByteSize(*value) > kCaptionCaptureMaxBytes))
        return;
    _docs->captionCapture = value ? std::optional<OrderedJson>(*value) : std::nullopt;
    _writeCache(releasekeys::kCaptionCapture,
                OrderedJson{{"captionCapture", _docs->captionCapture.value_or(OrderedJson())}});
}

void ReleaseService::_applyMetadataTracks(const OrderedJson &body)
{
    const OrderedJson *list = member(body, "webSites");
    // A missing "webSites" counts as an empty list and clears the sites, while a list that
    // metadataTrackSitesOf refuses keeps the held ones.
    std::optional<OrderedJson> sites = list ? metadataTrackSitesOf(*list) : OrderedJson::array();
    if (!sites)
        return;
    _docs->metadataTrackSites = std::move(*sites);
    _writeCache(releasekeys::kMetadataTracks, OrderedJson{{"sites", _docs->metadataTrackSites}});
}

// `names` lists the switches that the document owns: those present are copied, those absent are
// erased, and others are left alone. With the names trackCoverage and drmGuard, a body holding
// just trackCoverage sets that one, erases drmGuard and keeps sourceChain. The parsed switches are
// then rebuilt from the whole raw set.
void ReleaseService::_applySwitchMembers(const OrderedJson &body, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (const OrderedJson *value = member(body, name))
            _docs->rawSwitches[name] = *value;
        else
            _docs->rawSwitches.erase(name);
    }
    _switches = SiteSwitches::parse(_docs->rawSwitches);
    _writeSwitches();
}

// Starts from empty values, so whatever the body lacks is cleared, and a body that is not an
// object clears the whole group except demoSlowMs.
void ReleaseService::_applyLate(const OrderedJson &body)
{
    LateValues late;
    // This value belongs to the demo slice and is carried over, or each late slice would wipe it.
    late.demoSlowMs = _docs->late.demoSlowMs;
    if (body.is_object()) {
        const OrderedJson *generic = objectMember(body, "webGeneric");
        late.webBuiltins = generic ? optionalMember(*generic, "builtins") : std::nullopt;
        const OrderedJson *runtime = objectMember(body, "runtime");
        const OrderedJson *app = runtime ? objectMember(*runtime, "app") : nullptr;
        const OrderedJson *source = runtime ? objectMember(*runtime, "source") : nullptr;
        if (app) {
            late.identityFallbackMs = optionalMember(*app, "identityFallbackMs");
            late.prepStallMs = optionalMember(*app, "prepStallMs");
            // Members that are not numbers are skipped: a block size of 64 beside a pause given as
            // text yields an object with the block size alone. When "app" is present with neither
            // number, the result is an empty object, not none.
            OrderedJson gateway = OrderedJson::object();
            for (const char *name : {"gatewayBlockKiB", "refusalPauseMs"}) {
                if (const OrderedJson *value = member(*app, name); value && value->is_number())
                    gateway[name] = *value;
            }
            late.lateGateway = std::move(gateway);
        }
        if (source) {
            OrderedJson group = OrderedJson::object();
            for (const char *name : {"fragmentCursor", "fragmentJumpMs"}) {
                if (const OrderedJson *value = member(*source, name); value && value->is_number())
                    group[name] = *value;
            }
            late.lateSource = std::move(group);
        }
    }
    // Must be stored before the envelope is rebuilt, because _withLateFields reads the values from
    // _docs.
    _docs->late = std::move(late);
    _docs->envelope = _withLateFields(_docs->envelope);
    _writeWebConfig();
}

void ReleaseService::_applyDemo(const OrderedJson &body)
{
    const OrderedJson *runtime = objectMember(body, "runtime");
    const OrderedJson *app = runtime ? objectMember(*runtime, "app") : nullptr;
    const OrderedJson *value = app ? member(*app, "demoSlowMs") : nullptr;
    // Fractions and text clear the value: 1500 is kept, 1500.5 is not. It is not folded into the
    // envelope, so the web record is rewritten but the envelope stays as it is.
    _docs->late.demoSlowMs = value && value->is_number_integer() ? std::optional<OrderedJson>(*value) : std::nullopt;
    _writeWebConfig();
}

OrderedJson ReleaseService::_withLateFields(const OrderedJson &envelope) const
{
    return withLateRuntime(withWebBuiltins(envelope, _docs->late.webBuiltins), _docs->late.identityFallbackMs,
                           _docs->late.lateGateway, _docs->late.prepStallMs, _docs->late.lateSource);
}

// ---- caches ---------------------------------------------------------------------------------

void ReleaseService::_writeCache(const char *name, OrderedJson object)
{
    // The configuration address goes into each record so that _cached can refuse one written for
    // another address. A member named "src" in `object` would overwrite it.
    OrderedJson record = OrderedJson::object();
    record["src"] = toStd(_src);
    for (auto it = object.begin(); it != object.end(); ++it)
        record[it.key()] = std::move(it.value());
    _prefs->setString(key(name), QString::fromUtf8(toJsonBytes(record)));
}

// Rewrites the whole web record from the envelope, the late values and the speed policy. The root,
// late, demo and speed slices share this one record, so each of them ends with this call and none
// drops what another stored.
void ReleaseService::_writeWebConfig()
{
    OrderedJson record = _docs->envelope.is_object() ? _docs->envelope : OrderedJson::object();
    // An absent value adds no member, rather than a null one.
    const auto put = [&record](const char *name, const std::optional<OrderedJson> &value) {
        if (value)
            record[name] = *value;
    };
    put("webBuiltins", _docs->late.webBuiltins);
    put("identityFallbackMs", _docs->late.identityFallbackMs);
    put("prepStallMs", _docs->late.prepStallMs);
    put("demoSlowMs", _docs->late.demoSlowMs);
    record["speed"] = _webSpeed.toCache();
    put("lateGateway", _docs->late.lateGateway);
    put("lateSource", _docs->late.lateSource);
    _writeCache(releasekeys::kWeb, std::move(record));
}

void ReleaseService::_writeSwitches()
{
    // The raw switches are stored, so _restore can send them through the same parser as fetched
    // ones. They are passed as a copy, which matters because _writeCache moves the values out of
    // its argument.
    _writeCache(releasekeys::kSwitches, _docs->rawSwitches);
}

} // namespace vx
