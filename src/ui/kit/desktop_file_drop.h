// While the shell is shown: opens the launch file of this start, files dropped on the window
// and the files of later starts that the host forwards ("veltrano/file_drop").
// Thread contract: UI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

namespace vx {

class BinaryMessenger;
class MethodChannel;

inline constexpr char kViaSystemOpen[] = "system_open";
inline constexpr char kViaDrop[] = "drop";

class DesktopFileDrop : public QWidget {
    Q_OBJECT
public:
    using OnOpen = std::function<void(const QString &path, const QString &via)>;

    // Shows `child` unchanged. Takes the pending launch file and opens it after the first turn
    // of the event loop, if this view still exists then.
    DesktopFileDrop(BinaryMessenger &messenger, OnOpen onOpen, QWidget *child, QWidget *parent = nullptr);
    ~DesktopFileDrop() override;

    QWidget *child() const { return _child; }

private:
    std::unique_ptr<MethodChannel> _channel;
    OnOpen _onOpen;
    QWidget *_child;
};

} // namespace vx
