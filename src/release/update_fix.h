// Known failures that a newer version fixes, and the short-lived memory that hands a matching
// fix to the screen where the failure happened, once per fix and run.
// Thread contract: UI thread; listeners are called synchronously.
#pragma once

#include "base/change_notifier.h"
#include "base/json.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vx {

class Clock;

struct UpdateFix {
    QString code;
    QString fixedIn;
    std::optional<QString> source;
    std::optional<QString> reason;

    // An object of only "code", "fixedIn", "source", "reason" with valid values; else none.
    static std::optional<UpdateFix> parse(const OrderedJson &value);
    // The valid fixes of a list in order; a value that is not a list gives none.
    static std::vector<UpdateFix> parseList(const OrderedJson &value);

    bool matches(const QString &failureCode, const std::optional<QString> &failureReason,
                 const std::optional<QString> &failureSource) const;
    // code|source|reason|fixedIn, an absent part written "null".
    QString key() const;

    friend bool operator==(const UpdateFix &, const UpdateFix &) = default;
};

// The first fix for this failure that the installed version lacks and a published version has.
std::optional<UpdateFix> failureUpdateFix(const std::vector<UpdateFix> &fixes, const QString &code,
                                          const QString &installedVersion, const std::optional<QString> &latestVersion,
                                          const std::optional<QString> &reason, const std::optional<QString> &source);

struct PendingFix {
    UpdateFix fix;
    bool window = false;
    std::optional<QString> source;
    int64_t recordedMs = 0; // monotonic
};

class FailureFixes : public ChangeNotifier {
    Q_OBJECT
public:
    // A pending fix can be taken only this long after its failure.
    static constexpr int64_t kTakeWithinMs = 3000;

    using Lookup = std::function<std::optional<UpdateFix>(const QString &code, const std::optional<QString> &source,
                                                          const std::optional<QString> &reason)>;

    explicit FailureFixes(Clock &clock, QObject *parent = nullptr);

    // The composition root points this at ReleaseService::fixFor.
    void setLookup(Lookup lookup) { _lookup = std::move(lookup); }

    // A preparation (window false) or translation window (true) failed.
    void failed(bool window, const QString &code, const std::optional<QString> &source = std::nullopt,
                const std::optional<QString> &reason = std::nullopt);
    // The pending fix when its window flag matches, its source is accepted and it is recent;
    // it is cleared then. Otherwise none, and the pending fix stays.
    std::optional<PendingFix> take(const QStringList &acceptedSources, bool window);
    // The notice for this fix was shown: it is not offered again in this run.
    void shown(const UpdateFix &fix);

    const std::optional<PendingFix> &pending() const { return _pending; }

private:
    Clock &_clock;
    Lookup _lookup;
    QSet<QString> _shownKeys;
    std::optional<PendingFix> _pending;
};

} // namespace vx
