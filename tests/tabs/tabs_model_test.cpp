/*
 * Checks what TabsModel restores from stored text, which tab it makes active and what it writes
 * back. Each test fills a MemoryStorage, loads a model from it with loadNow, and then compares the
 * model's tabs or the recorded writes with literal values. The storage functions point into the
 * MemoryStorage, so it is declared before the model and outlives it.
 */
#include "src/tabs/tabs_model.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace vx {
namespace {

// The preferences key as a plain value, with every write kept.
struct MemoryStorage {
    // No value stands for a first start, where the key was not yet stored.
    std::optional<QString> stored;
    QStringList writes;

    TabsStorage storage()
    {
        return {[this] { return stored; },
                [this](const QString &text) {
                    writes << text;
                    stored = text;
                }};
    }
};

// The fixed title "t" differs from every file name, so a test can tell whether a restored title
// came from the entry or from its path.
QString localTabs(int count)
{
    QStringList entries;
    for (int i = 0; i < count; ++i)
        entries << QStringLiteral(R"({"kind":"local","url":null,"localPath":"/v/%1.mkv","title":"t"})").arg(i);
    return QStringLiteral(R"({"tabs":[%1],"active":0})").arg(entries.join(QLatin1Char(',')));
}

// One "kind:title" entry for each tab in order; a tab without a title ends at the colon, as in
// "start:".
QStringList titles(const TabsModel &model)
{
    QStringList out;
    for (const auto &tab : model.tabs())
        out << tabKindName(tab->kind) + QLatin1Char(':') + tab->title;
    return out;
}

TEST(TabsModelTest, AFirstStartHasOneActiveStartTabAndWritesNothing)
{
    MemoryStorage memory;
    auto model = TabsModel::loadNow(memory.storage());
    ASSERT_EQ(model->tabs().size(), 1u);
    EXPECT_EQ(model->active(), 0);
    EXPECT_EQ(model->activeTab().kind, TabKind::start);
    EXPECT_TRUE(memory.writes.isEmpty());
}

TEST(TabsModelTest, KeepsTheLastElevenRestoredTabsAndAddsTheActiveStartTab)
{
    MemoryStorage memory;
    // The entries run from 0.mkv to 14.mkv. Keeping the last eleven drops 0 to 3, so 4.mkv comes
    // first, 14.mkv stands at index 10 and the added start tab at index 11.
    memory.stored = localTabs(15);
    auto model = TabsModel::loadNow(memory.storage());
    ASSERT_EQ(model->tabs().size(), 12u);
    EXPECT_EQ(model->active(), 11);
    EXPECT_EQ(model->tabs().front()->title, QStringLiteral("4.mkv"));
    EXPECT_EQ(model->tabs()[10]->title, QStringLiteral("14.mkv"));
    EXPECT_EQ(model->activeTab().kind, TabKind::start);
    // Ids come from one counter and never repeat.
    for (size_t i = 1; i < model->tabs().size(); ++i)
        EXPECT_GT(model->tabs()[i]->id, model->tabs()[i - 1]->id);
}

TEST(TabsModelTest, RestoresUsableEntriesAndSkipsTheOthersOneByOne)
{
    MemoryStorage memory;
    memory.stored = QStringLiteral(R"({"tabs":[
        {"kind":"local","url":null,"localPath":"C:\\v\\clip.mp4","title":"renamed"},
        {"kind":"local","localPath":42,"title":"numeric path"},
        {"kind":"web","url":"https://a.test/p","title":null},
        {"kind":"web","title":"no url"},
        {"kind":"start"},
        {"kind":"web","url":"https://b.test","title":"B"}]})");
    auto model = TabsModel::loadNow(memory.storage());
    // The local title comes from the path, not from "renamed". The numeric path and the missing
    // url drop their entries, a null title becomes empty, and the stored start entry does not keep
    // its place before B.
    EXPECT_EQ(titles(*model), (QStringList{"local:clip.mp4", "web:", "web:B", "start:"}));
    EXPECT_EQ(model->tabs()[1]->url, QStringLiteral("https://a.test/p"));
}

TEST(TabsModelTest, TextOfAnotherShapeRestoresNoTab)
{
    // The fourth text holds a usable local entry beside a plain number: an entry that is no object
    // discards the whole list, unlike the unusable objects skipped singly in the test above.
    for (const char *text :
         {"not json", "[]", R"({"tabs":{}})", R"({"tabs":[1,{"kind":"local","localPath":"/a"}]})", R"("just text")"}) {
        MemoryStorage memory;
        memory.stored = QString::fromUtf8(text);
        auto model = TabsModel::loadNow(memory.storage());
        EXPECT_EQ(titles(*model), QStringList{"start:"}) << text;
        EXPECT_EQ(model->active(), 0) << text;
    }
}

TEST(TabsModelTest, EveryChangeSavesTheStoredFormThenNotifies)
{
    MemoryStorage memory;
    memory.stored = QStringLiteral(R"({"tabs":[{"kind":"web","url":"https://a.test","title":"A"}]})");
    auto model = TabsModel::loadNow(memory.storage());
    int notified = 0;
    QObject::connect(model.get(), &ChangeNotifier::changed, [&] {
        ++notified;
        // The counter is raised first, so the nth notification must find exactly n writes; a write
        // made while loading would break this too.
        EXPECT_EQ(memory.writes.size(), notified); // saved before listeners hear of it
    });

    model->navigate(model->activeTab(), QStringLiteral("/v/movie.mkv"), QStringLiteral("drop"));
    EXPECT_EQ(model->activeTab().title, QStringLiteral("movie.mkv"));
    EXPECT_EQ(model->activeTab().via, QStringLiteral("drop"));
    // The text is compared literally, so key order and the explicit nulls count. The via value
    // stays in memory and is not stored.
    EXPECT_EQ(memory.writes.last(),
              R"({"tabs":[{"kind":"web","url":"https://a.test","localPath":null,"title":"A"},)"
              R"({"kind":"local","url":null,"localPath":"/v/movie.mkv","title":"movie.mkv"}],"active":1})");

    model->reset(model->activeTab());
    // The reset tab is a start tab again and is left out, so the active index goes from 1 to 0,
    // the one entry still stored.
    EXPECT_EQ(memory.writes.last(),
              R"({"tabs":[{"kind":"web","url":"https://a.test","localPath":null,"title":"A"}],"active":0})");
    EXPECT_EQ(notified, 2);

    MemoryStorage empty;
    auto fresh = TabsModel::loadNow(empty.storage());
    fresh->reset(fresh->activeTab());
    // Resetting a tab that is already a start tab still writes, and with no entries left the index
    // is 0.
    EXPECT_EQ(empty.writes.last(), R"({"tabs":[],"active":0})");
}

} // namespace
} // namespace vx
