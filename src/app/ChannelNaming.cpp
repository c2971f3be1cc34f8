#include "app/ChannelNaming.h"

namespace kestrovel {

ChannelNaming ChannelNaming::localPlaceholder() {
    ChannelNaming naming;
    naming.localChannels = {
        {"apple_mail", "Mail"}, {"imessage", "iMessage"}, {"calendar", "Calendar"}, {"notifications", "Notifications"}};
    naming.displayName = [](const std::string& id) -> std::string {
        if (id == "apple_mail") return "Mail";
        if (id == "imessage") return "iMessage";
        if (id == "calendar") return "Calendar";
        if (id == "notifications") return "Notifications";
        return id;
    };
    return naming;
}

} // namespace kestrovel
