// The planning half of the fragmented MP4 cursor: which fragments hold a window, found by
// walking the chain or by jumping ahead to an island, and the parts of the planned file.
#include "src/media/fmp4_cursor.h"

#include "src/media/fmp4_run.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace vx {

using namespace fmp4;

namespace {

constexpr double kTrustedRateSeconds = 10;
// Bounds the read-and-correct rounds of _jump; when no round yields an island, it answers null and
// plan() walks the chain instead.
constexpr int kJumpAttempts = 3;
constexpr double kJumpMarginShare = 0.03;
constexpr int64_t kJumpMinMargin = 262144;
constexpr double kJumpSpanSeconds = 40;
constexpr int64_t kJumpMinSpan = 262144;
constexpr int64_t kJumpMaxSpan = 4 * 1024 * 1024;
constexpr int64_t kJumpFarGap = 16 * 1024 * 1024;
constexpr int64_t kCandidateMinMoof = 24;
constexpr int64_t kIslandFirstWalkBytes = 16 * 1024 * 1024;

// One call at a time per cursor: the cache, runs and counters are not meant to be shared
// between interleaved awaits.
class BusyGuard {
public:
    // Throws before setting the flag. A constructor that throws gets no destructor call, so a
    // refused second call leaves the flag set for the one still running.
    explicit BusyGuard(bool &busy) : _busy(busy)
    {
        if (_busy)
            throw std::logic_error("Fmp4Cursor: a plan or copy is already running");
        _busy = true;
    }
    // Runs on every way out of the coroutine, exceptions included, so a failed plan doesn't lock
    // the cursor.
    ~BusyGuard() { _busy = false; }

private:
    bool &_busy;
};

// A byte offset or distance worked out from times and a rate. A crafted decode time can put the
// guess far past any file; held within ±2^61 it stays a number the offsets can be added to.
int64_t roundBytes(double value)
{
    constexpr double kLimit = double(int64_t(1) << 61);
    // Clamping comes before rounding because llround has no defined result for values outside
    // int64_t. Two values at the limit add up to 2^62, which still fits.
    return int64_t(std::llround(std::clamp(value, -kLimit, kLimit)));
}

} // namespace

// Size of the whole planned file, counting the parts that are not copied. With 700 bytes of init,
// a copied part 100..150 and an uncopied part 150..400, this gives 1000 while copyBytes() gives
// 50.
int64_t Fmp4WindowPlan::bytes() const
{
    int64_t total = init.size();
    for (const Fmp4Part &part : parts)
        total += part.end - part.start;
    return total;
}

int64_t Fmp4WindowPlan::copyBytes() const
{
    int64_t total = 0;
    for (const Fmp4Part &part : parts)
        if (part.copy)
            total += part.end - part.start;
    return total;
}

// Called after a step or jump has finished, so the read that crosses the budget has already been
// made when this throws.
void Fmp4Cursor::_checkBudget() const
{
    if (_bytesRead > kFmp4PlanBudget)
        throw Fmp4BudgetExceeded();
}

