// mpv_node values owned in RAII wrappers, and their conversion to and from QVariant.
// Pure data; safe on any thread (the node memory belongs to the wrapper that made it).
#pragma once

#include <QVariant>

#include <mpv/client.h>

#include <memory>

namespace vx::mpv {

// A node tree built from a QVariant: strings, integers, reals, booleans, lists and maps
// (QVariantList, QStringList, QVariantMap); an invalid QVariant is MPV_FORMAT_NONE. Everything
// the tree points at is owned here and freed with it, so a node handed to a set call never
// leaks and never outlives its storage.
class NodeBuilder {
public:
    explicit NodeBuilder(const QVariant &value);
    ~NodeBuilder();
    NodeBuilder(const NodeBuilder &) = delete;
    NodeBuilder &operator=(const NodeBuilder &) = delete;

    mpv_node *node() { return &_root; }

private:
    struct Storage;
    void fill(mpv_node &dst, const QVariant &src);

    mpv_node _root{};
    std::unique_ptr<Storage> _storage;
};

// Strings become QString (UTF-8), flags bool, int64 qlonglong, doubles double, arrays
// QVariantList, maps QVariantMap (later duplicate keys win), NONE and unknown formats an
// invalid QVariant. Byte arrays become QByteArray.
QVariant toVariant(const mpv_node &node);

// A property value of a simple format (string, flag, int64, double, node) as a QVariant.
QVariant toVariant(mpv_format format, const void *data);

} // namespace vx::mpv
