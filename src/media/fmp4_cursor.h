// A cursor over a remote fragmented MP4 file that finds which byte ranges hold the audio of a
// time window, without downloading the file: it checks the layout once, walks movie fragments
// forward (the main chain), jumps ahead by the audio's byte rate when a window lies far on
// (islands), and keeps the recent reads in a small cache so the copy that follows a plan is
// served without touching the network again.
// Thread contract: one thread with an event loop; one plan or copy at a time per cursor (a second
// one started while the first waits is refused with std::logic_error). The reader is called only
// from that thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vx {

// Exactly the bytes [start, end) of the source, or a failure.
using Fmp4Reader = std::function<QCoro::Task<QByteArray>(int64_t start, int64_t end)>;

inline constexpr int64_t kFmp4OpenReadBytes = 8192;
inline constexpr int kFmp4OpenBoxes = 64;
inline constexpr int64_t kFmp4MaxHeadBox = 4 * 1024 * 1024;
inline constexpr int64_t kFmp4MaxMoof = 4 * 1024 * 1024;
inline constexpr int64_t kFmp4MaxBoxesWalked = 200000;
inline constexpr int64_t kFmp4CacheBytes = 8 * 1024 * 1024;
inline constexpr int64_t kFmp4PartialHitBytes = 65536;
inline constexpr int64_t kFmp4MaxPlainTrunSamples = 1048576;
inline constexpr int64_t kFmp4IslandFillerBox = 65536;
inline constexpr int64_t kFmp4FirstStep = 1048576;
inline constexpr int64_t kFmp4SmallStep = 8192;
inline constexpr int64_t kFmp4MinStep = 262144;
inline constexpr int64_t kFmp4MaxStep = 4 * 1024 * 1024;
inline constexpr int64_t kFmp4PlanBudget = 16 * 1024 * 1024;
inline constexpr int kFmp4MaxIslands = 16;

// The file cannot be planned for; `check` names why ("layout", "progressive", "sidx", "tracks",
// "boxes", "start", "composition", "order", "tfdt").
class Fmp4Unusable : public std::runtime_error {
public:
    explicit Fmp4Unusable(QString check);
    const QString &check() const { return _check; }

private:
    QString _check;
};

// One plan fetched more than kFmp4PlanBudget bytes from the reader.
class Fmp4BudgetExceeded : public std::runtime_error {
public:
    Fmp4BudgetExceeded() : std::runtime_error("Fmp4BudgetExceeded") {}
};

// The reader answered with another length than asked: every offset after it would be wrong.
class Fmp4ReadMismatch : public std::runtime_error {
public:
    Fmp4ReadMismatch(int64_t start, int64_t end, int64_t got);
};

// Bytes that may share storage with a cached block (no copy for a cache hit).
class Fmp4Bytes {
public:
    Fmp4Bytes() = default;
    explicit Fmp4Bytes(QByteArray block) : _block(std::move(block)), _offset(0), _length(_block.size()) {}
    Fmp4Bytes(QByteArray block, qsizetype offset, qsizetype length)
        : _block(std::move(block)), _offset(offset), _length(length)
    {}
    qsizetype size() const { return _length; }
    QByteArrayView view() const { return QByteArrayView(_block.constData() + _offset, _length); }
    Fmp4Bytes slice(qsizetype offset, qsizetype length) const { return Fmp4Bytes(_block, _offset + offset, length); }
    QByteArray toByteArray() const { return view().toByteArray(); }

private:
    QByteArray _block;
    qsizetype _offset = 0;
    qsizetype _length = 0;
};

struct Fmp4Range {
    int64_t start = 0;
    int64_t end = 0;
    friend bool operator==(const Fmp4Range &, const Fmp4Range &) = default;
};

// One moof box and the mdat box after it.
struct Fmp4Fragment {
    int64_t start = 0;
    int64_t end = 0;
    int64_t dataStart = 0;
    std::optional<int64_t> sequence;
    std::optional<int64_t> mediaStart; // absent: nothing of the audio track in this fragment
    std::optional<int64_t> mediaEnd;
    std::optional<Fmp4Range> audioRange;

    bool hasAudio() const { return mediaStart.has_value(); }
};

struct Fmp4Part {
    int64_t start = 0;
    int64_t end = 0;
    bool copy = false;
    friend bool operator==(const Fmp4Part &, const Fmp4Part &) = default;
};

