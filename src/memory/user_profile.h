// Who the user of this machine is: name, role and organization, picked out of the key/value
// table `user_profile` (the keys "name", "role", "organization", compared exactly). One
// profile per machine, shared by every account. A plain value; load it where it is needed.
//
//   auto me = memory::UserProfile::load(db);
//   registry.set_name(0, me.display_label());   // "You" until the user gives a name
#pragma once

#include <optional>
#include <string>

namespace qv::db {
class Database;
}

namespace qv::memory {

struct UserProfile {
    // Trimmed; none when the key is missing or its value blank.
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<std::string> organization;

    // Never fails: a read failure is logged and gives an empty profile.
    static UserProfile load(db::Database& db);
    // The name, else "You".
    std::string display_label() const;

    bool operator==(const UserProfile&) const = default;
};

// Every row of the table, whatever its key, as "key: value" by key, joined by ", ": the user's
// background in prompts. "" when the rows cannot be read.
std::string profile_text(db::Database& db);

}  // namespace qv::memory
