# Build settings: the one source for every host, origin, version and key that
# both the native code and the page code need. Production values are the
# defaults; a build may override any of them on the cmake command line.

set(CORLUNE_SHELL_VERSION "${PROJECT_VERSION}")
set(CORLUNE_PRODUCT_NAME "Corlune")
set(CORLUNE_IDENTIFIER "com.tarnwick.desktop")

set(CORLUNE_PROD_HOST "books.tarnwick.example" CACHE STRING
    "Production host of the remote web app (update endpoint, grant, navigation)")
set(CORLUNE_LEGACY_HOST "app.tarnwick.example" CACHE STRING
    "Earlier host of the remote web app")
set(CORLUNE_AUTH_PROVIDER_DOMAIN "authbase.example" CACHE STRING
    "Registrable domain of the hosted database and sign-in provider")
set(CORLUNE_PAYMENT_PROVIDER_DOMAIN "payhub.example" CACHE STRING
    "Registrable domain of the payment provider")
set(CORLUNE_FONT_CSS_HOST "fonts.typeface.example" CACHE STRING
    "Host of the web-font service's style sheets")
set(CORLUNE_FONT_FILE_HOST "files.typeface.example" CACHE STRING
    "Host of the web-font service's font files")
# The owner's minisign public key: the whole two-line public-key file in
# standard Base64. Only the public half lives here.
set(CORLUNE_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0M5QUQ5OUExRDVERjY3OApSV1I0OWwwZG10bWFQSnc1WG5VQi9Relp1YnVZUDhVTS94UktucFk4YWR4WnVVdVBGUUU1U1d5MAo="
    CACHE STRING "Base64 of the minisign public-key file that update packages must be signed with")
# The wrapper page's background: its style sheet and the webview (shown
# before the page has painted) take it from here.
set(CORLUNE_BACKGROUND_COLOR "#111214" CACHE STRING
    "Background colour of the wrapper page and the webview, #rrggbb")
option(CORLUNE_DEV_ORIGINS
    "Grant and allow the loopback development servers (http://localhost:3000-3002)" ON)

# The shell serves the wrapper page on its own app scheme.
set(CORLUNE_APP_SCHEME "corlune")
set(CORLUNE_APP_HOST "localhost")
set(CORLUNE_WRAPPER_ORIGIN "${CORLUNE_APP_SCHEME}://${CORLUNE_APP_HOST}")
# Host under which the wrapper page would be reached over http(s); this shell
# never does so, but the navigation policy keeps the entry.
set(CORLUNE_WRAPPER_HTTP_HOST "corlune.localhost")
set(CORLUNE_PROD_ORIGIN "https://${CORLUNE_PROD_HOST}")
set(CORLUNE_LEGACY_ORIGIN "https://${CORLUNE_LEGACY_HOST}")
# Platform strings of the update endpoint.
set(CORLUNE_UPDATE_TARGET "linux")
set(CORLUNE_UPDATE_ARCH "x86_64")

string(LENGTH "${CORLUNE_UPDATER_PUBKEY}" _corlune_pubkey_len)
if(NOT _corlune_pubkey_len EQUAL 152)
  message(FATAL_ERROR "CORLUNE_UPDATER_PUBKEY must be 152 Base64 characters, got ${_corlune_pubkey_len}")
endif()

if(NOT CORLUNE_BACKGROUND_COLOR MATCHES "^#[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$")
  message(FATAL_ERROR "CORLUNE_BACKGROUND_COLOR must be #rrggbb, got ${CORLUNE_BACKGROUND_COLOR}")
endif()

if(CORLUNE_DEV_ORIGINS)
  set(CORLUNE_DEV_ORIGINS_BOOL "true")
else()
  set(CORLUNE_DEV_ORIGINS_BOOL "false")
endif()

set(CORLUNE_GEN_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in"
               "${CORLUNE_GEN_DIR}/include/corlune/build_settings.hpp" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/cmake/build-settings.json.in"
               "${CORLUNE_GEN_DIR}/build-settings.json" @ONLY)

add_library(corlune_settings INTERFACE)
target_include_directories(corlune_settings INTERFACE "${CORLUNE_GEN_DIR}/include")

# corlune_configure_page_file(<in> <out>): substitutes the @CORLUNE_...@ build
# settings into a page file (wrapper page, page script, global script API).
# The result is what gets hashed, embedded and tested.
function(corlune_configure_page_file in out)
  configure_file("${in}" "${out}" @ONLY)
endfunction()
