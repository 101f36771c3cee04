/*
 * Saves and loads one account identity as separate named secrets, and builds the masked or quoted
 * forms that its log lines use. Storing normalizes and checks all its input before the first
 * write, then stops at the first write that fails. Loading applies the same mode normalization to
 * what it reads and fills in a missing or unknown mode from the organisation id. No state is kept
 * here between calls: everything lives in the AccountSecrets passed in.
 */
#include "memory/qel_session.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/local_scope.h"

namespace qv::memory::qel_session {
namespace {

// Absent, empty and white-space-only values all count as blank, so "  " is treated like no value.
bool qel_session_blank(const std::optional<std::string>& value) { return !value || trim_unicode(*value).empty(); }

std::string qel_session_mode(std::string_view mode) { return to_lower_ascii(trim_unicode(mode)); }

// The read-back after a write only logs: a store that says it wrote but reads nothing back
// is worth a line, never a failure.
void qel_session_readback(AccountSecrets& secrets, std::string_view name, std::string_view tag, bool masked) {
    auto back = secrets.read(name);
    // Two layers are tested: the outer result says whether the read itself worked, the inner
    // optional whether the name holds a value.
    if (!back) {
        qv::log("[auth] readback {} ERR: {}", tag, back.error().message());
    } else if (!*back) {
        qv::log("[auth] readback {} = None (WRITE LIED!)", tag);
    } else {
        qv::log("[auth] readback {} = {} (len={})", tag, masked ? mask_email(**back) : **back, (*back)->size());
    }
}

Status qel_session_write(AccountSecrets& secrets, std::string_view name, std::string_view value,
                         std::string_view tag) {
    // The failure is logged here under its tag and also returned, so callers only have to pass it
    // on.
    auto stored = secrets.store(name, value);
    if (!stored) qv::log("[auth] store_account_identity FAILED at {}: {}", tag, stored.error().message());
    return stored;
}

}  // namespace

nlohmann::ordered_json account_identity_json(const AccountIdentity& identity) {
    // An absent value becomes an explicit JSON null, so all four keys are present for either kind
    // of account.
    auto optional = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["mode"] = identity.mode;
    out["email"] = identity.email;
    out["orgId"] = optional(identity.org_id);
    out["orgName"] = optional(identity.org_name);
    return out;
}

Status store_account_identity_inner(AccountSecrets& secrets, std::string_view mode, std::string_view email,
                                    const std::optional<std::string>& org_id,
                                    const std::optional<std::string>& org_name) {
    // Case and outer white space are forgiven: " Corporate " passes as "corporate", and that form
    // is what gets stored.
    const std::string normalized_mode = qel_session_mode(mode);
    if (normalized_mode != "personal" && normalized_mode != "corporate")
        return fail("Account mode must be either 'personal' or 'corporate'.", ErrorKind::InvalidArgument);
    // The same rule as the local scope's, so the stored address and the active account agree.
    const std::string normalized_email = db::normalize_account_email(email);
    if (normalized_email.empty()) return fail("Account email is required.", ErrorKind::InvalidArgument);
    const bool corporate = normalized_mode == "corporate";
    // This check also guards the later dereference of org_id, which happens only on the corporate
    // path.
    if (corporate && qel_session_blank(org_id))
        return fail("Workspace identifier is required for a corporate account.", ErrorKind::InvalidArgument);

    qv::log("[auth] store_account_identity mode={} email={} org_id={}", normalized_mode,
            mask_email(normalized_email), describe_optional(org_id));
    if (auto st = qel_session_write(secrets, kAccountEmail, normalized_email, "EMAIL"); !st) return st;
    qel_session_readback(secrets, kAccountEmail, "EMAIL", true);
    if (auto st = qel_session_write(secrets, kAccountMode, normalized_mode, "MODE"); !st) return st;
    qel_session_readback(secrets, kAccountMode, "MODE", false);

    // Clears what an earlier corporate account may have left. A failed removal is only logged,
    // since loading ignores both values when the mode is personal.
    if (!corporate) {
        log_if_failed(secrets.remove(kAccountOrgId), "[auth] Removing the organisation id");
        log_if_failed(secrets.remove(kAccountOrgName), "[auth] Removing the organisation name");
        qv::log("[auth] store_account_identity OK (personal)");
        return {};
    }
    if (auto st = qel_session_write(secrets, kAccountOrgId, *org_id, "ORG_ID"); !st) return st;
    if (!qel_session_blank(org_name)) {
        if (auto st = qel_session_write(secrets, kAccountOrgName, *org_name, "ORG_NAME"); !st) return st;
    } else {
        // Without this, the name of a previously stored workspace would stay beside the new id.
        log_if_failed(secrets.remove(kAccountOrgName), "[auth] Removing the organisation name");
    }
    qv::log("[auth] store_account_identity OK (corporate)");
    return {};
}

Result<std::optional<AccountIdentity>> get_account_identity_inner(AccountSecrets& secrets) {
    auto email = secrets.read(kAccountEmail);
    if (!email) return std::unexpected(email.error());
    // Returning here also ensures that the email is present where it is dereferenced below.
    if (qel_session_blank(*email)) {
        qv::log("[auth] get_account_identity: email empty/missing -> returning None");
        return std::optional<AccountIdentity>{};
    }
    auto raw_mode = secrets.read(kAccountMode);
    if (!raw_mode) return std::unexpected(raw_mode.error());
    auto org_id = secrets.read(kAccountOrgId);
    if (!org_id) return std::unexpected(org_id.error());
    auto org_name = secrets.read(kAccountOrgName);
    if (!org_name) return std::unexpected(org_name.error());
    qv::log("[auth] get_account_identity read: email={} raw_mode={} org_id={} org_name={}", mask_email(**email),
            describe_optional(*raw_mode), describe_optional(*org_id), describe_optional(*org_name));

    std::string mode = *raw_mode ? qel_session_mode(**raw_mode) : std::string();
    if (mode != "personal" && mode != "corporate") {
        // With no stored mode and an org id of "w1" the account loads as corporate; with a blank
        // id it loads as personal. The inferred mode is not written back, so each load works it
        // out again.
        if (!qel_session_blank(*org_id)) {
            qv::log("[auth] mode missing but org_id present — inferring corporate");
            mode = "corporate";
        } else {
            qv::log("[auth] mode missing and no org_id — falling back to personal");
            mode = "personal";
        }
    }
    AccountIdentity identity{.mode = mode, .email = std::move(**email)};
    // Organisation values still in the store are dropped for a personal account.
    if (mode == "corporate") {
        identity.org_id = std::move(*org_id);
        identity.org_name = std::move(*org_name);
    }
    return std::optional(std::move(identity));
}

std::string mask_email(std::string_view email) {
    email = trim_unicode(email);
    const auto at = email.rfind('@');
    auto initial = [](std::string_view part) { return std::string(take_utf8_chars(part, 1)) + "***"; };
    if (at == std::string_view::npos) return email.empty() ? std::string() : initial(email);
    const std::string_view domain = email.substr(at + 1);
    const auto dot = domain.rfind('.');
    // A domain with no dot, or whose only dot comes first, gets no suffix: "ann@localhost" gives
    // "a***@l***".
    const std::string_view suffix = dot == std::string_view::npos || dot == 0 ? std::string_view() : domain.substr(dot);
    return initial(email.substr(0, at)) + "@" + initial(domain) + std::string(suffix);
}

// The quotes keep a present but empty value apart from an absent one.
std::string describe_optional(const std::optional<std::string>& value) {
    return value ? fmt::format("\"{}\"", *value) : std::string("none");
}

}  // namespace qv::memory::qel_session