struct Fmp4WindowPlan {
    QByteArray init;
    std::vector<Fmp4Part> parts;
    int fragments = 0;
    QString route; // "jump" or "cursor"
    std::optional<QString> readJump; // "hit", "miss", or absent when no jump was tried

    // The size of the planned file: init plus every part.
    int64_t bytes() const;
    // What must be fetched: the copied parts only.
    int64_t copyBytes() const;
};

class Fmp4Cursor {
public:
    explicit Fmp4Cursor(int64_t size);
    ~Fmp4Cursor();
    Fmp4Cursor(const Fmp4Cursor &) = delete;
    Fmp4Cursor &operator=(const Fmp4Cursor &) = delete;

    // The byte ranges that make up a small file holding the audio of [start, end] seconds.
    // `jumpThreshold` in seconds; 0, below or NaN walks the chain only. Throws Fmp4Unusable,
    // Fmp4BudgetExceeded, std::invalid_argument for a window that is not a number, or the
    // reader's own failure.
    QCoro::Task<Fmp4WindowPlan> plan(Fmp4Reader reader, double start, double end, double jumpThreshold);
    // [start, end) of the source, exactly, through the cache.
    QCoro::Task<QByteArray> copy(Fmp4Reader reader, int64_t start, int64_t end);

    int64_t size() const { return _size; }
    const std::optional<QByteArray> &init() const { return _init; }
    int64_t cacheBytes() const { return _cacheBytes; }
    int64_t boxesWalked() const { return _boxesWalked; }
    int64_t bytesRead() const { return _bytesRead; }
    int islandCount() const { return int(_islands.size()); }
    // The fragments the main chain walked so far.
    std::vector<Fmp4Fragment> chainFragments() const;

    // The machinery the planner runs on; public so tests can drive the cache and parser directly.
    struct _Moof {
        std::optional<int64_t> sequence;
        std::optional<int64_t> baseTime;
        int64_t duration = 0;
        bool hasTrack = false;
        std::optional<Fmp4Range> dataRange; // relative to the moof's first byte
    };
    struct _Box {
        QByteArray type;
        int64_t size = 0;
        int header = 8;
    };
    struct _Run;

    QCoro::Task<Fmp4Bytes> _read(const Fmp4Reader &reader, int64_t start, int64_t end, bool exact = false);
    std::optional<_Box> _header(QByteArrayView bytes, int64_t offset, int64_t fileOffset) const;
    std::optional<_Moof> _parseMoof(QByteArrayView moof) const;
    double _seconds(int64_t units) const { return double(units) / double(_timescale); }
    int64_t _track() const { return _trackId; }
    int64_t _timescaleValue() const { return _timescale; }

private:
    struct Child {
        QByteArray type;
        int64_t payload = 0;
        int64_t end = 0;
    };
    struct CacheBlock {
        int64_t offset = 0;
        QByteArray bytes;
    };

    static std::optional<std::vector<Child>> _children(QByteArrayView bytes, int64_t start, int64_t end);
    QCoro::Task<void> _open(const Fmp4Reader &reader);
    void _readMoov(QByteArrayView moov);
    void _checkEdit(QByteArrayView moov, int version, int64_t entriesStart, int64_t count, int64_t timescale) const;
    QCoro::Task<void> _step(const Fmp4Reader &reader, _Run &run, int64_t readSize);
    void _append(_Run &run, const Fmp4Fragment &fragment) const;
    int64_t _chunk(const _Run &run, double endSeconds) const;
    bool _covers(const _Run &run, double start, double end) const;
    std::optional<double> _rate(const _Run &run, double minSeconds = 10) const;

    QCoro::Task<std::shared_ptr<_Run>> _jump(const Fmp4Reader &reader, double s, double e, double rate);
    QCoro::Task<std::optional<Fmp4Fragment>> _candidate(const Fmp4Reader &reader, Fmp4Bytes bytes, int64_t fileOffset);
    Fmp4WindowPlan _windowPlan(const _Run &run, double s, double end, QString route,
                               std::optional<QString> readJump) const;
    void _checkBudget() const;

    int64_t _size;
    std::optional<QByteArray> _init;
    int64_t _trackId = 0;
    int64_t _timescale = 1;
    int64_t _trexDuration = 0;
    int64_t _trexSize = 0;
    std::shared_ptr<_Run> _chain;
    std::vector<std::shared_ptr<_Run>> _islands;
    std::vector<CacheBlock> _cache;
    int64_t _cacheBytes = 0;
    int64_t _boxesWalked = 0;
    int64_t _bytesRead = 0;
    bool _busy = false;
};

} // namespace vx
