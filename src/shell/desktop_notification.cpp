/*
 * Posts a title and body through libnotify, which is initialised on the first call, and turns each
 * failure on the way into a Status that carries its cause.
 */
#include "shell/desktop_notification.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <string>

namespace qv::shell {
namespace {

struct GObjectUnref {
    void operator()(NotifyNotification* n) const { g_object_unref(n); }
};
using NotificationPtr = std::unique_ptr<NotifyNotification, GObjectUnref>;

// A failed first attempt is kept too: later calls return false without trying again. Threads that
// arrive during that attempt wait in call_once for its result.
bool notification_library_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = notify_init("Qel") != FALSE; });
    return ready;
}

}  // namespace

Status show_desktop_notification(std::string_view title, std::string_view body) {
    if (!notification_library_ready()) return fail("Notification failed: libnotify did not initialise");
    // A string_view need not end in a null byte, which the C calls below rely on.
    const std::string title_text(title), body_text(body);
    NotificationPtr note(notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr));
    if (!note) return fail("Notification failed: could not create the notification");
    GError* error = nullptr;
    if (!notify_notification_show(note.get(), &error)) {
        // Copied here because g_error_free releases the message.
        std::string cause = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return fail("Notification failed: " + cause, ErrorKind::Unavailable);
    }
    return {};
}

}  // namespace qv::shell
