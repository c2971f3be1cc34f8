// The hosted auth stand-in, by hand:
//   auth-server [serve] [--port N] [--anon-key K] [--lifetime S] [--reuse-interval S]
//       serves /auth/v1 on 127.0.0.1 until interrupted, printing each request
//   auth-server mint [--url U] [--anon-key K] [--email E] [--expires-in S] [--store]
//       has a running stand-in issue a session and prints it in the stored
//       form; --store also writes it to the keychain item "auth-session"
//   auth-server browse AUTHORIZE-URL [--socket PATH]
//       plays the browser: follows the authorize step to its callback and
//       hands the callback to the running application

#include "AuthStandIn.h"

#include "auth/AuthService.h"
#include "auth/SignInCallbackChannel.h"
#include "auth/SupabaseAuthAPI.h"
#include "auth/SupabaseAuthClienting.h"
#include "foundation/KeychainStore.h"

#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Written only by the signal handler. A sig_atomic_t flag is what a handler may set, and serve's
// polling loop reads it every 200 ms to know when to shut down.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

// Prints the synopsis to stderr and returns 2, so each command that rejects its arguments can
// simply `return usage();` and exit with that code.
int usage() {
    std::cerr << "usage: auth-server [serve] [--port N] [--anon-key K] [--lifetime S] [--reuse-interval S]\n"
                 "       auth-server mint [--url U] [--anon-key K] [--email E] [--expires-in S] [--store]\n"
                 "       auth-server browse AUTHORIZE-URL [--socket PATH]\n";
    return 2;
}

// The defaults differ from the class's own: port 8788 rather than 0, so clients can use a fixed
// URL. Port 0, which is also what atoi gives for non-numeric text, lets the system pick a free
// port.
int serve(const std::vector<std::string>& args) {
    int port = 8788;
    std::string key = kestrovel::standin::AuthStandIn::defaultAnonKey;
    double lifetime = 3600, reuse = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Every flag here takes a value, so a flag in the last position, with nothing after it, is
        // rejected before it is looked at.
        if (i + 1 >= args.size()) return usage();
        if (args[i] == "--port")
            port = std::atoi(args[++i].c_str());
        else if (args[i] == "--anon-key")
            key = args[++i];
        else if (args[i] == "--lifetime")
            lifetime = std::atof(args[++i].c_str());
        else if (args[i] == "--reuse-interval")
            reuse = std::atof(args[++i].c_str());
        else
            return usage();
    }
    // The handlers go in before serving starts, so an interrupt once the server runs sets the flag
    // and leads to stop() instead of terminating the process outright.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    kestrovel::standin::AuthStandIn server(key);
    server.setAccessTokenLifetime(lifetime);
    server.setReuseInterval(reuse);
    // start throws when the port cannot be bound. The message is printed and the command exits
    // with 1.
    try {
        server.start(port);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "auth stand-in on " << server.baseURL() << " (anon key " << key << ")" << std::endl;
    // Index of the first request not yet printed. Nothing here clears the record, so received()
    // only grows and each request is printed once.
    std::size_t seen = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto all = server.received();
        for (; seen < all.size(); ++seen)
            std::cout << all[seen].method << " " << all[seen].path << " bytes=" << all[seen].body.size() << std::endl;
    }
    server.stop();
    return 0;
}

int mint(const std::vector<std::string>& args) {
    std::string url = "http://127.0.0.1:8788", key = kestrovel::standin::AuthStandIn::defaultAnonKey, email;
    std::optional<double> expiresIn;
    bool store = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // --store is the only flag without a value, so it is handled before the check that a value
        // follows.
        if (args[i] == "--store") {
            store = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage();
        if (args[i] == "--url")
            url = args[++i];
        else if (args[i] == "--anon-key")
            key = args[++i];
        else if (args[i] == "--email")
            email = args[++i];
        else if (args[i] == "--expires-in")
            expiresIn = std::atof(args[++i].c_str());
        else
            return usage();
    }
    // Only the fields given on the command line go into the request. With neither, the body is an
    // empty JSON object.
    nlohmann::json body = nlohmann::json::object();
    if (!email.empty()) body["email"] = email;
    if (expiresIn) body["expires_in"] = *expiresIn;
    httplib::Client client(url);
    auto res = client.Post("/auth/v1/stand-in/mint", {{"apikey", key}}, body.dump(), "application/json");
    // No reply at all (no connection) and any non-200 status both end with exit 1, and the message
    // says which of the two happened.
    if (!res || res->status != 200) {
        std::cerr << "mint failed: " << (res ? "HTTP " + std::to_string(res->status) : std::string("no answer"))
                  << "\n";
        return 1;
    }
    try {
        // Parsing and conversion throw on a reply that is not a valid session, and the catch below
        // turns that into exit 1.
        const auto session =
            kestrovel::SupabaseAuthMapping::toAuthSession(kestrovel::SupabaseAuthAPI::parseSession(res->body, 0));
        const std::string stored = session.encode();
        // With --store, the text is written under the service app.kestrovel.mac, AuthService's
        // keychain account and the shared access group. It is printed to stdout either way.
        if (store) {
            kestrovel::KeychainStore("app.kestrovel.mac", kestrovel::AuthService::keychainAccount,
                                     std::string(kestrovel::KeychainStore::kestrovelSharedAccessGroup))
                .set(stored);
            std::cerr << "stored in the keychain item auth-session\n";
        }
        std::cout << stored << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "mint failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Sends the browser's request itself and forwards the redirect target to the application's
// callback socket, so no real browser is needed.
int browse(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string authorize = args[0];
    std::filesystem::path socket = kestrovel::SignInCallbackChannel::defaultPath();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--socket" && i + 1 < args.size())
            socket = args[++i];
        else
            return usage();
    }
    const auto schemeEnd = authorize.find("://");
    const auto pathStart = schemeEnd == std::string::npos ? std::string::npos : authorize.find('/', schemeEnd + 3);
    if (pathStart == std::string::npos) return usage();
    httplib::Client client(authorize.substr(0, pathStart));
    // Redirects must not be followed: the 302's Location is the callback URL to hand over, and
    // following it would request the application's callback address itself.
    client.set_follow_location(false);
    auto res = client.Get(authorize.substr(pathStart));
    // Anything but a 302 carrying Location, such as the neverRedirect page or a badRequest 400,
    // ends with exit 1.
    if (!res || res->status != 302 || !res->has_header("Location")) {
        std::cerr << "browse: the authorize step did not redirect\n";
        return 1;
    }
    // The exit status is 0 only when the application's socket accepted the callback.
    const bool taken = kestrovel::SignInCallbackChannel::send(socket, res->get_header_value("Location"));
    std::cerr << (taken ? "callback handed over\n" : "callback not taken\n");
    return taken ? 0 : 1;
}

} // namespace

// The first argument picks the command. With no arguments, or any other first argument, all
// arguments go to serve, so "auth-server --port 9000" serves.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "mint") return mint({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "browse") return browse({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "serve") return serve({args.begin() + 1, args.end()});
    return serve(args);
}
