#include "bridge/bridge_script.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "framework/assets.h"
#include "core/config.h"

namespace zelmar::bridge {

namespace {

// Each @NAME@ is filled with a JSON value. The script runs inside the
// framework's, where `invoke` is in scope; the objects defined here are the
// only way a page has to it. Every global the methods use is taken at document
// start, before any page script can replace it. The start page is recognised
// by the framework's built-in page scheme or host; a page of the site by its
// origin, which for an opaque site origin ("null") is no page's at all. Both
// the address's origin and the document's own must be the site's: an
// about:blank or a data: page, whose document may carry another page's origin,
// gets nothing.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  var site = @SITE@;
  var siteOrigin = @ORIGIN@;
  if (typeof invoke !== 'function') return;
  var define = Object.defineProperty;
  var freeze = Object.freeze;
  var encode = encodeURIComponent;
  var orNull = function (value) { return value === undefined || value === null ? null : value; };

  if (location.protocol === @ASSET_PROTOCOL@ || location.hostname === @ASSET_HOST@) {
    if (!window.zelmarStart) {
      define(window, 'zelmarStart', {
        value: freeze({
          site: site,
          readOfflineCache: function () { return invoke('offline_cache_read'); }
        })
      });
    }
    return;
  }
  if (siteOrigin === 'null' || location.origin !== siteOrigin || self.origin !== siteOrigin || window.zelmarDesktop) return;

  define(window, 'zelmarDesktop', {
    value: freeze({
      version: @VERSION@,
      platform: @PLATFORM@,
      features: freeze(@FEATURES@),
      openExternal: function (url) { return invoke('open_external', { url: url }); },
      openWindow: function (path) { return invoke('open_window', { path: path }); },
      captureWindow: function () { return invoke('capture_window'); },
      showDownload: function (id) { return invoke('show_download', { id: id }); },
      saveDownload: function (name, bytes) {
        return invoke('save_download', bytes, { headers: { 'Zelmar-Filename': encode(name) } });
      },
      workstation: function () { return invoke('workstation_status'); },
      pairWorkstation: function (code) { return invoke('pair_workstation', { code: code }); },
      workstationSignedIn: function (accessToken) {
        return invoke('workstation_signed_in', { accessToken: orNull(accessToken) });
      },
      notifications: function () { return invoke('notifications_status'); },
      notificationsSignedIn: function (registration) {
        return invoke('notifications_signed_in', { registration: registration });
      },
      notificationsSignedOut: function () { return invoke('notifications_signed_out'); },
      setNotificationNames: function (show) { return invoke('set_notification_names', { show: show }); },
      setBadge: function (count) { return invoke('set_badge', { count: count }); },
      signedOut: function () { return invoke('signed_out'); },
      update: function () { return invoke('update_status'); },
      installUpdate: function () { return invoke('install_update'); },
      offlineCache: freeze({
        write: function (cache) { return invoke('offline_cache_write', { cache: cache }); },
        wipe: function (member) { return invoke('offline_cache_wipe', { member: orNull(member) }); },
        read: function () { return invoke('offline_cache_read'); }
      })
    })
  });
})();
)JS";

// One pass from left to right, so that a value holding "@...@" is never
// read as a place of its own.
std::string fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values)
{
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t open = text.find('@', at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, open - at));
        std::size_t close = text.find('@', open + 1);
        std::string_view name = close == std::string_view::npos ? std::string_view() : text.substr(open + 1, close - open - 1);
        bool filled = false;
        for (auto& [key, value] : values) {
            if (key == name) {
                out.append(value);
                filled = true;
                break;
            }
        }
        if (filled) {
            at = close + 1;
        } else {
            out.push_back('@');
            at = open + 1;
        }
    }
    return out;
}

}  // namespace

std::string bridge_init_script(const Url& site)
{
    nlohmann::json features = nlohmann::json::array();
    for (auto name : bridge_features)
        features.push_back(std::string(name));
    return fill(script_template, {
                                     {"SITE", json::quoted(site.href())},
                                     {"ORIGIN", json::quoted(site.origin().serialize())},
                                     {"VERSION", json::quoted(config::version)},
                                     {"PLATFORM", json::quoted(config::platform_word)},
                                     {"FEATURES", json::write(features)},
                                     {"ASSET_PROTOCOL", json::quoted(std::string(framework::asset_scheme) + ":")},
                                     {"ASSET_HOST", json::quoted(framework::asset_host)},
                                 });
}

}  // namespace zelmar::bridge
