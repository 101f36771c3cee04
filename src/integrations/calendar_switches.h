// The calendar providers' outside settings as the start-up read them (unset: the build's own),
// set once before threads start and read with switches<CalendarSwitches>() by the sign-in
// (oauth.h): the providers' hosts and built-in clients, each trimmed (QEL_GOOGLE_AUTH_HOST,
// QEL_GOOGLE_TOKEN_HOST, QEL_GOOGLE_CALENDAR_HOST, QEL_GOOGLE_SCOPE_BASE, QEL_MICROSOFT_LOGIN_HOST,
// QEL_MICROSOFT_GRAPH_HOST, QEL_MICROSOFT_GRAPH_RESOURCE, QEL_GOOGLE_BUILTIN_CLIENT_ID,
// QEL_GOOGLE_BUILTIN_CLIENT_SECRET, QEL_MICROSOFT_BUILTIN_CLIENT_ID), and the user's own clients,
// as given (GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET, MICROSOFT_CLIENT_ID, OUTLOOK_CLIENT_ID).
#pragma once

#include <optional>
#include <string>

namespace qv::integrations {

struct CalendarSwitches {
    std::optional<std::string> google_auth_host, google_token_host, google_calendar_host, google_scope_base;
    std::optional<std::string> microsoft_login_host, microsoft_graph_host, microsoft_graph_resource;
    std::optional<std::string> google_builtin_client_id, google_builtin_client_secret, microsoft_builtin_client_id;
    std::optional<std::string> google_client_id, google_client_secret, microsoft_client_id, outlook_client_id;
};

}  // namespace qv::integrations
