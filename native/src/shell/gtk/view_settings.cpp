// A window's web view as the engine sets it up, and the colours it shows
// before its page has drawn.
#include "shell/gtk/view_settings.hpp"

#include <cstdio>

namespace corlune::shell {

namespace {

// Features whose identifiers WebKit uses for background throttling. A
// WebKit update that renames the first is reported on stderr so that
// throttling does not come back unnoticed.
constexpr const char* kThrottleFeatures[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageCSSAnimationSuspension",
    "DOMTimersThrottling",
};

void turn_off_background_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found_first = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    for (const char* wanted : kThrottleFeatures) {
      if (g_strcmp0(id, wanted) == 0) {
        webkit_settings_set_feature_enabled(settings, f, FALSE);
        if (wanted == kThrottleFeatures[0]) found_first = true;
      }
    }
  }
  webkit_feature_list_unref(features);
  if (!found_first) {
    // The window still works, only hidden pages run slower.
    std::fprintf(stderr,
                 "[shell] background throttling could not be turned off: feature %s not found\n",
                 kThrottleFeatures[0]);
  }
}

}  // namespace

WebKitSettings* new_view_settings(ThrottleMode throttle, bool packaged_start) {
  WebKitSettings* settings = webkit_settings_new();
  // One window that moves on from the packaged page and never goes back to
  // it: a back/forward cache would only keep that page's web process alive.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (packaged_start) {
    // The packaged pages (loading and error screens) need no GPU: drawn in
    // software, their web process sets up no GL of its own. The remote app
    // gets the engine's default back once it has replaced them.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (throttle == ThrottleMode::Disabled) turn_off_background_throttling(settings);
  return settings;
}

void restore_hardware_acceleration(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) !=
      WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
}

void set_widget_background(GtkWidget* view, const std::string& color) {
  static int views = 0;
  const std::string css_class = "shell-view-" + std::to_string(++views);
  gtk_widget_add_css_class(view, css_class.c_str());
  const std::string css = "." + css_class + " { background-color: " + color + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void set_page_base_color(WebKitWebView* view, const GdkRGBA* packaged) {
  static const GdkRGBA engine_default{1.0F, 1.0F, 1.0F, 1.0F};
  const GdkRGBA* wanted = packaged ? packaged : &engine_default;
  GdkRGBA current;
  webkit_web_view_get_background_color(view, &current);
  if (!gdk_rgba_equal(&current, wanted)) webkit_web_view_set_background_color(view, wanted);
}

}  // namespace corlune::shell