// Tries the kept islands first, then the chain, with a jump when the window lies far beyond what
// has been walked. Running out of source is no error: an ended run is planned with the fragments
// it has.
QCoro::Task<Fmp4WindowPlan> Fmp4Cursor::plan(Fmp4Reader reader, double start, double end, double jumpThreshold)
{
    // NaN has to be refused here: std::max(0.0, NaN) gives 0, so a NaN start would otherwise pass
    // as the beginning of the file.
    if (std::isnan(start) || std::isnan(end))
        throw std::invalid_argument("Fmp4Cursor::plan: window is not a number");
    BusyGuard guard(_busy);
    _bytesRead = 0;
    auto opening = _open(reader);
    co_await std::move(opening);
    // One second of slack on each side: a window of 30..60 is searched as 29..61. _windowPlan
    // takes the plain `end` and adds its own second.
    const double s = std::max(0.0, start - 1);
    const double e = end + 1;

    // A copy, because a broken island is erased from _islands inside the loop. The shared pointers
    // also keep each run alive across the awaits.
    const std::vector<std::shared_ptr<_Run>> islands = _islands;
    for (const auto &island : islands) {
        const Fmp4Fragment *first = island->firstAudio();
        const Fmp4Fragment *last = island->lastAudio();
        // An island serves only if its audio starts by `s` and already reaches `s`; its tail can
        // then be walked further. For an island of 100..130 s, s = 129 is extended as needed,
        // while s = 140 is skipped.
        if (!first || _seconds(*first->mediaStart) > s || _seconds(*last->mediaEnd) < s)
            continue;
        bool broken = false;
        try {
            while (!_covers(*island, s, e) && !island->ended) {
                auto stepping = _step(reader, *island, _chunk(*island, e));
                co_await std::move(stepping);
                _checkBudget();
            }
        } catch (const _IslandBroken &) {
            broken = true;
        }
        if (broken) {
            // Forgets the island so that later plans don't try it again; this plan goes on with
            // the next island or the chain.
            _islands.erase(std::remove(_islands.begin(), _islands.end(), island), _islands.end());
            continue;
        }
        co_return _windowPlan(*island, s, end, QStringLiteral("jump"), QStringLiteral("hit"));
    }

    _Run &chain = *_chain;
    std::optional<QString> readJump;
    if (!_covers(chain, s, e) && jumpThreshold > 0) {
        // A jump needs a byte rate, so the chain is walked until it can give one, unless it ends
        // or covers the window first.
        while (!_rate(chain, kTrustedRateSeconds) && !chain.ended && !_covers(chain, s, e)) {
            auto stepping = _step(reader, chain, _chunk(chain, e));
            co_await std::move(stepping);
            _checkBudget();
        }
        const auto rate = _rate(chain, kTrustedRateSeconds);
        if (!_covers(chain, s, e)) {
            const Fmp4Fragment *last = chain.lastAudio();
            const double walked = last ? _seconds(*last->mediaEnd) : 0;
            // With audio walked to 12 s and s = 599 the gap is 587 s, so a threshold of 120 leads
            // to a jump. A chain without audio counts as walked to 0.
            if (s - walked > jumpThreshold && rate) {
                auto jumping = _jump(reader, s, e, *rate);
                std::shared_ptr<_Run> island = co_await std::move(jumping);
                _checkBudget();
                if (island)
                    co_return _windowPlan(*island, s, end, QStringLiteral("jump"), QStringLiteral("hit"));
                // Set only when a jump was tried and found nothing; the walk below then does the
                // work, and the plan reports both.
                readJump = QStringLiteral("miss");
            }
        }
    }
    // An ended chain with a moof still waiting for its mdat never covers; walking it again
    // would change nothing, so the plan takes what the chain has.
    while (!_covers(chain, s, e) && !chain.ended) {
        auto stepping = _step(reader, chain, _chunk(chain, e));
        co_await std::move(stepping);
        _checkBudget();
    }
    co_return _windowPlan(chain, s, end, QStringLiteral("cursor"), readJump);
}

QCoro::Task<QByteArray> Fmp4Cursor::copy(Fmp4Reader reader, int64_t start, int64_t end)
{
    // Leaves 0 <= start <= end <= _size, so an empty range is allowed and `end` is exclusive.
    if (start < 0 || end < start || end > _size)
        throw std::invalid_argument("Fmp4Cursor::copy: range outside the source");
    BusyGuard guard(_busy);
    auto reading = _read(reader, start, end, true);
    const Fmp4Bytes bytes = co_await std::move(reading);
    co_return bytes.toByteArray();
}

