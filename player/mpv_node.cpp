/*
 * Converts QVariant values to mpv_node trees and back. Building is recursive: fill writes each
 * node in place inside its parent's array, while the strings, arrays and list headers it points at
 * are appended to the builder's Storage. Reading back recurses the same way but copies everything
 * out, so the resulting QVariant holds no pointer into libmpv's memory. The format-and-pointer
 * overload unwraps a property value and hands whole nodes to the tree overload.
 */
#include "player/mpv_node.h"

#include "base/meta_type.h"

#include <QStringList>

#include <deque>
#include <vector>

namespace vx::mpv {

// Deques keep element addresses stable while the tree grows, so child pointers stay valid.
struct NodeBuilder::Storage {
    std::deque<QByteArray> strings;
    std::deque<mpv_node_list> lists;
    // Each inner vector gets its final size when it is added and must not be resized afterwards,
    // since nodes hold its data() pointer.
    std::deque<std::vector<mpv_node>> nodeArrays;
    std::deque<std::vector<char *>> keyArrays;

    char *keep(const QByteArray &bytes)
    {
        // The copy shares its buffer with the caller's array until the non-const data() below
        // detaches it, so the returned pointer belongs to the deque's element alone.
        strings.push_back(bytes);
        // QByteArray data is NUL-terminated; the deque owns it until the builder goes.
        return strings.back().data();
    }
};

NodeBuilder::NodeBuilder(const QVariant &value) : _storage(std::make_unique<Storage>())
{
    fill(_root, value);
}

// Defined here because unique_ptr needs the complete Storage type to delete it.
NodeBuilder::~NodeBuilder() = default;

void NodeBuilder::fill(mpv_node &dst, const QVariant &src)
{
    dst = mpv_node{};
    if (isIntegerMetaType(src.typeId())) {
        dst.format = MPV_FORMAT_INT64;
        dst.u.int64 = src.toLongLong();
        return;
    }
    switch (src.typeId()) {
    case QMetaType::UnknownType:
        dst.format = MPV_FORMAT_NONE;
        return;
    case QMetaType::Bool:
        dst.format = MPV_FORMAT_FLAG;
        dst.u.flag = src.toBool() ? 1 : 0;
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        dst.format = MPV_FORMAT_DOUBLE;
        dst.u.double_ = src.toDouble();
        return;
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList items = src.toList();
        // The reference must survive the recursion: for [1, [2, 3]] the outer array of two nodes
        // is added first, and the inner one joins the same deque while the outer is still being
        // filled.
        auto &nodes = _storage->nodeArrays.emplace_back(size_t(items.size()));
        for (qsizetype i = 0; i < items.size(); ++i)
            fill(nodes[size_t(i)], items.at(i));
        auto &list = _storage->lists.emplace_back();
        list.num = int(items.size());
        // An empty list stays an array, with num 0 and null values, and does not become
        // MPV_FORMAT_NONE.
        list.values = nodes.empty() ? nullptr : nodes.data();
        list.keys = nullptr;
        dst.format = MPV_FORMAT_NODE_ARRAY;
        dst.u.list = &list;
        return;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = src.toMap();
        auto &nodes = _storage->nodeArrays.emplace_back(size_t(map.size()));
        auto &keys = _storage->keyArrays.emplace_back(size_t(map.size()));
        size_t i = 0;
        for (auto it = map.cbegin(); it != map.cend(); ++it, ++i) {
            // Key and value share index i, which is how libmpv pairs them; QVariantMap iterates in
            // ascending key order, so {b: 1, a: 2} is sent as a, b.
            keys[i] = _storage->keep(it.key().toUtf8());
            fill(nodes[i], it.value());
        }
        auto &list = _storage->lists.emplace_back();
        list.num = int(map.size());
        list.values = nodes.empty() ? nullptr : nodes.data();
        list.keys = keys.empty() ? nullptr : keys.data();
        dst.format = MPV_FORMAT_NODE_MAP;
        dst.u.list = &list;
        return;
    }
    default:
        // Strings land here, as does any type without a case above; one that QVariant cannot
        // convert to text becomes an empty string.
        dst.format = MPV_FORMAT_STRING;
        dst.u.string = _storage->keep(src.toString().toUtf8());
        return;
    }
}

QVariant toVariant(const mpv_node &node)
{
    switch (node.format) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
        return node.u.string ? QString::fromUtf8(node.u.string) : QString();
    case MPV_FORMAT_FLAG:
        return node.u.flag != 0;
    case MPV_FORMAT_INT64:
        return qlonglong(node.u.int64);
    case MPV_FORMAT_DOUBLE:
        return node.u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
        QVariantList list;
        if (node.u.list) {
            list.reserve(node.u.list->num);
            for (int i = 0; i < node.u.list->num; ++i)
                list.append(toVariant(node.u.list->values[i]));
        }
        return list;
    }
    case MPV_FORMAT_NODE_MAP: {
        QVariantMap map;
        if (node.u.list) {
            for (int i = 0; i < node.u.list->num; ++i) {
                // A missing key reads as an empty one, so several such entries collapse into the
                // last.
                const char *key = node.u.list->keys ? node.u.list->keys[i] : nullptr;
                map.insert(key ? QString::fromUtf8(key) : QString(), toVariant(node.u.list->values[i]));
            }
        }
        return map;
    }
    case MPV_FORMAT_BYTE_ARRAY:
        // The size is passed explicitly, so zero bytes inside the data are kept.
        if (node.u.ba && node.u.ba->data)
            return QByteArray(static_cast<const char *>(node.u.ba->data), qsizetype(node.u.ba->size));
        return QByteArray();
    default:
        return {};
    }
}

QVariant toVariant(mpv_format format, const void *data)
{
    if (!data)
        return {};
    switch (format) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING: {
        // For string formats data points at a char pointer, not at the characters, hence the extra
        // dereference.
        const char *text = *static_cast<char *const *>(data);
        return text ? QString::fromUtf8(text) : QString();
    }
    case MPV_FORMAT_FLAG:
        return *static_cast<const int *>(data) != 0;
    case MPV_FORMAT_INT64:
        return qlonglong(*static_cast<const int64_t *>(data));
    case MPV_FORMAT_DOUBLE:
        return *static_cast<const double *>(data);
    case MPV_FORMAT_NODE:
        return toVariant(*static_cast<const mpv_node *>(data));
    default:
        return {};
    }
}

} // namespace vx::mpv
