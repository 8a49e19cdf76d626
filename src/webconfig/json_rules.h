// The value rules every configuration parser shares: what counts as an integer, how big a
// document is, which member names an object may hold, whole-text pattern matches.
// Pure functions; safe on any thread.
#pragma once

#include "base/json.h"

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

class QRegularExpression;

namespace vx {

// The one reading of "integer" for delivered documents: a JSON integer literal (5, not 5.0
// and not 5e0) whose value lies in [lo, hi]. 2147483648 is an integer, and so is refused
// by a 32-bit range rather than by its type.
std::optional<int64_t> integerIn(const OrderedJson &value, int64_t lo, int64_t hi);
// Any JSON number, integer or real, as a double.
std::optional<double> numberOf(const OrderedJson &value);

// Bytes of the value's compact UTF-8 JSON text: the measure of every size limit.
int64_t jsonByteSize(const OrderedJson &value);

// An object whose member names are all among `names`.
bool onlyKeys(const OrderedJson &object, std::initializer_list<std::string_view> names);

// The member, or nothing when `object` is not an object or lacks it.
const OrderedJson *member(const OrderedJson &object, std::string_view name);
// The member when it is an object.
const OrderedJson *objectMember(const OrderedJson &object, std::string_view name);

// A text value as QString.
std::optional<QString> textOf(const OrderedJson &value);
// The member when it is a text; nothing when it is missing or of another type.
std::optional<QString> textMember(const OrderedJson &object, std::string_view name);

// The whole text matches (no partial match, no trailing-newline slack). Build the expression
// with anchoredRegex so "^...$" patterns cannot match "abc\n".
bool fullMatch(const QRegularExpression &re, const QString &text);
QRegularExpression anchoredRegex(const char *pattern);

} // namespace vx
