// Desktop notifications through the freedesktop notification service (libnotify over the
// session bus). Nothing here waits for the user or handles a click: a notification is posted
// and forgotten.
// Thread rule: safe from any thread; a call blocks for one D-Bus round trip, so callers on the
// runtime use its blocking pool.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qv::shell {

// Fails with "Notification failed: <cause>" when no notification service answers (no session
// bus, no notification daemon).
Status show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace qv::shell
