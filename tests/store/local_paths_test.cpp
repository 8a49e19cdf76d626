// Local path helpers on both separators.
#include "src/store/local_paths.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Both separators count on every platform, even mixed in one path: C:/mixed\sep/x.mp4 splits at
// the last one, and its folder is sep.
TEST(LocalPaths, NamesAndDirectories)
{
    struct Case {
        const char *path;
        const char *name;
        const char *directory;
        const char *folder;
    };
    // The folder name is for display, so generated directory names yield an empty one: a UUID in
    // either case, or twelve digits directly below file_picker. One character fewer, or another
    // parent such as picker, and the name is shown. The directory itself is returned in full each
    // time, except that a file in the root gives an empty one.
    const Case cases[] = {
        {"C:\\Videos\\Trips\\a b.mkv", "a b.mkv", "C:\\Videos\\Trips", "Trips"},
        {"/home/zoë/Videos/clip.mp4", "clip.mp4", "/home/zoë/Videos", "Videos"},
        {"clip.mp4", "clip.mp4", "", ""},
        {"/clip.mp4", "clip.mp4", "", ""},
        {"Videos/clip.mp4", "clip.mp4", "Videos", "Videos"},
        {"C:/mixed\\sep/x.mp4", "x.mp4", "C:/mixed\\sep", "sep"},
        {"/a/folder/", "", "/a/folder", "folder"},
        {"/x/3F2504E0-4F89-11D3-9A0C-0305E82C3301/clip.mp4", "clip.mp4", "/x/3F2504E0-4F89-11D3-9A0C-0305E82C3301", ""},
        {"/x/3f2504e0-4f89-11d3-9a0c-0305e82c3301/clip.mp4", "clip.mp4", "/x/3f2504e0-4f89-11d3-9a0c-0305e82c3301", ""},
        {"/x/3f2504e0-4f89-11d3-9a0c-0305e82c330/clip.mp4", "clip.mp4", "/x/3f2504e0-4f89-11d3-9a0c-0305e82c330",
         "3f2504e0-4f89-11d3-9a0c-0305e82c330"},
        {"/cache/file_picker/123456789012/clip.mp4", "clip.mp4", "/cache/file_picker/123456789012", ""},
        {"/cache/file_picker/12345678901/clip.mp4", "clip.mp4", "/cache/file_picker/12345678901", "12345678901"},
        {"/cache/picker/123456789012/clip.mp4", "clip.mp4", "/cache/picker/123456789012", "123456789012"},
    };
    for (const Case &c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(localFileName(path), QString::fromUtf8(c.name)) << c.path;
        EXPECT_EQ(localDisplayName(path), QString::fromUtf8(c.name)) << c.path;
        EXPECT_EQ(localDirectory(path), QString::fromUtf8(c.directory)) << c.path;
        EXPECT_EQ(localFolderName(path), QString::fromUtf8(c.folder)) << c.path;
    }
}

TEST(LocalPaths, KnownNonMediaFiles)
{
    // Only the last extension of the file name counts, ignoring case and a trailing blank. A
    // leading dot as in .txt starts a name, not an extension, and the dot in /dir.txt/movie
    // belongs to the directory.
    const std::pair<const char *, bool> cases[] = {
        {"notes.txt", true},       {"C:\\x\\NOTES.TXT ", true},
        {"/a/b/photo.JPeG", true}, {"movie.mkv", false},
        {".txt", false},           {"name.", false},
        {"README", false},         {"archive.tar.gz", true},
        {"/dir.txt/movie", false}, {"subs.srt", true},
        {"lib.dylib", true},       {"clip.mp4", false},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(isKnownNonMediaFile(QString::fromUtf8(path)), expected) << path;
}

TEST(LocalPaths, ContentSources)
{
    // The scheme has to stand at the very start.
    EXPECT_TRUE(isContentSource(QStringLiteral("content://media/1")));
    EXPECT_FALSE(isContentSource(QStringLiteral("/content://x")));
    EXPECT_FALSE(isContentSource(QStringLiteral("C:\\content\\x.mp4")));
    // The name suffix is cut from content addresses only; in an ordinary path a # may be part of
    // the file name.
    EXPECT_EQ(contentUriOf(QStringLiteral("/videos/a#vx-name=b.mp4")), QStringLiteral("/videos/a#vx-name=b.mp4"));
    EXPECT_EQ(contentUriOf(QStringLiteral("content://media/1#vx-name=b.mp4")), QStringLiteral("content://media/1"));
    EXPECT_EQ(contentUriOf(QStringLiteral("content://media/1")), QStringLiteral("content://media/1"));
}

} // namespace
} // namespace vx
