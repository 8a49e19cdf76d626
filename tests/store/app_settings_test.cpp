// AppSettings over a real store file: defaults, acceptance and clamps, the one write path, the
// per-video maps and their bounds, and a restart.
#include "src/store/app_settings.h"

#include "src/store/preferences_store.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx {
namespace {

// Counts change notifications.
struct ChangeCount {
    // The lambda keeps a pointer to this object, so a counter must stay where it was built and not
    // be copied. The value member is declared before the connection, so it is already zero when
    // connecting starts.
    explicit ChangeCount(AppSettings &settings)
        : connection(QObject::connect(&settings, &ChangeNotifier::changed, [this] { ++value; }))
    {}
    // The settings object outlives a counter local to a test. Without the disconnect, a later
    // notification would write to a destroyed counter.
    ~ChangeCount() { QObject::disconnect(connection); }
    int count() const { return value; }
    int value = 0;
    QMetaObject::Connection connection;
};

// Gives each test its own temporary directory and a settings object over a real file in it.
// Members are destroyed in reverse order, so the settings go first, then the fixture's hold on the
// store, and the directory last.
class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    // Acts as a restart: the old settings object is dropped, pending writes are flushed, and the
    // same path is opened again. Pointers, references and counters tied to the previous settings
    // object are invalid afterwards.
    void reopen()
    {
        settings.reset();
        // The first call comes from SetUp, when there is no store to flush yet.
        if (store)
            store->flush();
        store = PreferencesStore::open(dir.filePath(u"settings.json"_qs));
        // The callback reads the fixture's list when it is called, so a test can change the
        // locales after the settings object exists.
        settings = std::make_unique<AppSettings>(store, [this] { return locales; });
    }

    QTemporaryDir dir;
    QStringList locales{u"de-DE"_qs};
    std::shared_ptr<PreferencesStore> store;
    std::unique_ptr<AppSettings> settings;
};

TEST_F(AppSettingsTest, DefaultsOfAnEmptyStore)
{
    EXPECT_EQ(settings->uiLanguage(), u""_qs);
    EXPECT_EQ(settings->appearance(), u""_qs);
    EXPECT_TRUE(settings->autoTranslate());
    EXPECT_EQ(settings->subtitleMode(), SubtitleMode::bilingual);
    // Compares a style read from an empty store with a default-constructed one, so the defaults of
    // the struct and those of the stored keys have to change together.
    EXPECT_EQ(settings->captionStyle(), CaptionStyle{});
    // Derived from the locale: "de-DE" gives "de". Nothing is written for it, which is why the
    // language does not count as chosen on the next line.
    EXPECT_EQ(settings->targetLanguage(), u"de"_qs);
    EXPECT_FALSE(settings->targetLanguageChosen());
    EXPECT_EQ(settings->targetLanguageOptions(), (QStringList{u"de"_qs, u"en"_qs}));
    EXPECT_FALSE(settings->hasStartedTranslation());
    EXPECT_FALSE(settings->desktopShortcutOffered());
    EXPECT_EQ(settings->captionTimeOffset(u"v"_qs), 0.0);
    EXPECT_EQ(settings->captionTimeOffset(std::nullopt), 0.0);
    EXPECT_EQ(settings->sourceLanguageFor(u"v"_qs), u""_qs);
    EXPECT_FALSE(settings->sourcePreference(u"file"_qs));
}