// Guesses the byte offset of `s` from the rate, looks for a fragment there and walks on from it as
// a new island. Null means no island was made.
QCoro::Task<std::shared_ptr<Fmp4Cursor::_Run>> Fmp4Cursor::_jump(const Fmp4Reader &reader, double s, double e,
                                                                 double rate)
{
    const _Run &chain = *_chain;
    const Fmp4Fragment *last = chain.lastAudio();
    if (!last || chain.fragments.empty())
        co_return std::shared_ptr<_Run>();
    // Extrapolates from the chain's last audio: ending at byte 1,000,000 and 10 s, with 16,000
    // bytes/s and s = 600, the guess is 1,000,000 + 590 * 16,000 = 10,440,000.
    int64_t estimate = roundBytes(double(last->end) + (s - _seconds(*last->mediaEnd)) * rate);
    const int64_t average = (chain.fragments.back().end - chain.fragments.front().start)
        / int64_t(chain.fragments.size());
    // Forty seconds of data within 256 KiB..4 MiB, but no more than two average fragments unless
    // that falls below 256 KiB.
    const int64_t span = std::min(std::clamp(roundBytes(kJumpSpanSeconds * rate), kJumpMinSpan, kJumpMaxSpan),
                                  std::max(2 * average, kJumpMinSpan));
    for (int attempt = 0; attempt < kJumpAttempts; ++attempt) {
        // Searches from before the guess, since the island must start at or before `s`. The margin
        // grows with the distance: a guess 9,440,000 bytes past the chain gives 283,200. Near or
        // negative distances fall back to the minimum.
        const int64_t margin = std::max(roundBytes((double(estimate) - double(chain.position)) * kJumpMarginShare),
                                        kJumpMinMargin);
        const int64_t searchStart = std::max(chain.position, estimate - margin);
        if (searchStart >= _size)
            co_return std::shared_ptr<_Run>();
        auto reading = _read(reader, searchStart, searchStart + std::min(_size - searchStart, span));
        Fmp4Bytes bytes = co_await std::move(reading);
        auto finding = _candidate(reader, bytes, searchStart);
        const std::optional<Fmp4Fragment> candidate = co_await std::move(finding);
        if (!candidate)
            co_return std::shared_ptr<_Run>();
        const double t = _seconds(*candidate->mediaStart);
        if (s < t) {
            // Landed too late: steps back by the time overshot and by the margin, which the next
            // round subtracts once more.
            estimate = roundBytes(double(candidate->start) - (t - s) * rate - double(margin));
            continue;
        }
        // Landed more than 16 MiB short: guesses again from this nearer fragment instead of
        // walking all that way.
        if ((s - t) * rate > double(kJumpFarGap)) {
            estimate = roundBytes(double(candidate->start) + (s - t) * rate);
            continue;
        }
        // The run starts at the candidate's first byte with no fragments, so the steps below read
        // that fragment again under the strict rules.
        auto island = std::make_shared<_Run>(candidate->start, true);
        island->lastBoxSize = candidate->end - candidate->dataStart;
        try {
            while (!_covers(*island, s, e) && !island->ended) {
                if (island->stepBytes > kIslandFirstWalkBytes)
                    co_return std::shared_ptr<_Run>();
                auto stepping = _step(reader, *island, _chunk(*island, e));
                co_await std::move(stepping);
            }
        } catch (const _IslandBroken &) {
            co_return std::shared_ptr<_Run>();
        }
        if (island->fragments.empty())
            co_return std::shared_ptr<_Run>();
        // Stored only once the walk has succeeded. New islands go to the back, so the one dropped
        // at the limit is the oldest made, not the least used.
        _islands.push_back(island);
        if (int(_islands.size()) > kFmp4MaxIslands)
            _islands.erase(_islands.begin());
        co_return island;
    }
    co_return std::shared_ptr<_Run>();
}

