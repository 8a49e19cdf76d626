#include "base/change_notifier.h"
