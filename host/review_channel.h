// The host's answer on veltrano/review: asking the store for a rating on behalf of the main
// window. An install without a package identity (every install on this platform) answers
// "no_package" at once and never asks a store.
#pragma once

#include "engine/method_channel.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;

namespace vx {

inline constexpr char kReviewNoPackage[] = "no_package";

// "<word>:0x" followed by the code in eight upper-case hexadecimal digits.
QString FormatHResultText(const QString &word, uint32_t code);

// Answers one "request" call. Without a package identity: "no_package" at once.
void RequestStoreReview(QWidget *window, MethodReply reply);

// Created by the main window when the engine starts, with that window; the window owns it.
// "request" (exactly) asks the store; every other method is not implemented.
std::unique_ptr<MethodChannel> ReviewChannel(BinaryMessenger &messenger, QWidget *window);

} // namespace vx
