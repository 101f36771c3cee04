#include "integrations/meeting_sync.h"

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/guarded.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/state.h"
#include "integrations/meeting_sync_payload.h"
#include "integrations/time_text.h"
#include "memory/account_secrets.h"
#include "memory/qel_session.h"
#include "shell/app_config.h"

namespace qv::integrations::meeting_sync {
namespace {

namespace qel = memory::qel_session;

constexpr std::string_view kDeviceToken = "device-token";
// With the 10 s and 30 s waits, an unreachable workspace fails a sync in about 40 s; more attempts
// keep the page saying "syncing" for minutes over a passing outage the user can retry by hand.
constexpr int kMaxAttempts = 3;
// Enough of the reply in the log to identify it and the error it gives, short of a whole page.
constexpr std::size_t kReceiptChars = 1000;
constexpr std::size_t kErrorBodyChars = 500;

// The sessions being pushed; a session id is in the set while its guard lives.
Guarded<std::set<std::string, std::less<>>>& SYNC_IN_FLIGHT() {
    static Guarded<std::set<std::string, std::less<>>> in_flight;
    return in_flight;
}

class SyncInFlight {
public:
    // None when the session is already being pushed; test and insert are one step.
    static std::optional<SyncInFlight> acquire(std::string_view session_id) {
        const bool inserted = SYNC_IN_FLIGHT().with([&](auto& set) { return set.emplace(session_id).second; });
        if (!inserted) return std::nullopt;
        return SyncInFlight(std::string(session_id));
    }
    SyncInFlight(SyncInFlight&& other) noexcept : session_id_(std::exchange(other.session_id_, {})) {}
    SyncInFlight& operator=(SyncInFlight&&) = delete;
    ~SyncInFlight() {
        if (session_id_.empty()) return;
        SYNC_IN_FLIGHT().with([&](auto& set) { set.erase(session_id_); });
    }

private:
    explicit SyncInFlight(std::string session_id) : session_id_(std::move(session_id)) {}
    std::string session_id_;
};

// "meeting-sync://state" with the session it is about, so a card shows only its own push.
void emit_state(const SyncApp& app, std::string_view session_id, std::string_view state,
                const std::optional<std::string>& last_synced_at, const std::optional<std::string>& error) {
    if (app.events == nullptr) return;
    nlohmann::ordered_json j;
    j["state"] = state;
    j["lastSyncedAt"] = last_synced_at ? nlohmann::ordered_json(*last_synced_at) : nullptr;
    j["error"] = error ? nlohmann::ordered_json(*error) : nullptr;
    j["session_id"] = session_id;
    app.events->emit("meeting-sync://state", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void emit_failed(const SyncApp& app, std::string_view session_id, std::string error) {
    emit_state(app, session_id, "failed", std::nullopt, std::move(error));
}

std::optional<std::string> read_auth_token() {
    auto token = memory::account_secrets()->read(kDeviceToken);
    if (!token || !*token || (*token)->empty()) return std::nullopt;
    return **token;
}

bool sync_retryable(long status) {
    return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

SystemTime sync_now(const SyncApp& app) {
    return (app.options.clock ? *app.options.clock : SystemClock::instance()).system_now();
}

void sync_wait_before_retry(const SyncApp& app, int attempts_made) {
    const auto wait = attempts_made == 1 ? app.options.first_retry_wait : app.options.second_retry_wait;
    if (app.options.sleep) app.options.sleep(wait);
    else std::this_thread::sleep_for(wait);
}

// Steps 14 on: at most three POSTs of the body; the outcome as the page's message.
Status sync_send(const SyncApp& app, HttpsClient& client, const std::string& endpoint, const std::string& body,
                 const std::string& token, std::string_view session_id) {
    const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                      {"Content-Type", "application/json"}};
    for (int attempt = 1;; ++attempt) {
        auto reply = client.post(endpoint, body, headers);
        if (!reply) {
            qv::log("[meeting_sync] post failed attempt={}: {}", attempt, reply.error().message);
            // The server may still be storing the meeting: a second push would only race it.
            if (reply.error().timed_out) {
                emit_failed(app, session_id, std::string(kTimeoutMessage));
                return fail(std::string(kTimeoutMessage), ErrorKind::Timeout);
            }
            if (attempt < kMaxAttempts) {
                sync_wait_before_retry(app, attempt);
                continue;
            }
            emit_failed(app, session_id, std::string(kUnreachableMessage));
            return fail(std::string(kUnreachableMessage), ErrorKind::Unavailable);
        }
        if (reply->status >= 200 && reply->status <= 299) {
            qv::log("[meeting_sync] sync success session={} attempt={} receipt={:?}", session_id, attempt,
                    take_utf8_chars(reply->body, kReceiptChars));
            emit_state(app, session_id, "synced", to_rfc3339_utc(sync_now(app)), std::nullopt);
            return {};
        }
        qv::log("[meeting_sync] POST status={} attempt={} body={:?}", reply->status, attempt,
                take_utf8_chars(reply->body, kErrorBodyChars));
        std::string message = format_user_error(reply->status);
        if (sync_retryable(reply->status) && attempt < kMaxAttempts) {
            sync_wait_before_retry(app, attempt);
            continue;
        }
        emit_failed(app, session_id, message);
        return fail(std::move(message));
    }
}

Runtime& sync_runtime(const SyncApp& app) { return app.runtime ? *app.runtime : Runtime::global(); }

}  // namespace

std::string auto_setting_key(std::string_view org_id) { return fmt::format("meeting_sync_auto:{}", org_id); }
std::string include_raw_setting_key(std::string_view org_id) {
    return fmt::format("meeting_sync_include_raw:{}", org_id);
}

SyncPrefs read_sync_prefs(db::Database* db, std::string_view org_id) {
    if (db == nullptr) return {};
    auto auto_value = db::get_setting(*db, auto_setting_key(org_id));
    auto raw_value = db::get_setting(*db, include_raw_setting_key(org_id));
    return {.auto_sync = !auto_value || *auto_value == "true", .include_raw = raw_value && *raw_value == "true"};
}

std::string qel_api_base() { return shell::account_service_base(); }

std::string format_user_error(long status) {
    if (status == 401) return "You're signed out. Sign in to sync this meeting.";
    if (status == 403) return "This meeting can't sync — your account isn't connected to a workspace.";
    if (status == 413) return "This meeting is too large to sync. Sorry — please contact support.";
    if (status >= 500 && status <= 599) return "Quorvane is having trouble right now. We'll keep trying.";
    return "Couldn't sync this meeting. We'll keep trying.";
}

Status sync_meeting_to_platform(const SyncApp& app, std::string_view session_id, bool manual) {
    qv::log("[meeting_sync] entry session={} manual={}", session_id, manual);
    auto identity = qel::get_account_identity_inner(*memory::account_secrets());
    if (!identity) {
        qv::log("[meeting_sync] identity read FAILED: {}", identity.error().message());
        emit_failed(app, session_id, fmt::format("Couldn't read account: {}", identity.error().message()));
        return std::unexpected(identity.error());
    }
    if (!*identity) {
        qv::log("[meeting_sync] identity is None — not signed in, skipping");
        return {};
    }
    const qel::AccountIdentity& account = **identity;
    qv::log("[meeting_sync] identity read mode={} email={} org_id={}", account.mode, qel::mask_email(account.email),
            qel::describe_optional(account.org_id));
    if (account.mode != "corporate") {
        qv::log("[meeting_sync] mode != corporate ({}) — skipping per privacy promise", account.mode);
        return {};
    }
    qv::log("[meeting_sync] proceeding with corporate sync");
    const SyncPrefs prefs = read_sync_prefs(app.db, account.org_id.value_or(""));
    if (!manual && !prefs.auto_sync) {
        qv::log("[meeting_sync] auto-sync OFF for org — skipping on-stop sync");
        return {};
    }
    auto in_flight = SyncInFlight::acquire(session_id);
    if (!in_flight) {
        qv::log("[meeting_sync] session {} already syncing — skipping duplicate trigger", session_id);
        return {};
    }

    auto payload = build_payload(app.db, session_id, account, prefs.include_raw, sync_now(app));
    if (!payload) {
        emit_failed(app, session_id, fmt::format("Couldn't bundle meeting: {}", payload.error().message()));
        return std::unexpected(payload.error());
    }
    qv::log("[meeting_sync] payload: {} curated chars, include_raw={} (requested={}), {} segments",
            payload->digest_bytes, payload->turns_included, prefs.include_raw, payload->transcript_segments.size());
    emit_state(app, session_id, "syncing", std::nullopt, std::nullopt);

    auto token = read_auth_token();
    if (!token) {
        emit_failed(app, session_id, "You're not signed in.");
        return fail("missing auth token", ErrorKind::Forbidden);
    }
    const std::string endpoint = app.options.base_address.value_or(qel_api_base()) + std::string(kSyncPath);
    if (!bearer_address_allowed(endpoint)) {
        qv::log("[meeting_sync] refusing to send the device token to a base address that is neither https nor "
                "loopback; check VITE_QEL_API_BASE / QEL_API_BASE");
        emit_failed(app, session_id, std::string(kUnreachableMessage));
        return fail(std::string(kUnreachableMessage), ErrorKind::Unavailable);
    }
    auto client = HttpsClient::create(app.options.request_timeout);
    if (!client) return std::unexpected(client.error());
    auto body = encode_payload(*payload);
    if (!body) return std::unexpected(body.error());
    return sync_send(app, *client, endpoint, *body, *token, session_id);
}

void start_sync_on_stop(const SyncApp& app, std::string session_id) {
    sync_runtime(app).post_blocking([app, session_id = std::move(session_id)] {
        if (auto done = sync_meeting_to_platform(app, session_id, false); !done)
            qv::log("[meeting_sync] sync ultimately failed: {}", done.error().message());
    });
}

void start_manual_sync(const SyncApp& app, std::string session_id) {
    sync_runtime(app).post_blocking([app, session_id = std::move(session_id)] {
        if (auto done = sync_meeting_to_platform(app, session_id, true); !done)
            qv::log("[meeting_sync] manual sync failed: {}", done.error().message());
    });
}

}  // namespace qv::integrations::meeting_sync
