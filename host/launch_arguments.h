// The launch arguments of one start and the byte format in which a later start forwards
// them to the running instance.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringList>

namespace vx {

// UTF-8 strings, in command-line order, without the program path.
using LaunchArguments = QList<QByteArray>;

// The forwarding message's tag: the four ASCII bytes "VX0L" read as a big-endian number.
inline constexpr quint32 kLaunchMessageTag = 0x5658304C;
// Each argument is cut to this many UTF-16 units, as the system's own command line is.
inline constexpr qsizetype kMaxArgumentUnits = 32767;

// One argument as the system handed it over: at most kMaxArgumentUnits UTF-16 units (cut at
// a character boundary), and strictly UTF-8. Anything not well-formed gives "", as does null.
QByteArray WideToUtf8(const char *text);

// argv without argv[0], each through WideToUtf8; an argument that gives "" stays in place.
LaunchArguments ReadLaunchArguments(int argc, const char *const *argv);

// Arguments joined with one NUL byte between neighbours; no terminator, no length prefix.
QByteArray JoinLaunchArguments(const LaunchArguments &arguments);
// The inverse: an empty payload gives an empty list, every NUL ends one argument (empty ones
// included), and the text after the last NUL is the last argument.
LaunchArguments SplitLaunchPayload(QByteArrayView payload);

// As texts for the channel and the entry point; an argument that is not well-formed UTF-8
// (possible only for bytes that came over the socket) becomes "".
QStringList LaunchArgumentTexts(const LaunchArguments &arguments);

} // namespace vx