// What a stored value reads as: out-of-range is ignored for some keys and clamped for others,
// and a value of the wrong type is the default.
TEST_F(AppSettingsTest, StoredValuesReadWithTheirAcceptanceRule)
{
    // The type held in the stored value matters as much as its number, because it selects the
    // store setter below and so the type the reader meets.
    struct Case {
        const char *key;
        QVariant stored;
        std::function<QVariant(const AppSettings &)> read;
        QVariant expected;
    };
    const auto fontSize = [](const AppSettings &s) { return QVariant(s.captionFontSize()); };
    const auto width = [](const AppSettings &s) { return QVariant(s.captionWidth()); };
    const auto background = [](const AppSettings &s) { return QVariant(s.captionBackground()); };
    const auto scale = [](const AppSettings &s) { return QVariant(s.captionSourceScale()); };
    const auto spacing = [](const AppSettings &s) { return QVariant(s.captionLineSpacing()); };
    const auto color = [](const AppSettings &s) { return QVariant(s.captionTextColor()); };
    const auto bottom = [](const AppSettings &s) { return QVariant(s.subtitleBottom()); };
    const auto offsetX = [](const AppSettings &s) { return QVariant(s.captionOffsetX()); };
    const auto mode = [](const AppSettings &s) { return QVariant(subtitleModeName(s.subtitleMode())); };
    const auto autoOn = [](const AppSettings &s) { return QVariant(s.autoTranslate()); };
    const auto outline = [](const AppSettings &s) { return QVariant(s.captionEffect(u"outline")); };
    const auto boxHeight = [](const AppSettings &s) { return QVariant(s.captionEffect(u"boxHeight")); };
    const auto outlineOpacity = [](const AppSettings &s) { return QVariant(s.captionEffect(u"outlineOpacity")); };
    // Two rules show side by side. A font size of 50 is ignored and reads as the default 24, while
    // a background of 150 is clamped to 100. Type is checked before range: a subtitle bottom of
    // integer 0 gives the default 0.08, not the lower limit, and a background of 50.0 gives 65
    // although 50 would be in range.
    const Case cases[] = {
        {"captionFontSize", qint64(50), fontSize, 24},
        {"captionFontSize", qint64(16), fontSize, 16},
        {"captionFontSize", 30.0, fontSize, 24},
        {"captionFontSize", u"30"_qs, fontSize, 24},
        {"captionWidth", qint64(30), width, 90},
        {"captionWidth", qint64(40), width, 40},
        {"captionBackground", qint64(150), background, 100},
        {"captionBackground", qint64(-3), background, 0},
        {"captionBackground", 50.0, background, 65},
        {"captionSourceScale", qint64(20), scale, 55},
        {"captionLineSpacing", qint64(140), spacing, 100},
        {"captionLineSpacing", qint64(85), spacing, 85},
        {"captionTextColor", u"yellow"_qs, color, u"yellow"_qs},
        {"captionTextColor", u"Yellow"_qs, color, u"white"_qs},
        {"captionTextColor", u"red"_qs, color, u"white"_qs},
        {"subtitleBottom", 0.9, bottom, 0.85},
        {"subtitleBottom", 0.5, bottom, 0.5},
        {"subtitleBottom", qint64(0), bottom, 0.08},
        {"captionOffsetX", -1.0, offsetX, -0.4},
        {"captionMode", u"source"_qs, mode, u"source"_qs},
        {"captionMode", u"both"_qs, mode, u"bilingual"_qs},
        {"autoTranslate", false, autoOn, false},
        {"autoTranslate", u"false"_qs, autoOn, true},
        {"captionOutline", qint64(35), outline, 35},
        {"captionOutline", u"35"_qs, outline, 0},
        {"captionOutline", 35.0, outline, 0},
        {"captionBoxHeight", qint64(31), boxHeight, 0},
        {"captionOutlineOpacity", qint64(5), outlineOpacity, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
        // A stored density can change the default line spacing, and the rejected spacing of 140
        // expects the plain default of 100.
        store->remove(u"captionDensity"_qs);
        const QVariant stored = c.stored;
        // Each type goes through its own setter so that it is not converted on the way in. The
        // qint64 cases fall through to the last branch.
        if (stored.typeId() == QMetaType::QString)
            store->setString(QString::fromLatin1(c.key), stored.toString());
        else if (stored.typeId() == QMetaType::Bool)
            store->setBool(QString::fromLatin1(c.key), stored.toBool());
        else if (stored.typeId() == QMetaType::Double)
            store->setDouble(QString::fromLatin1(c.key), stored.toDouble());
        else
            store->setInt(QString::fromLatin1(c.key), stored.toLongLong());
        // Read through the existing settings object without reopening, so a getter has to look at
        // the store's current value rather than one kept from construction.
        EXPECT_EQ(c.read(*settings), c.expected);
        store->remove(QString::fromLatin1(c.key));
    }
}

// The density is only a fallback. A spacing of 140 is out of range and ignored, so the result is
// still 89 from the density and not the general default of 100; the valid 120 then wins over it.
TEST_F(AppSettingsTest, OldCompactDensityDecidesTheDefaultLineSpacing)
{
    store->setString(u"captionDensity"_qs, u"compact"_qs);
    EXPECT_EQ(settings->captionLineSpacing(), 89);
    store->setInt(u"captionLineSpacing"_qs, 140);
    EXPECT_EQ(settings->captionLineSpacing(), 89);
    store->setInt(u"captionLineSpacing"_qs, 120);
    EXPECT_EQ(settings->captionLineSpacing(), 120);
}

// Setters clamp even where the getters ignore: setting a width of 10 stores 40, whereas a stored
// width of 30 reads as the default 90. An unknown colour has no nearest value, so "green" is
// stored as "white".
TEST_F(AppSettingsTest, SettersClampAndAlwaysNotify)
{
    ChangeCount changed(*settings);
    settings->setCaptionFontSize(100);
    settings->setCaptionFontSize(48); // same value: still a notification
    settings->setCaptionWidth(10);
    settings->setCaptionBackground(-5);
    settings->setCaptionSourceScale(200);
    settings->setCaptionLineSpacing(200);
    settings->setSubtitleBottom(0.0);
    settings->setCaptionOffsetX(0.5);
    settings->setCaptionTextColor(u"green"_qs);
    settings->setCaptionEffect(u"boxHeight", 99);
    settings->setCaptionEffect(u"shadowOpacity", 0);
    settings->setSubtitleMode(SubtitleMode::translated);
    settings->setAutoTranslate(false);
    settings->setUiLanguage(u"ja"_qs);
    settings->setAppearance(u"light"_qs);
    // One notification for each of the calls above, including the repeated font size. Adding a
    // setter call above means raising this number.
    EXPECT_EQ(changed.count(), 15);

    // The store is asked directly, because the getters apply rules of their own and could hide an
    // unclamped value that had been written.
    EXPECT_EQ(store->getInt(u"captionFontSize"_qs), 48);
    EXPECT_EQ(store->getInt(u"captionWidth"_qs), 40);
    EXPECT_EQ(store->getInt(u"captionBackground"_qs), 0);
    EXPECT_EQ(store->getInt(u"captionSourceScale"_qs), 100);
    EXPECT_EQ(store->getInt(u"captionLineSpacing"_qs), 130);
    EXPECT_EQ(store->getDouble(u"subtitleBottom"_qs), 0.02);
    EXPECT_EQ(store->getDouble(u"captionOffsetX"_qs), 0.4);
    EXPECT_EQ(store->getString(u"captionTextColor"_qs), u"white"_qs);
    EXPECT_EQ(store->getInt(u"captionBoxHeight"_qs), 30);
    EXPECT_EQ(store->getInt(u"captionShadowOpacity"_qs), 10);
    EXPECT_EQ(store->getString(u"captionMode"_qs), u"translated"_qs);

    // A listener sees the new value when it is called.
    int seen = 0;
    QObject::connect(settings.get(), &ChangeNotifier::changed, [&] { seen = settings->captionFontSize(); });
    settings->setCaptionFontSize(30);
    EXPECT_EQ(seen, 30);
}

// The pair is width, then font size. Two separate setter calls would notify twice, and the first
// listener call would see a half-applied preset.
TEST_F(AppSettingsTest, PresetWritesBothValuesWithOneNotification)
{
    ChangeCount changed(*settings);
    settings->applyCaptionPreset({80, 34});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(settings->captionWidth(), 80);
    EXPECT_EQ(settings->captionFontSize(), 34);
    EXPECT_EQ(matchingCaptionPreset(settings->captionStyle(), builtInCaptionPresets()), u"large"_qs);
}

TEST_F(AppSettingsTest, TargetLanguage)
{
    // An unknown language falls back to the locale's "de", yet still counts as chosen: that flag
    // follows the presence of a stored value, not its validity.
    store->setString(u"tgtLang"_qs, u"xx"_qs);
    EXPECT_EQ(settings->targetLanguage(), u"de"_qs);
    EXPECT_TRUE(settings->targetLanguageChosen());
    settings->setTargetLanguage(u"zh-hant"_qs);
    EXPECT_EQ(settings->targetLanguage(), u"zh-hant"_qs);
    // The options follow the new locale at once. Neither the "zh-hant" set above nor English is
    // added to them.
    locales = {u"hi-IN"_qs};
    EXPECT_EQ(settings->targetLanguageOptions(), (QStringList{u"hi"_qs, u"bn"_qs, u"ta"_qs}));
}

TEST_F(AppSettingsTest, MarksNotifyOnlyWhenTheyChangeSomething)
{
    ChangeCount changed(*settings);
    // Either key is enough to report a started translation. The first mark still notifies, because
    // it has to write hasStartedTranslation itself; the second finds it set and stays silent.
    store->setBool(u"vx.activation.first_translate"_qs, true);
    EXPECT_TRUE(settings->hasStartedTranslation());
    settings->markTranslationStarted();
    settings->markTranslationStarted();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(store->getBool(u"hasStartedTranslation"_qs), true);

    // Both keys must be false, since one that is true would be enough. These direct store writes
    // raise no notification, so the count below grows by just one, for the shortcut mark.
    store->setBool(u"hasStartedTranslation"_qs, false);
    store->setBool(u"vx.activation.first_translate"_qs, false);
    EXPECT_FALSE(settings->hasStartedTranslation());

    settings->markDesktopShortcutOffered();
    settings->markDesktopShortcutOffered();
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(settings->desktopShortcutOffered());
}

// Offsets are stored as whole tenths of a second within -100 to 100. Halves round away from zero:
// -0.25 s is -2.5 tenths and becomes -3, which reads as -0.3. A result of zero removes the entry,
// as 0.04 does.
TEST_F(AppSettingsTest, CaptionTimeOffsetsRoundToTenthsAndClamp)
{
    struct Case {
        double seconds;
        std::optional<int64_t> stored;
        double reads;
    };
    const Case cases[] = {
        {0.04, std::nullopt, 0.0},
        {12.3, 100, 10.0},
        {-0.25, -3, -0.3},
        {0.25, 3, 0.3},
        {-1e300, -100, -10.0},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt, 0.0},
        {std::numeric_limits<double>::infinity(), std::nullopt, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        // Puts an entry in place first, so a missing one afterwards proves removal and not merely
        // that nothing was written.
        settings->setCaptionTimeOffset(u"m1"_qs, 5);
        settings->setCaptionTimeOffset(u"m1"_qs, c.seconds);
        const auto map = nlohmann::json::parse(store->getString(u"captionOffsets"_qs)->toStdString());
        if (c.stored)
            EXPECT_EQ(map.at("m1").get<int64_t>(), *c.stored);
        else
            EXPECT_FALSE(map.contains("m1"));
        EXPECT_DOUBLE_EQ(settings->captionTimeOffset(u"m1"_qs), c.reads);
    }
}

// The order of members in the stored JSON is the age of the entries. With 200 offsets as the
// limit, rewriting v0 moves it to the end, so adding v200 pushes out v1 and leaves v2 in front.
TEST_F(AppSettingsTest, PerVideoMapsDropTheOldestAndReinsertAtTheEnd)
{
    for (int i = 0; i < 200; ++i)
        settings->setCaptionTimeOffset(QStringLiteral("v%1").arg(i), 1);
    settings->setCaptionTimeOffset(u"v0"_qs, 2); // rewritten: now the newest
    settings->setCaptionTimeOffset(u"v200"_qs, 1);
    EXPECT_EQ(settings->captionTimeOffset(u"v0"_qs), 2.0);
    EXPECT_EQ(settings->captionTimeOffset(u"v1"_qs), 0.0);
    EXPECT_EQ(settings->captionTimeOffset(u"v2"_qs), 1.0);
    // An ordered_json keeps the order of the text. The plain json type sorts its keys, which would
    // hide which entry is oldest.
    const auto offsets = nlohmann::ordered_json::parse(store->getString(u"captionOffsets"_qs)->toStdString());
    EXPECT_EQ(offsets.size(), 200u);
    EXPECT_EQ(offsets.begin().key(), "v2");
    EXPECT_EQ(std::prev(offsets.end()).key(), "v200");

    // Source languages have a smaller limit of 20, so the 21st write drops v0. They live in a map
    // of their own, so the offsets under the same names play no part.
    for (int i = 0; i < 21; ++i)
        settings->setSourceLanguageFor(QStringLiteral("v%1").arg(i), u"ja"_qs);
    EXPECT_EQ(settings->sourceLanguageFor(u"v0"_qs), u""_qs);
    EXPECT_EQ(settings->sourceLanguageFor(u"v1"_qs), u"ja"_qs);
    EXPECT_EQ(settings->sourceLanguageFor(u"v20"_qs), u"ja"_qs);
}

TEST_F(AppSettingsTest, SourceLanguageTagsMustBeLowerCase)
{
    settings->setSourceLanguageFor(u"a"_qs, u"zh-hant"_qs);
    EXPECT_EQ(settings->sourceLanguageFor(u"a"_qs), u"zh-hant"_qs);
    // A rejected tag does not leave the earlier one in force: "zh-hant" is gone and the video
    // reads as having no language.
    settings->setSourceLanguageFor(u"a"_qs, u"pt-BR"_qs);
    EXPECT_EQ(settings->sourceLanguageFor(u"a"_qs), u""_qs);
    // A pattern ending in a dollar sign can match before a final line break in some regex engines,
    // so this guards the full-text match.
    settings->setSourceLanguageFor(u"a"_qs, u"en\n"_qs); // the whole text, no final line break
    EXPECT_EQ(settings->sourceLanguageFor(u"a"_qs), u""_qs);
    settings->setSourceLanguageFor(u"b"_qs, u"ja"_qs);
    settings->setSourceLanguageFor(u"b"_qs, u""_qs);
    // Looks at the raw text, since the getter returns an empty string both for a missing entry and
    // for a stored empty one.
    EXPECT_FALSE(store->getString(u"videoSrcLang"_qs)->contains(u"\"b\""_qs));
}

TEST_F(AppSettingsTest, DamagedMapsReadEmptyAndTheNextWriteRepairsThem)
{
    store->setString(u"captionOffsets"_qs, u"[1,2]"_qs);
    EXPECT_EQ(settings->captionTimeOffset(u"a"_qs), 0.0);
    // Entries are judged one by one. The 5.0 is not an integer and "7" is a string, so both are
    // skipped; 500 is clamped to 100 tenths, or 10 s, and -7 is -0.7 s.
    store->setString(u"captionOffsets"_qs, u"{\"a\":5.0,\"b\":\"7\",\"c\":500,\"d\":-7}"_qs);
    EXPECT_EQ(settings->captionTimeOffset(u"a"_qs), 0.0);
    EXPECT_EQ(settings->captionTimeOffset(u"c"_qs), 10.0);
    EXPECT_DOUBLE_EQ(settings->captionTimeOffset(u"d"_qs), -0.7);
    // A write saves the map as it was read, not the raw text: a and b disappear, c is stored as
    // 100, and the new entry goes to the end.
    settings->setCaptionTimeOffset(u"e"_qs, 1);
    EXPECT_EQ(*store->getString(u"captionOffsets"_qs), u"{\"c\":100,\"d\":-7,\"e\":10}"_qs);

    store->setString(u"sourcePrefs"_qs, u"not json"_qs);
    EXPECT_FALSE(settings->sourcePreference(u"file"_qs));
    settings->rememberSource(u"file"_qs, RememberedSource::track);
    // Without a key there is nothing to remember under, so this call leaves the map alone. The
    // exact text checked below would reveal a stray entry.
    settings->rememberSource(std::nullopt, RememberedSource::asr);
    EXPECT_EQ(settings->sourcePreference(u"file"_qs), RememberedSource::track);
    EXPECT_FALSE(settings->sourcePreference(std::nullopt));
    EXPECT_EQ(*store->getString(u"sourcePrefs"_qs), u"{\"file\":\"track\"}"_qs);
    // Names are matched by exact case, so "ASR" counts as no preference.
    store->setString(u"sourcePrefs"_qs, u"{\"file\":\"ASR\"}"_qs);
    EXPECT_FALSE(settings->sourcePreference(u"file"_qs));
}

TEST_F(AppSettingsTest, LoadRemovesTheRetiredSourceLanguageKey)
{
    store->setString(u"srcLang"_qs, u"en"_qs);
    // Puts the key on disk before loading. Otherwise the check of the file below could pass
    // without the removal ever having been saved.
    ASSERT_TRUE(store->flush());
    auto loaded = test::runTask(AppSettings::load(store, [] { return QStringList{}; }));
    EXPECT_FALSE(store->containsKey(u"srcLang"_qs));
    // A second store opened from the file shows that the removal reached the disk and not just the
    // shared store in memory.
    EXPECT_FALSE(PreferencesStore::open(store->file())->containsKey(u"srcLang"_qs));
    // The locale list is empty here, so the default target language is English.
    EXPECT_EQ(loaded->targetLanguage(), u"en"_qs);
}

TEST_F(AppSettingsTest, EverySettingSurvivesARestart)
{
    settings->setUiLanguage(u"ko"_qs);
    settings->setAppearance(u"system"_qs);
    settings->setAutoTranslate(false);
    settings->setSubtitleMode(SubtitleMode::source);
    settings->setCaptionFontSize(30);
    settings->setCaptionWidth(70);
    settings->setCaptionBackground(40);
    settings->setCaptionSourceScale(80);
    settings->setCaptionLineSpacing(110);
    settings->setCaptionTextColor(u"yellow"_qs);
    // The values 0.25 and -0.125 are exact in binary, so they can be compared for equality after
    // being written and read back.
    settings->setSubtitleBottom(0.25);
    settings->setCaptionOffsetX(-0.125);
    settings->setCaptionEffect(u"shadow", 12);
    settings->setTargetLanguage(u"yue"_qs);
    settings->markTranslationStarted();
    settings->markDesktopShortcutOffered();
    settings->setCaptionTimeOffset(u"media"_qs, -1.5);
    settings->setSourceLanguageFor(u"video"_qs, u"fr"_qs);
    settings->rememberSource(u"file"_qs, RememberedSource::asr);
    // Taken as a copy before reopening, because reopen() destroys the settings object it came
    // from.
    const CaptionStyle before = settings->captionStyle();

    reopen();
    EXPECT_EQ(settings->uiLanguage(), u"ko"_qs);
    EXPECT_EQ(settings->appearance(), u"system"_qs);
    EXPECT_FALSE(settings->autoTranslate());
    EXPECT_EQ(settings->captionStyle(), before);
    EXPECT_EQ(settings->captionStyle().bottom, 0.25);
    EXPECT_EQ(settings->captionEffect(u"shadow"), 12);
    EXPECT_EQ(settings->targetLanguage(), u"yue"_qs);
    EXPECT_TRUE(settings->hasStartedTranslation());
    EXPECT_TRUE(settings->desktopShortcutOffered());
    EXPECT_EQ(settings->captionTimeOffset(u"media"_qs), -1.5);
    EXPECT_EQ(settings->sourceLanguageFor(u"video"_qs), u"fr"_qs);
    EXPECT_EQ(settings->sourcePreference(u"file"_qs), RememberedSource::asr);
}

// For web addresses the part after # is only a position in the page, so it must not split one
// video into several keys; the query stays because it can select the video. The scheme is also
// lowered, so HTTP and http share a key. In a file path or another scheme, # belongs to the name
// and the text is left untouched.
TEST(VideoLanguageKey, WebAddressesLoseTheirFragment)
{
    EXPECT_EQ(videoLanguageKey(u"https://example.com/v?id=1#t=30"_qs), u"https://example.com/v?id=1"_qs);
    EXPECT_EQ(videoLanguageKey(u"HTTP://example.com/a#b"_qs), u"http://example.com/a"_qs);
    EXPECT_EQ(videoLanguageKey(u"/home/me/clip#1.mp4"_qs), u"/home/me/clip#1.mp4"_qs);
    EXPECT_EQ(videoLanguageKey(u"private-content:abc#x"_qs), u"private-content:abc#x"_qs);
}

} // namespace
} // namespace vx
