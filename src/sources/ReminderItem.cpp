#include "sources/ReminderItem.h"

#include "foundation/JsonFields.h"

namespace kestrovel {

void to_json(Json& j, const ReminderItem& r) {
    j = Json::object();
    j["id"] = r.id;
    j["title"] = r.title;
    if (r.dueISO) j["dueISO"] = *r.dueISO;
    j["isOverdue"] = r.isOverdue;
    j["listName"] = r.listName;
}

void from_json(const Json& j, ReminderItem& r) {
    namespace jf = jsonfields;
    jf::object(j);
    ReminderItem out;
    out.id = jf::requiredString(j, "id");
    out.title = jf::requiredString(j, "title");
    out.dueISO = jf::optionalString(j, "dueISO");
    out.isOverdue = jf::requiredBool(j, "isOverdue");
    out.listName = jf::requiredString(j, "listName");
    r = std::move(out);
}

} // namespace kestrovel
