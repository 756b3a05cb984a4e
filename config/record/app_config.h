#pragma once

// The application's built-in configuration: identity, the one window, the
// security policy and the plugin settings. Built once at start-up and only
// read afterwards, from any thread.

#include "tovix/outside_services.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tovix {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width { 800.0 };
    double height { 600.0 };
    std::string user_agent;
    bool create { true };
    bool drag_drop_enabled { true };
    bool resizable { true };
    bool decorations { true };
    bool visible { true };
    bool focus { true };
    bool center { false };
    bool maximized { false };
    bool fullscreen { false };
};

// A content security policy: directives in order, each with its sources.
using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct SecurityConfig {
    CspDirectives csp;
    // Directives the asset server must serve exactly as configured (no
    // script hashes or nonces added).
    std::vector<std::string> dangerous_disable_asset_csp_modification;
    bool freeze_prototype { false };
};

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    // Plugin name -> its settings object.
    nlohmann::json plugins;
    std::vector<std::string> bundle_icons;
};

// The service's own origins as this build sees them.
struct ServiceOrigins {
    std::string api;
    std::string media;
    std::string update;
    std::string realtime_host;
    // The outside services the page reaches directly.
    build_settings::OutsideServices outside;
};

ServiceOrigins built_in_service_origins();

AppConfig app_config(ServiceOrigins const& origins);
PackageInfo package_info();

// "default-src 'self'; img-src 'self' data:" with the directives in order.
std::string serialize_csp(CspDirectives const& csp);

}