// Finds the first believable moof in the bytes. Those four letters can also occur inside media
// data, so each match must pass the checks below, and a rejected one just moves the search on.
QCoro::Task<std::optional<Fmp4Fragment>> Fmp4Cursor::_candidate(const Fmp4Reader &reader, Fmp4Bytes bytes,
                                                                int64_t fileOffset)
{
    const _Run &chain = *_chain;
    const Fmp4Fragment *last = chain.lastAudio();
    const QByteArrayView view = bytes.view();
    // The type follows a 4-byte size, so starting at 4 keeps the box start, found - 4, from going
    // negative.
    qsizetype from = 4;
    while (true) {
        const qsizetype found = view.indexOf(QByteArrayView("moof"), from);
        if (found < 0)
            co_return std::nullopt;
        from = found + 1;
        const qsizetype i = found - 4;
        if (i + 16 > view.size())
            co_return std::nullopt;
        if (view.sliced(i + 12, 4) != QByteArrayView("mfhd"))
            continue;
        const int64_t moofSize = u32(view, i);
        if (moofSize < kCandidateMinMoof || moofSize > kFmp4MaxMoof)
            continue;
        const int64_t moofStart = fileOffset + i;
        const int64_t moofEnd = moofStart + moofSize;
        if (moofEnd + 8 > _size)
            continue;
        Fmp4Bytes moofAndNext;
        // Sixteen bytes past the moof hold even a box header with a 64-bit size. They are cut from
        // the bytes at hand when they fit, and read from the source otherwise.
        const int64_t wanted = std::min(_size, moofEnd + 16) - moofStart;
        if (wanted <= view.size() - i) {
            moofAndNext = bytes.slice(i, wanted);
        } else {
            auto reading = _read(reader, moofStart, moofStart + wanted, true);
            moofAndNext = co_await std::move(reading);
        }
        std::optional<_Moof> moof;
        try {
            moof = _parseMoof(moofAndNext.view().first(moofSize));
        } catch (const Fmp4Unusable &) {
            continue;
        }
        if (!moof || !moof->hasTrack || !moof->baseTime || !moof->sequence || !moof->dataRange)
            continue;
        // A real later fragment has a higher sequence number than the chain's last one and, below,
        // does not begin before the chain's audio ends.
        if (!chain.fragments.empty() && chain.fragments.back().sequence
            && *moof->sequence <= *chain.fragments.back().sequence)
            continue;
        if (last && *moof->baseTime < *last->mediaEnd)
            continue;
        const auto next = _header(moofAndNext.view(), moofSize, moofEnd);
        if (!next || next->type != "mdat" || next->size < next->header)
            continue;
        const int64_t payload = moofEnd + next->header;
        const int64_t mdatEnd = next->size > std::numeric_limits<int64_t>::max() - moofEnd
            ? std::numeric_limits<int64_t>::max()
            : moofEnd + next->size;
        Fmp4Range moved;
        // dataRange counts from the moof's start: for a moof at 1000, 208..708 becomes 1208..1708.
        // The result must lie within the payload of the mdat that follows.
        if (__builtin_add_overflow(moofStart, moof->dataRange->start, &moved.start)
            || __builtin_add_overflow(moofStart, moof->dataRange->end, &moved.end) || moved.start < payload
            || moved.end > mdatEnd || moved.start > moved.end)
            continue;
        Fmp4Fragment fragment;
        fragment.start = moofStart;
        fragment.end = mdatEnd;
        fragment.dataStart = payload;
        fragment.sequence = moof->sequence;
        fragment.mediaStart = moof->baseTime;
        fragment.mediaEnd = *moof->baseTime + moof->duration;
        fragment.audioRange = moved;
        co_return fragment;
    }
}

// Picks the fragments for the window and cuts them into parts to copy and parts to leave out.
Fmp4WindowPlan Fmp4Cursor::_windowPlan(const _Run &run, double s, double end, QString route,
                                       std::optional<QString> readJump) const
{
    std::vector<Fmp4Fragment> chosen;
    std::set<int64_t> taken;
    auto take = [&](const Fmp4Fragment &f) {
        // When `run` is the chain itself, the opening fragments may also match the window; the
        // start offset keeps them from being taken twice.
        if (taken.insert(f.start).second)
            chosen.push_back(f);
    };
    // The planned file starts the way the source does, so a decoder meets the audio's first
    // fragment (and whatever came before it) before any later one.
    for (const Fmp4Fragment &f : _chain->fragments) {
        take(f);
        if (f.hasAudio())
            break;
    }
    for (const Fmp4Fragment &f : run.fragments)
        if (f.hasAudio() && _seconds(*f.mediaEnd) > s && _seconds(*f.mediaStart) < end + 1)
            take(f);
    std::sort(chosen.begin(), chosen.end(), [](const Fmp4Fragment &a, const Fmp4Fragment &b) { return a.start < b.start; });

    Fmp4WindowPlan plan;
    plan.init = _init.value_or(QByteArray());
    auto add = [&](int64_t from, int64_t to, bool copy) {
        if (to > from)
            plan.parts.push_back({from, to, copy});
    };
    for (const Fmp4Fragment &f : chosen) {
        // Without a known audio range nothing can be left out, so the whole fragment is copied.
        if (f.hasAudio() && !f.audioRange) {
            add(f.start, f.end, true);
            continue;
        }
        // A fragment without audio gets an empty range, so its header is copied and its payload
        // left out. The parts cover the fragment without gaps, which keeps its inner offsets
        // valid: 1000..2208 with data from 1208 and audio 1208..1708 becomes copy 1000..1208, copy
        // 1208..1708, leave out 1708..2208.
        const Fmp4Range range = f.audioRange.value_or(Fmp4Range{f.dataStart, f.dataStart});
        add(f.start, f.dataStart, true);
        add(f.dataStart, range.start, false);
        add(range.start, range.end, true);
        add(range.end, f.end, false);
    }
    plan.fragments = int(chosen.size());
    plan.route = std::move(route);
    plan.readJump = std::move(readJump);
    return plan;
}

} // namespace vx
