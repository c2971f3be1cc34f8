// appcast-server [--port N] [FILE]: a loopback update feed. Serves FILE (or a
// feed offering version 999 / 9.9) at the printed address until stopped; put
// that address under SUFeedURL in a shipped build's Info.plist to try the
// About pane's update check by hand.
#include "AppcastStandIn.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using kestrovel::standin::AppcastStandIn;
    int port = 0;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            std::fprintf(stderr, "usage: appcast-server [--port N] [FILE]\n");
            return 2;
        }
    }
    AppcastStandIn feed(port);
    if (feed.port() <= 0) {
        std::fprintf(stderr, "appcast-server: cannot listen on 127.0.0.1:%d (is the port taken?)\n", port);
        return 1;
    }
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "appcast-server: cannot read %s\n", file.c_str());
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        feed.setFeed(text.str());
    } else {
        feed.setFeed(AppcastStandIn::feedWithItem("999", "9.9", "https://kestrovel.app/"));
    }
    std::printf("%s\n", feed.feedURL().c_str());
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
