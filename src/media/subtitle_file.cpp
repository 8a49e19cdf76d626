/*
 * Turns SRT or WebVTT text into a list of timed cues and refuses a document whose structure is in
 * doubt. Line ends are normalised first, then the text is cut into blocks at blank lines, and
 * parseSubtitleFile walks the blocks in order, reading a timing line and cleaned text from each.
 * The walk carries state from block to block: a block without a timing line continues the cue
 * before it, is dropped after a cue of no length, or is an error. readSubtitleFile puts a
 * size-limited file read and strict UTF-8 decoding in front of the same parser.
 */
#include "src/media/subtitle_file.h"

#include "base/ecma_text.h"
#include "src/media/byte_range_source.h"
#include "src/media/media_format_error.h"

#include <QRegularExpression>

#include <memory>

namespace vx {

namespace {

// A view, not a copy: the normalised string must outlive every Block made from it and every line
// cut from that Block.
struct Block {
    qsizetype offset; // of its first unit in the normalised document
    QStringView text;
};

// Never returns, so code after a failed check may rely on the check, as the reads through `timing`
// in parseSubtitleFile do.
[[noreturn]] void invalidCue(qsizetype offset)
{
    throw MediaFormatError("subtitle_cue_invalid", offset);
}

// One U+FEFF at the very start goes; "\r\n" and lone "\r" become "\n".
QString normalisedDocument(const QString &document)
{
    QStringView in(document);
    if (!in.isEmpty() && in.front() == QChar(0xFEFF))
        in = in.mid(1);
    QString out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == u'\r') {
            out += u'\n';
            // The "\n" of a "\r\n" pair is skipped because the pair is one line end. Counted
            // twice, it would look like a blank line and split every cue apart.
            if (i + 1 < in.size() && in[i + 1] == u'\n')
                ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

// "^WEBVTT(?:[ \t]|\n|$)"
bool isWebVtt(QStringView text)
{
    if (!text.startsWith(u"WEBVTT"))
        return false;
    // Handles a text that is nothing but the signature, and so keeps the read of text[6] below
    // within range.
    if (text.size() == 6)
        return true;
    const QChar next = text[6];
    return next == u' ' || next == u'\t' || next == u'\n';
}

// Blocks are separated by "\n(?:[ \t]*\n)+": a blank line may hold blanks and tabs.
std::vector<Block> splitBlocks(QStringView text)
{
    std::vector<Block> blocks;
    const qsizetype n = text.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < n) {
        if (text[i] != u'\n') {
            ++i;
            continue;
        }
        qsizetype separatorEnd = -1;
        qsizetype j = i + 1;
        // Each pass takes one more blank line into the separator. For "a\n \n\nb" the first "\n"
        // is at 1 and separatorEnd moves to 4, then 5, giving the blocks "a" at 0 and "b" at 5.
        for (;;) {
            qsizetype k = j;
            while (k < n && (text[k] == u' ' || text[k] == u'\t'))
                ++k;
            if (k < n && text[k] == u'\n') {
                separatorEnd = k + 1;
                j = k + 1;
                continue;
            }
            break;
        }
        // A single line end with no blank line after it belongs to the block, so the scan just
        // steps over it.
        if (separatorEnd < 0) {
            ++i;
            continue;
        }
        blocks.push_back({start, text.mid(start, i - start)});
        start = i = separatorEnd;
    }
    // The rest is pushed even when it is empty, so there is at least one block. parseSubtitleFile
    // skips blank ones.
    blocks.push_back({start, text.mid(start)});
    return blocks;
}

std::vector<QStringView> splitLines(QStringView block)
{
    std::vector<QStringView> lines;
    qsizetype start = 0;
    // Runs one step past the last unit so that the end closes the final line. An empty block
    // therefore gives one empty line, and lines.front() has something to refer to.
    for (qsizetype i = 0; i <= block.size(); ++i) {
        if (i == block.size() || block[i] == u'\n') {
            lines.push_back(block.mid(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

// An empty range counts as all digits, so callers that need at least one digit must check the
// length themselves. The range must lie within the text.
bool allDigits(QStringView text, qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i < to; ++i) {
        if (!ecma::isDigit(text[i].unicode()))
            return false;
    }
    return true;
}

// "^(?:NOTE|STYLE|REGION)(?:[ \t]|$)", case-sensitive.
bool isCommentLine(QStringView line)
{
    for (const char16_t *word : {u"NOTE", u"STYLE", u"REGION"}) {
        const QStringView w(word);
        if (line.startsWith(w) && (line.size() == w.size() || line[w.size()] == u' ' || line[w.size()] == u'\t'))
            return true;
    }
    return false;
}

// parseTiming does not compare the two times; parseSubtitleFile deals with an end before or equal
// to the start.
struct Timing {
    int64_t startMs;
    int64_t endMs;
};

// "start --> end[ settings…]": exactly one arrow; anything after the end time's first blank run
// (WebVTT cue settings) is ignored.
std::optional<Timing> parseTiming(QStringView line)
{
    const qsizetype arrow = line.indexOf(u"-->");
    if (arrow < 0 || line.indexOf(u"-->", arrow + 3) >= 0)
        return std::nullopt;
    // Trimmed before the cut at the first blank; otherwise the usual space after the arrow would
    // leave an empty end time. " 00:02.000 align:start" becomes "00:02.000".
    QStringView endPart = ecma::trimmed(line.mid(arrow + 3));
    for (qsizetype i = 0; i < endPart.size(); ++i) {
        if (endPart[i] == u' ' || endPart[i] == u'\t') {
            endPart = endPart.left(i);
            break;
        }
    }
    // Nothing is cut from the start side, so stray text before the start time makes the line no
    // timing at all.
    const int64_t start = subtitleTimeMs(line.left(arrow));
    const int64_t end = subtitleTimeMs(endPart);
    if (start < 0 || end < 0)
        return std::nullopt;
    return Timing{start, end};
}

// Something shaped like a timing line that is not one: a garbled cue that must not be read as text.
const QRegularExpression &looksLikeTiming()
{
    // Looser than subtitleTimeMs on purpose: single-digit minutes, short fractions and any run of
    // non-digits between the times match. "0:01.5 -> 0:02.5" is caught here although parseTiming
    // refuses it.
    static const QRegularExpression pattern(
        QStringLiteral("^[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
                       "\\x{3000}\\x{FEFF}]*(?:[0-9]+:)?[0-9]{1,2}:[0-9]{2}[.,][0-9]{1,3}[^0-9]+(?:[0-9]+:)?[0-9]{1,2}:"
                       "[0-9]{2}[.,][0-9]{1,3}"));
    return pattern;
}

// "<[^>\n]*>" removed. A "<" whose tag does not close before the line ends stays, and so does
// every "<" up to that point, which keeps this linear.
QString removeTags(QStringView in)
{
    QString out;
    out.reserve(in.size());
    qsizetype i = 0;
    while (i < in.size()) {
        if (in[i] != u'<') {
            out += in[i++];
            continue;
        }
        qsizetype k = i + 1;
        while (k < in.size() && in[k] != u'>' && in[k] != u'\n')
            ++k;
        if (k < in.size() && in[k] == u'>') {
            i = k + 1;
        } else {
            // Copies from the "<" up to the line end in one go. Any further "<" in that stretch
            // could not close either, so it need not be scanned again.
            out += in.mid(i, k - i);
            i = k;
        }
    }
    return out;
}

// "\{\\[^}]*\}" removed; once no "}" is left no later group can close either.
QString removeOverrideGroups(QStringView in)
{
    QString out;
    out.reserve(in.size());
    qsizetype i = 0;
    while (i < in.size()) {
        if (in[i] == u'{' && i + 1 < in.size() && in[i + 1] == u'\\') {
            const qsizetype close = in.indexOf(u'}', i + 2);
            // Leaves the loop with `i` still on the open brace, so the append after the loop keeps
            // the unclosed group and all that follows.
            if (close < 0)
                break;
            i = close + 1;
            continue;
        }
        out += in[i++];
    }
    out += in.mid(i);
    return out;
}

bool isAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

void appendCodePoint(QString &out, char32_t cp)
{
    if (cp > 0xFFFF) {
        out += QChar(QChar::highSurrogate(cp));
        out += QChar(QChar::lowSurrogate(cp));
    } else {
        out += QChar(char16_t(cp)); // a lone surrogate reference stays one unit, as written
    }
}

// "&(#x[0-9a-f]{1,6}|#\d{1,7}|[a-z]+);" in any letter case. Returns the length of the reference
// at `i` (0 when there is none) and appends what it stands for.
qsizetype decodeReference(QStringView in, qsizetype i, QString &out)
{
    const qsizetype n = in.size();
    if (i + 1 >= n)
        return 0;
    if (in[i + 1] == u'#') {
        const bool hex = i + 2 < n && (in[i + 2] == u'x' || in[i + 2] == u'X');
        const qsizetype digitsAt = i + (hex ? 3 : 2);
        // The digit limits also keep `value` within 32 bits: at most 0xFFFFFF in hex and 9999999
        // in decimal.
        const qsizetype maxDigits = hex ? 6 : 7;
        qsizetype k = digitsAt;
        uint32_t value = 0;
        while (k < n && k - digitsAt < maxDigits) {
            const int d
                = hex ? hexValue(in[k].unicode()) : (ecma::isDigit(in[k].unicode()) ? in[k].unicode() - u'0' : -1);
            if (d < 0)
                break;
            value = value * (hex ? 16 : 10) + uint32_t(d);
            ++k;
        }
        // A digit beyond the limit is still at `k` here and is not a ";", so an overlong reference
        // counts as none and stays as plain text.
        if (k == digitsAt || k >= n || in[k] != u';')
            return 0;
        // Zero and values above the Unicode range append nothing, yet the whole reference is
        // consumed and so vanishes from the text.
        if (value >= 1 && value <= 0x10FFFF)
            appendCodePoint(out, value);
        return k + 1 - i;
    }
    qsizetype k = i + 1;
    while (k < n && isAsciiLetter(in[k].unicode()))
        ++k;
    if (k == i + 1 || k >= n || in[k] != u';')
        return 0;
    const QString name = in.mid(i + 1, k - i - 1).toString().toLower();
    static const struct {
        const char16_t *name;
        char16_t value;
    } kNamed[] = {{u"amp", u'&'},   {u"lt", u'<'},    {u"gt", u'>'},   {u"nbsp", 0x00A0},
                  {u"lrm", 0x200E}, {u"rlm", 0x200F}, {u"quot", u'"'}, {u"apos", u'\''}};
    for (const auto &entry : kNamed) {
        if (name == QStringView(entry.name)) {
            out += QChar(entry.value);
            return k + 1 - i;
        }
    }
    out += in.mid(i, k + 1 - i); // unknown names stay as written
    return k + 1 - i;
}

// One pass only; decoded output is not read again. "&amp;lt;" gives "&lt;", not "<".
QString decodeReferences(QStringView in)
{
    QString out;
    out.reserve(in.size());
    qsizetype i = 0;
    while (i < in.size()) {
        if (in[i] == u'&') {
            const qsizetype used = decodeReference(in, i, out);
            if (used > 0) {
                i += used;
                continue;
            }
        }
        out += in[i++];
    }
    return out;
}

bool isReplacedControl(char16_t c)
{
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// The order matters. Tags go before references are decoded, so "&lt;i&gt;" survives as the visible
// text "<i>". Controls are replaced after decoding, so one written as "&#1;" becomes a blank too.
QString cleanText(QStringView text, bool srt)
{
    QString s = removeTags(text);
    if (srt)
        s = removeOverrideGroups(s);
    s = decodeReferences(s);
    for (QChar &c : s) {
        if (isReplacedControl(c.unicode()))
            c = u' ';
    }
    return ecma::collapseSpace(s);
}

// Whether anything but zero-width marks and blanks remains.
bool hasVisibleText(QStringView text)
{
    // Works on decoded text, so a cue holding only "&lrm;" has become U+200E by now and counts as
    // empty.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        const bool invisible = (c >= 0x200B && c <= 0x200F) || c == 0x2060 || c == 0xFEFF || ecma::isSpace(c);
        if (!invisible)
            return true;
    }
    return false;
}

// Keeps the line ends because removeTags must not let a tag run across lines. With `from` at the
// end of the list the result is empty.
QString joinLines(const std::vector<QStringView> &lines, size_t from)
{
    QString joined;
    for (size_t i = from; i < lines.size(); ++i) {
        if (i > from)
            joined += u'\n';
        joined += lines[i];
    }
    return joined;
}

} // namespace

// Reads from the right: the last nine units must be "mm:ss.mmm", and whatever precedes them must
// be hour digits and a colon. For "01:02:03.450" the minutes begin at 3, giving ((1 * 60 + 2) * 60
// + 3) * 1000 + 450 = 3723450.
int64_t subtitleTimeMs(QStringView raw)
{
    // ^(?:(\d+):)?(\d{2}):(\d{2})[.,](\d{3})$
    const QStringView t = ecma::trimmed(raw);
    const qsizetype n = t.size();
    if (n < 9)
        return -1;
    const qsizetype m = n - 9; // where the minutes begin
    if (!allDigits(t, m, m + 2) || t[m + 2] != u':' || !allDigits(t, m + 3, m + 5)
        || (t[m + 5] != u'.' && t[m + 5] != u',') || !allDigits(t, m + 6, n))
        return -1;
    int64_t hours = 0;
    if (m > 0) {
        if (m < 2 || t[m - 1] != u':' || !allDigits(t, 0, m - 1))
            return -1;
        for (qsizetype i = 0; i < m - 1; ++i) {
            hours = hours * 10 + (t[i].unicode() - u'0');
            // Checked after each digit, before the next multiplication could overflow. At the
            // limit the hours come to 7.2e18 ms, which still fits in 64 bits.
            if (hours > 2000000000000) // past any media time line, and past 64-bit milliseconds soon
                return -1;
        }
    }
    const auto two = [&](qsizetype at) { return (t[at].unicode() - u'0') * 10 + (t[at + 1].unicode() - u'0'); };
    const int minutes = two(m);
    const int seconds = two(m + 3);
    const int millis = (t[m + 6].unicode() - u'0') * 100 + two(m + 7);
    if (minutes > 59 || seconds > 59)
        return -1;
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

std::vector<TimedText> parseSubtitleFile(const QString &document)
{
    const QString text = normalisedDocument(document);
    const bool vtt = isWebVtt(text);
    const bool srt = !vtt;
    const std::vector<Block> blocks = splitBlocks(text);

    // Cues under construction: a text-only block may still continue the current one.
    std::vector<std::shared_ptr<TimedText>> kept;
    // Shares its object with the entry in `kept`, so text appended from a continuation block
    // reaches the cue already stored there.
    std::shared_ptr<TimedText> current;
    bool skipping = false;

    // In WebVTT any line with an arrow counts, so a malformed one is refused further down. In SRT
    // only a line that parses counts, so "a --> b" can stand in cue text.
    const auto isTimingLine
        = [&](QStringView line) { return line.contains(u"-->") && (vtt || parseTiming(line).has_value()); };

    for (size_t b = 0; b < blocks.size(); ++b) {
        const Block &block = blocks[b];
        if (vtt && b == 0) {
            const std::vector<QStringView> lines = splitLines(block.text);
            for (QStringView line : lines) {
                if (line.startsWith(u"X-TIMESTAMP-MAP="))
                    throw MediaFormatError("segmented_vtt", block.offset);
            }
            // An arrow in the header block means a cue follows the signature without a blank line
            // between; it is refused rather than lost with the header.
            for (QStringView line : lines) {
                if (line.contains(u"-->"))
                    invalidCue(block.offset);
            }
            continue;
        }
        if (ecma::isBlank(block.text))
            continue;
        const std::vector<QStringView> lines = splitLines(block.text);

        if (isCommentLine(lines.front())) {
            for (QStringView line : lines) {
                if (line.contains(u"-->"))
                    invalidCue(block.offset);
            }
            // A comment block ends the cue before it, so a text-only block that follows has
            // nothing to continue and is refused.
            current.reset();
            skipping = false;
            continue;
        }

        size_t timingAt = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (isTimingLine(lines[i])) {
                timingAt = i;
                break;
            }
        }

        if (timingAt == lines.size()) {
            const QStringView trimmedBlock = ecma::trimmed(block.text);
            if (srt && allDigits(trimmedBlock, 0, trimmedBlock.size())) {
                current.reset(); // a cue number standing alone
                skipping = false;
                continue;
            }
            // Comes before the `skipping` test, so a garbled timing line is reported even where
            // plain text would be dropped.
            for (QStringView line : lines) {
                if (looksLikeTiming().match(line).hasMatch())
                    invalidCue(block.offset);
            }
            if (skipping)
                continue;
            // Text before the first cue, or after a comment block or lone number, has no cue to
            // join.
            if (!current)
                invalidCue(block.offset);
            const QString more = cleanText(block.text, srt);
            if (!more.isEmpty())
                current->text += u' ' + more;
            continue;
        }

        // Only one line, such as the cue number or identifier, may stand above the timing line.
        if (timingAt > 1)
            invalidCue(block.offset);
        // A second timing line in the block means two cues with no blank line between them; taken
        // as text, it would hide the second cue.
        for (size_t i = timingAt + 1; i < lines.size(); ++i) {
            if (isTimingLine(lines[i]))
                invalidCue(block.offset);
        }
        const std::optional<Timing> timing = parseTiming(lines[timingAt]);
        if (!timing || timing->endMs < timing->startMs)
            invalidCue(block.offset);
        if (timing->endMs == timing->startMs) {
            current.reset(); // a cue of no length takes its continuation blocks with it
            skipping = true;
            continue;
        }
        current = std::make_shared<TimedText>(
            TimedText{timing->startMs, timing->endMs, cleanText(joinLines(lines, timingAt + 1), srt)});
        skipping = false;
        if (hasVisibleText(current->text)) {
            kept.push_back(current);
            // Checked as each cue is stored, so an oversized document stops the walk at cue 20001.
            // Cues without visible text do not count.
            if (kept.size() > size_t(kSubtitleFileMaxCues))
                throw MediaFormatError("track_budget", block.offset);
        }
    }

    if (kept.empty())
        throw MediaFormatError("track_empty");
    std::vector<TimedText> cues;
    cues.reserve(kept.size());
    for (const auto &cue : kept)
        cues.push_back(std::move(*cue));
    return cues;
}

QCoro::Task<std::vector<TimedText>> readSubtitleFile(QString path)
{
    std::unique_ptr<FileByteRangeSource> source = FileByteRangeSource::open(path);
    // The source closes itself when it goes, so every path out of here closes the file.
    if (source->size() > kSubtitleFileMaxBytes)
        throw MediaFormatError("track_budget");
    // Asks for one byte over the limit, so a file that grew after the size check shows up as too
    // large instead of being cut off silently.
    const QByteArray bytes = co_await source->read(0, kSubtitleFileMaxBytes + 1);
    source->close();
    if (bytes.size() > kSubtitleFileMaxBytes)
        throw MediaFormatError("track_budget");
    co_return parseSubtitleFile(decodeUtf8Strict(bytes));
}

} // namespace vx
