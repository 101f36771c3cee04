// The people memory as the speaker-name resolver reaches it: the memory library's person store
// behind the resolver's interface (neither library sees the other).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "memory/person_store.h"
#include "speaker/name_resolver.h"

namespace qv::repass {

class PeopleDirectory final : public speaker::PersonDirectory {
public:
    explicit PeopleDirectory(std::shared_ptr<db::Database> db) : store_(std::move(db)) {}
    Result<std::string> upsert_by_name(std::string_view name) override { return store_.upsert_by_name(name); }
    Status link_session(std::string_view people_id, std::string_view session_id) override {
        return store_.link_session(people_id, session_id);
    }

private:
    memory::PersonStore store_;
};

}  // namespace qv::repass
