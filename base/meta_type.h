// Type questions about QVariant contents that several rooms ask the same way.
#pragma once

#include <QMetaType>

namespace vx {

// Every integral QMetaType id, signed or not, from char-sized to 64 bits (Bool is not one).
inline bool isIntegerMetaType(int typeId)
{
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

} // namespace vx
