/*
 * Turns a delivered list of known failures into typed fixes, picks one that suits a failure and
 * keeps it briefly for a screen to collect. Parsing is strict per entry, so matching can rely on
 * well-formed codes and versions. FailureFixes asks its lookup on a failure, holds at most one
 * pending fix and notifies; a screen then calls take and, once the notice is on display, shown,
 * which keeps that fix from being recorded again.
 */
#include "src/release/update_fix.h"

#include "base/clock.h"
#include "src/release/app_release.h"
#include "src/webconfig/json_rules.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace vx {

namespace {

const QRegularExpression &codePattern()
{
    static const QRegularExpression re = anchoredRegex("^[a-z][a-z0-9_]{0,63}$");
    return re;
}

// Absent or null: none (valid); a text passing `accept`: that text; anything else: invalid.
bool optionalText(const OrderedJson &object, const char *name, const std::function<bool(const QString &)> &accept,
                  std::optional<QString> &out)
{
    // Passing the test is what sets out; on the other paths it keeps the caller's value, which
    // parse starts as none.
    const OrderedJson *value = member(object, name);
    if (!value || value->is_null())
        return true;
    const std::optional<QString> text = textOf(*value);
    if (!text || !accept(*text))
        return false;
    out = text;
    return true;
}

} // namespace

std::optional<UpdateFix> UpdateFix::parse(const OrderedJson &value)
{
    static const QRegularExpression versionRe = anchoredRegex(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
    if (!onlyKeys(value, {"code", "fixedIn", "source", "reason"}))
        return std::nullopt;
    // Both are required, and fixedIn needs exactly three numeric parts: "1.4.0" passes, "1.4"
    // drops the whole entry.
    const std::optional<QString> code = textMember(value, "code");
    const std::optional<QString> fixedIn = textMember(value, "fixedIn");
    if (!code || !fullMatch(codePattern(), *code) || !fixedIn || !fullMatch(versionRe, *fixedIn))
        return std::nullopt;
    UpdateFix fix{*code, *fixedIn, std::nullopt, std::nullopt};
    const auto isSource = [](const QString &s) {
        return s == QLatin1String("web_page") || s == QLatin1String("local") || s == QLatin1String("app_player");
    };
    const auto isCode = [](const QString &s) { return fullMatch(codePattern(), s); };
    // A present but invalid source or reason rejects the entry. Treating it as absent would widen
    // the fix to every source or reason.
    if (!optionalText(value, "source", isSource, fix.source) || !optionalText(value, "reason", isCode, fix.reason))
        return std::nullopt;
    return fix;
}

std::vector<UpdateFix> UpdateFix::parseList(const OrderedJson &value)
{
    std::vector<UpdateFix> fixes;
    if (!value.is_array())
        return fixes;
    // One bad entry costs only itself; the others keep their order, which decides the winner in
    // failureUpdateFix.
    for (const OrderedJson &entry : value) {
        if (std::optional<UpdateFix> fix = parse(entry))
            fixes.push_back(std::move(*fix));
    }
    return fixes;
}

bool UpdateFix::matches(const QString &failureCode, const std::optional<QString> &failureReason,
                        const std::optional<QString> &failureSource) const
{
    // A part the fix leaves out matches any failure, while a part it names needs an equal one, so
    // a failure without a source does not match a fix that names one.
    return code == failureCode && (!source || source == failureSource) && (!reason || reason == failureReason);
}

QString UpdateFix::key() const
{
    const QString none = QStringLiteral("null");
    return code + u'|' + source.value_or(none) + u'|' + reason.value_or(none) + u'|' + fixedIn;
}

std::optional<UpdateFix> failureUpdateFix(const std::vector<UpdateFix> &fixes, const QString &code,
                                          const QString &installedVersion, const std::optional<QString> &latestVersion,
                                          const std::optional<QString> &reason, const std::optional<QString> &source)
{
    if (!latestVersion)
        return std::nullopt;
    for (const UpdateFix &fix : fixes) {
        // With 1.2.0 installed and a fix in 1.3.0, a latest version of 1.3.1 offers it; a latest
        // of 1.2.5 does not, since updating would not bring the fix.
        if (fix.matches(code, reason, source) && compareVersions(installedVersion, fix.fixedIn) < 0
            && compareVersions(*latestVersion, fix.fixedIn) >= 0)
            return fix;
    }
    return std::nullopt;
}

FailureFixes::FailureFixes(Clock &clock, QObject *parent) : ChangeNotifier(parent), _clock(clock)
{}

void FailureFixes::failed(bool window, const QString &code, const std::optional<QString> &source,
                          const std::optional<QString> &reason)
{
    if (!_lookup)
        return;
    std::optional<UpdateFix> fix = _lookup(code, source, reason);
    if (!fix || _shownKeys.contains(fix->key()))
        return;
    // Replaces an earlier pending fix and keeps the failure's own source, not the fix's, because
    // take compares that one. It is stored before the notification so that a listener can take it
    // at once.
    _pending = PendingFix{std::move(*fix), window, source, _clock.monotonicMs()};
    notifyChanged();
}

std::optional<PendingFix> FailureFixes::take(const QStringList &acceptedSources, bool window)
{
    // An age of exactly kTakeWithinMs still counts. A failure recorded without a source is not
    // handed out here.
    if (!_pending || _pending->window != window || !_pending->source || !acceptedSources.contains(*_pending->source)
        || _clock.monotonicMs() - _pending->recordedMs > kTakeWithinMs)
        return std::nullopt;
    return std::exchange(_pending, std::nullopt);
}

void FailureFixes::shown(const UpdateFix &fix)
{
    // The key includes fixedIn, so the same failure with a different fix version counts as new.
    _shownKeys.insert(fix.key());
}

} // namespace vx
