#include "sources/ReminderItem.h"

#include "sources/EventKitRecordCoding.h"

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
    using namespace eventkitcoding;
    ReminderItem out;
    out.id = requiredString(j, "id");
    out.title = requiredString(j, "title");
    out.dueISO = optionalString(j, "dueISO");
    out.isOverdue = requiredBool(j, "isOverdue");
    out.listName = requiredString(j, "listName");
    r = std::move(out);
}

} // namespace kestrovel
