// The file-information sheet of the player: which rows it shows (a pure rule over what is
// known of the file) and the sheet itself, each row a small label over a selectable value.
// Thread contract: UI thread only for the widget; the rows rule is pure.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vx {

class ModalRoute;
class Navigator;

struct FileInfoFacts {
    QString path;
    std::optional<int64_t> sizeBytes; // none when the size could not be read
    std::chrono::microseconds duration{0};
    std::optional<int> width; // as the player reports the picture
    std::optional<int> height;
};

struct FileInfoRow {
    QString label;
    QString value;
    friend bool operator==(const FileInfoRow &, const FileInfoRow &) = default;
};

// Name always; location when the folder is not empty; size when known; duration when above
// zero; resolution ("1920 × 1080") when both sides are known and the width is above zero.
std::vector<FileInfoRow> fileInfoRows(const FileInfoFacts &facts);

class FileInfoSheet : public QWidget {
    Q_OBJECT
public:
    explicit FileInfoSheet(const std::vector<FileInfoRow> &rows, QWidget *parent = nullptr);
};

// Opens the sheet titled "文件信息" over the navigator.
ModalRoute *openFileInfoSheet(Navigator &navigator, const std::vector<FileInfoRow> &rows);

} // namespace vx
