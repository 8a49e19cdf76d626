// The root view's acquisition survey prompt: after a translated viewing it offers the survey
// over the root navigator, chained behind the analytics observer the composition root set.
// Thread contract: UI thread only.
#pragma once

#include <memory>

namespace vx {

class AcquisitionPrompt;
class AppLifecycle;
class AppServices;
class Navigator;

// Creates the prompt and chains its observer after the one already installed; the caller keeps
// the prompt for as long as the root view lives.
std::unique_ptr<AcquisitionPrompt> acquisitionPrompt(AppServices &services, Navigator *navigator,
                                                     AppLifecycle *lifecycle);

} // namespace vx
